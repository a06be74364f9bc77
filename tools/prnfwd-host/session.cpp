/*
 * Finds the driver library, checks the configuration and brings up an engine with it. A Session
 * has a fixed order: Prepare reads the config files and settles the library path, Load creates the
 * engine and hands it the settings, and Open runs the driver's Load and Open; ReadModuleInfo needs
 * the engine from Load. File settings are read twice, here for ConfiguredValue and again by the
 * engine, so both sides must apply the same precedence. DestinationOf uses these values to say
 * where a port's data goes. Failures come back as false or an empty path, with the reason in
 * *error.
 */
#include "session.h"

#include <ini.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "abi/bytes.h"
#include "abi/engine_abi.h"

namespace prnfwd::host {

namespace {

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  // readlink does not terminate the string, so one byte is held back for the null added below.
  const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  buffer[n] = '\0';
  std::string path(buffer);
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// How a file setting is filed: section and key in lower case.
std::string FileSettingKey(const std::string& section, const std::string& key) {
  // The newline keeps the pair apart: sections "a" and "ab" with keys "bc" and "c" would otherwise
  // give the same string.
  return Lower(section) + "\n" + Lower(key);
}

// Called by ini_parse for each setting. Repeated keys are appended, not replaced, so file order is
// kept for ConfiguredValue. The 1 matters: ini_parse takes 0 as an error on that line.
int CollectSetting(void* user, const char* section, const char* key, const char* value) {
  auto* settings = static_cast<std::vector<std::pair<std::string, std::string>>*>(user);
  settings->emplace_back(FileSettingKey(section, key), value != nullptr ? value : "");
  return 1;
}

std::string Canonical(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace

// An explicit path is final: if it is wrong, nothing else is tried. Otherwise PRNFWD_LIBRARY comes
// first, then places relative to the executable, and the error lists what was tried.
std::string FindLibrary(const std::string& explicitPath, std::string* error) {
  if (!explicitPath.empty()) {
    if (IsRegularFile(explicitPath)) return Canonical(explicitPath);
    *error = "no driver library at " + explicitPath;
    return "";
  }
  std::vector<std::string> tried;
  const char* fromEnv = std::getenv("PRNFWD_LIBRARY");
  if (fromEnv != nullptr && fromEnv[0] != '\0') {
    if (IsRegularFile(fromEnv)) return Canonical(fromEnv);
    tried.push_back(std::string(fromEnv) + " (PRNFWD_LIBRARY)");
  }
  const std::string dir = ExecutableDir();
  if (!dir.empty()) {
    // A tool in /opt/x/bin tries /opt/x/lib/libprnfwd.so first, then /opt/x/bin/libprnfwd.so.
    for (const char* relative : {"/../lib/libprnfwd.so", "/libprnfwd.so"}) {
      const std::string candidate = dir + relative;
      if (IsRegularFile(candidate)) return Canonical(candidate);
      // The candidate does not resolve, so realpath cannot tidy its ".."; the folder is resolved
      // instead and the rest folded as text.
      tried.push_back(std::filesystem::path(Canonical(dir) + relative).lexically_normal().string());
    }
  }
  std::string list;
  for (const std::string& t : tried) list += (list.empty() ? "" : ", ") + t;
  *error = "cannot find libprnfwd.so (tried " + list + "); build it or pass --library PATH";
  return "";
}

bool Session::Prepare(const EngineOptions& options, std::string* error) {
  options_ = options;
  fileSettings_.clear();
  for (const std::string& path : options_.configFiles) {
    std::ifstream probe(path);
    if (!probe) {
      *error = "cannot read config file " + path + ": " + std::strerror(errno);
      return false;
    }
    // Opening a directory for reading can succeed on Linux, so the probe alone does not rule one
    // out.
    if (!IsRegularFile(path)) {
      *error = "config file " + path + " is not a regular file";
      return false;
    }
    // The engine's reader takes the file again at load; reading it here
    // catches a broken file before anything runs, and keeps its values for
    // what the tool shows.
    const int rc = ini_parse(path.c_str(), &CollectSetting, &fileSettings_);
    // ini_parse returns 0 for success, a negative value when the file could not be read, and
    // otherwise the number of the first bad line.
    if (rc != 0) {
      *error = rc < 0 ? "cannot read config file " + path
                      : "config file " + path + ": parse error at line " + std::to_string(rc);
      return false;
    }
  }
  library_ = FindLibrary(options_.library, error);
  return !library_.empty();
}

// Overrides beat the files, and within each the last entry wins, hence the backward searches. Null
// means not set, which differs from set but empty. The pointer leads into the session's own data
// and does not outlive the next Prepare.
const std::string* Session::ConfiguredValue(const std::string& section, const std::string& key) const {
  for (auto it = options_.overrides.rbegin(); it != options_.overrides.rend(); ++it) {
    if (EqualsNoCase(it->section, section) && EqualsNoCase(it->key, key)) return &it->value;
  }
  const std::string fileKey = FileSettingKey(section, key);
  for (auto it = fileSettings_.rbegin(); it != fileSettings_.rend(); ++it) {
    if (it->first == fileKey) return &it->second;
  }
  return nullptr;
}

bool Session::Load(std::string* error) {
  std::string why;
  engine_ = hostengine::Engine::FromLibrary(library_, &why);
  if (engine_ == nullptr) {
    *error = "cannot load " + library_ + ": " + why;
    return false;
  }
  for (const std::string& path : options_.configFiles) {
    if (!engine_->LoadIni(path, &why)) {
      *error = "config file " + why;
      // A failed Load leaves no half-configured engine behind.
      engine_.reset();
      return false;
    }
  }
  // Applied after the files, matching the precedence in ConfiguredValue.
  for (const SettingOverride& o : options_.overrides) engine_->SetSetting(o.section, o.key, o.value);
  engine_->SetDirectPortAccess(options_.direct ? 1u : 0u);
  return true;
}

// True says only that the driver's Open was called; its own verdict is in *result, which the
// caller must check. Load must have succeeded before.
bool Session::Open(uint32_t* result, std::string* error) {
  const uint32_t loadResult = engine_->Load();
  if (loadResult != 0 || !engine_->loaded()) {
    *error = "the driver's Load returned " + std::to_string(loadResult);
    return false;
  }
  *result = engine_->Open();
  return true;
}

bool Session::ReadModuleInfo(ModuleInfo* out, std::string* error) {
  alignas(8) uint8_t record[abi::kModuleInfoRecordSize] = {};
  uint16_t sizeWord = 0;
  const uint32_t r = engine_->ModuleInfo(record, sizeof record, &sizeWord);
  if (r != 0) {
    *error = "module information failed with " + std::to_string(r);
    return false;
  }
  // Fields are read by offset and in little-endian order, so the result does not depend on the
  // host's struct layout or byte order.
  out->length = bytes::LoadLe16(record + abi::kModLength);
  out->byte3 = record[abi::kModByte3];
  out->byte4 = record[abi::kModByte4];
  out->byte5 = record[abi::kModByte5];
  out->channelMask = bytes::LoadLe32(record + abi::kModChannelMask);
  out->value40 = bytes::LoadLe16(record + abi::kModValue256);
  out->windowA = bytes::LoadLe16(record + abi::kModWindowA);
  out->windowB = bytes::LoadLe16(record + abi::kModWindowB);
  out->lptMask = record[abi::kModLptMask];
  out->comMask = record[abi::kModComMask];
  return true;
}

Destination DestinationOf(const MappedPort& port, bool direct, const Session& session) {
  Destination d;
  if (direct) {
    const std::string variable = std::string("PRNFWD_DEVICE_") + port.name;
    const char* overridden = std::getenv(variable.c_str());
    if (overridden != nullptr && overridden[0] != '\0') {
      d.devicePath = overridden;
    } else {
      const bool lpt = port.name[0] == 'L';
      // The digit in the port name counts from 1, the device from 0: LPT2 becomes /dev/lp1 and
      // COM1 becomes /dev/ttyS0.
      d.devicePath = std::string(lpt ? "/dev/lp" : "/dev/ttyS") + std::to_string(port.name[3] - '1');
    }
    d.description = d.devicePath;
    return d;
  }
  const std::string* printer = session.ConfiguredValue("ClientPrinterPort", "WindowsPrinter");
  // Unset and empty are treated alike. In this mode only the description is filled in.
  if (printer == nullptr || printer->empty()) {
    d.description = std::string("the printer serving ") + port.localPort + " (else the default printer)";
  } else if (EqualsNoCase(*printer, "default")) {
    d.description = "the default printer";
  } else {
    d.description = "printer \"" + *printer + "\"";
  }
  return d;
}


}  // namespace prnfwd::host
