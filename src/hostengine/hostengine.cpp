// The host-engine stand-in: records built at the byte offsets of the engine
// contract, the engine's library procedures and information calls, and the
// output functions that capture what the driver sends.
#include "hostengine.h"

#include <dlfcn.h>
#include <ini.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "abi/bytes.h"

namespace hostengine {

namespace abi = prnfwd::abi;
namespace bytes = prnfwd::bytes;

// State behind the opaque handle the driver receives when it hooks a channel; the output thunks
// cast the handle back to this type. Each one is owned by handles_ and outlives Close, so a driver
// that still uses an old handle reaches live memory as long as the engine exists.
struct Engine::OutputHandle {
  Engine* engine = nullptr;
  // One more than the size of handles_ at registration, or 0xDEAD for a handle given out with a
  // refused hook. It is copied into each logged OutputCall, so a test can tell which registration
  // a call came through.
  uint32_t serial = 0;
  bool inProgress = false;  // between an accepted ReserveSendSpace and CommitSend
  uint32_t reservedBytes = 0;  // the ReserveSendSpace size of the packet in progress
  uint32_t appended = 0;       // bytes appended to it so far
  // Filled only while keepsTraffic() holds; the order and size checks use the fields above and
  // work without it.
  Packet pending;
};

namespace {

// Living engines in order of construction, newest last. The pointers do not own; the constructor
// adds and the destructor removes. A function-local static is built on first use, so an engine
// created during static initialisation finds it ready.
std::vector<Engine*>& EngineStack() {
  static std::vector<Engine*> stack;
  return stack;
}

std::string Lower(std::string s) {
  // The cast matters: tolower is undefined for a negative char, which a byte above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Joins both names in lower case, which makes settings case-insensitive. The newline keeps pairs
// apart that plain joining would merge: ("ab", "c") gives "ab\nc" and ("a", "bc") gives "a\nbc".
std::string SettingKey(const std::string& section, const std::string& key) {
  return Lower(section) + '\n' + Lower(key);
}

std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Decimal or 0x hex, optionally signed, within 32 bits (signed or unsigned).
bool ParseInt(const std::string& text, int32_t* out) {
  // *out is written only on success, so a caller's value survives a failed parse.
  std::string s = Trim(text);
  bool negative = false;
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  int base = 10;
  // A bare "0x" passes this test but leaves no digits, so the check after it rejects the text. A
  // lone "0" does not pass and is read as decimal.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i >= s.size()) return false;
  uint64_t value = 0;
  for (; i < s.size(); ++i) {
    int digit;
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after each digit keeps value within 32 bits before the next multiplication, so the
    // 64-bit arithmetic cannot wrap however long the text is.
    if (value > 0xFFFFFFFFull) return false;
  }
  // A negative magnitude may reach 2^31, so "-2147483648" is accepted and "-2147483649" is not.
  // Without a minus sign the full unsigned range is allowed and keeps its bit pattern:
  // "0xFFFFFFFF" comes out as -1.
  if (negative) {
    if (value > 0x80000000ull) return false;
    *out = static_cast<int32_t>(-static_cast<int64_t>(value));
  } else {
    *out = static_cast<int32_t>(static_cast<uint32_t>(value));
  }
  return true;
}

// Tries the words first and then any number ParseInt takes, folded to 0 or 1: "Yes", "2" and "-1"
// give 1, "0x0" gives 0. Any other text returns false and leaves *out alone.
bool ParseBool(const std::string& text, int32_t* out) {
  std::string s = Lower(Trim(text));
  if (s == "1" || s == "true" || s == "yes" || s == "on") {
    *out = 1;
    return true;
  }
  if (s == "0" || s == "false" || s == "no" || s == "off") {
    *out = 0;
    return true;
  }
  int32_t number;
  if (ParseInt(s, &number)) {
    *out = number != 0 ? 1 : 0;
    return true;
  }
  return false;
}

// --- The engine's procedures, as the driver sees them -------------------------

uint32_t LookupLibraryThunk(const char* name, void* /*reserved*/, void** tableVariable) {
  // The library and settings procedures carry no engine argument, so they go to the newest living
  // engine. With several engines alive, a driver owned by an older one is answered by the newest.
  Engine* engine = Engine::Current();
  return engine != nullptr ? engine->OnLookupLibrary(name, tableVariable) : kEngineNotFound;
}

int32_t IniGetStringThunk(const char* section, const char* key, const char* defaultValue, char* buffer,
                          int32_t size) {
  Engine* engine = Engine::Current();
  if (engine == nullptr) {
    // With no engine alive the caller still gets a terminated string, but an empty one: the
    // default is not copied here, whereas the integer and boolean thunks do return theirs.
    if (buffer != nullptr && size > 0) buffer[0] = '\0';
    return 0;
  }
  return engine->OnIniGetString(section, key, defaultValue, buffer, size);
}

int32_t IniGetIntThunk(const char* section, const char* key, int32_t defaultValue) {
  Engine* engine = Engine::Current();
  return engine != nullptr ? engine->OnIniGetInt(section, key, defaultValue) : defaultValue;
}

int32_t IniGetBoolThunk(const char* section, const char* key, int32_t defaultValue) {
  Engine* engine = Engine::Current();
  return engine != nullptr ? engine->OnIniGetBool(section, key, defaultValue) : defaultValue;
}

uint32_t QueryInformationThunk(void* engineHandle, uint8_t* record, uint16_t* sizeWord) {
  // The handle is the engine address the constructor stored in the link record, so information
  // calls reach their own engine even when a newer one is on top of the stack.
  return static_cast<Engine*>(engineHandle)->OnInformation(false, record, sizeWord);
}

uint32_t SetInformationThunk(void* engineHandle, uint8_t* record, uint16_t* sizeWord) {
  return static_cast<Engine*>(engineHandle)->OnInformation(true, record, sizeWord);
}

Engine::OutputHandle* AsHandle(void* outputHandle) { return static_cast<Engine::OutputHandle*>(outputHandle); }

// The output thunks share OnOutput, whose two numbers change meaning with the function: the first
// is the byte count here and the channel for a header, the second is the length of a header or of
// payload.
uint32_t ReserveSendSpaceThunk(void* outputHandle, uint32_t bytesWanted) {
  Engine::OutputHandle* h = AsHandle(outputHandle);
  return h->engine->OnOutput(h, OutputFn::kReserveSendSpace, bytesWanted, 0, nullptr);
}

uint32_t AppendChannelHeaderThunk(void* outputHandle, uint16_t channel, uint16_t length) {
  Engine::OutputHandle* h = AsHandle(outputHandle);
  return h->engine->OnOutput(h, OutputFn::kAppendChannelHeader, channel, length, nullptr);
}

uint32_t AppendSendDataThunk(void* outputHandle, const uint8_t* payload, uint16_t length) {
  Engine::OutputHandle* h = AsHandle(outputHandle);
  return h->engine->OnOutput(h, OutputFn::kAppendSendData, 0, length, payload);
}

uint32_t CommitSendThunk(void* outputHandle) {
  Engine::OutputHandle* h = AsHandle(outputHandle);
  return h->engine->OnOutput(h, OutputFn::kCommitSend, 0, 0, nullptr);
}

int IniHandler(void* user, const char* section, const char* name, const char* value) {
  auto* settings = static_cast<std::map<std::string, std::string>*>(user);
  (*settings)[SettingKey(section, name)] = value != nullptr ? value : "";
  // inih takes nonzero as success; returning 0 would make it report an error at this line. A key
  // that occurs twice keeps its later value, since the assignment above replaces the earlier one.
  return 1;
}

// Slot n of a table of 8-byte addresses.
uint8_t* SlotAt(uint8_t* table, int slot) { return table + 8 * static_cast<std::size_t>(slot); }

}  // namespace

const char* CallName(Call which) {
  switch (which) {
    case Call::kLookupLibrary: return "LookupLibrary";
    case Call::kQueryChannelNumber: return "Query33";
    case Call::kQuerySession: return "Query86";
    case Call::kQueryOther: return "QueryOther";
    case Call::kSetWriteHook: return "Set10";
    case Call::kSetCredit: return "Set88";
    case Call::kSetOther: return "SetOther";
    case Call::kReserveSendSpace: return "ReserveSendSpace";
    case Call::kAppendChannelHeader: return "AppendChannelHeader";
    case Call::kAppendSendData: return "AppendSendData";
    case Call::kCommitSend: return "CommitSend";
    case Call::kCount: break;
  }
  return "?";
}

// Returns the engine that handle-less procedures are answered by, or null when none is alive.
Engine* Engine::Current() {
  auto& stack = EngineStack();
  return stack.empty() ? nullptr : stack.back();
}

Engine::Engine() {
  EngineStack().push_back(this);

  // LibraryRegistry: slot 2 is LookupLibrary.
  bytes::StoreFn(SlotAt(registry_, abi::kRegistrySlotLookupLibrary), &LookupLibraryThunk);
  // The driver is given addresses inside this object, here and in the link record below, so an
  // engine has to stay where it was constructed.
  bytes::StorePtr(loadRecord_ + abi::kLoadLibraryRegistry, registry_);

  // The tables are created in the order of kLibraryNames, which is what lets the kLibraryIndex
  // constants index libraries_. Each is allocated on its own, so its address holds while the
  // vector grows.
  for (const char* name : abi::kLibraryNames) {
    auto table = std::make_unique<LibTable>();
    table->name = name;
    libraries_.push_back(std::move(table));
  }
  uint8_t* ini = libraries_[abi::kLibraryIndexMemIni]->bytes;
  bytes::StoreFn(SlotAt(ini, abi::kIniSlotGetString), &IniGetStringThunk);
  bytes::StoreFn(SlotAt(ini, abi::kIniSlotGetInt), &IniGetIntThunk);
  bytes::StoreFn(SlotAt(ini, abi::kIniSlotGetBool), &IniGetBoolThunk);

  bytes::StoreFn(SlotAt(engineTable_, abi::kEngineSlotQueryInformation), &QueryInformationThunk);
  bytes::StoreFn(SlotAt(engineTable_, abi::kEngineSlotSetInformation), &SetInformationThunk);
  bytes::StorePtr(engineLink_ + abi::kLinkProcTable, engineTable_);
  // Comes back as the first argument of the query and set procedures, where the thunks cast it to
  // Engine.
  bytes::StorePtr(engineLink_ + abi::kLinkEngineHandle, this);

  // Starting channel numbers for the name query; SetChannelNumber can replace them or add names.
  channelNumbers_ = {{"QRXLPT1", 1}, {"QRXLPT2", 2}, {"QRXCOM1", 3}, {"QRXCOM2", 4}};
}

// Wraps a Load procedure that is already in the process, so no library file is copied or opened.
Engine::Engine(abi::LoadProc load) : Engine() { load_ = load; }

// Loads a private copy of the library under a fresh temporary name. dlopen returns the existing
// instance for a file that is already loaded, so separate copies are what give each engine its own
// set of driver globals. On failure the result is null, *error (if given) holds the reason, and a
// copy already created is removed.
std::unique_ptr<Engine> Engine::FromLibrary(const std::string& soPath, std::string* error) {
  auto fail = [error](const std::string& message) {
    if (error != nullptr) *error = message;
    return std::unique_ptr<Engine>();
  };
  std::ifstream in(soPath, std::ios::binary);
  if (!in) return fail("cannot read " + soPath);
  // Read in one go: a character-by-character copy of a library of a few
  // megabytes takes a third of a second in an unoptimised sanitizer build.
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  in.seekg(0, std::ios::beg);
  // tellg gives -1 on failure, so this covers an unseekable file as well as an empty one.
  if (fileSize <= 0) return fail("cannot read " + soPath);
  std::vector<char> image(static_cast<std::size_t>(fileSize));
  if (!in.read(image.data(), fileSize)) return fail("cannot read " + soPath);

  const char* tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/prnfwd-engine-XXXXXX.so";
  // mkstemps writes the chosen name over the six X characters, so it needs a writable,
  // NUL-terminated buffer. Its second argument is the length of the ".so" suffix to leave
  // untouched.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  int fd = mkstemps(path.data(), 3);
  if (fd < 0) return fail("cannot create a copy of " + soPath + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < image.size()) {
    // write may accept only part of the data, so the loop continues from what is done. An
    // interrupted call is retried; any other failure ends the loop and shows up below as a short
    // count.
    ssize_t n = write(fd, image.data() + done, image.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  close(fd);
  std::string copy(path.data());
  if (done != image.size()) {
    unlink(copy.c_str());
    return fail("cannot write the copy " + copy);
  }

  // RTLD_NOW makes an unresolved symbol fail here rather than at the first call into the driver.
  // RTLD_LOCAL keeps the symbols of one copy from satisfying lookups by another.
  void* handle = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    unlink(copy.c_str());
    return fail(std::string("dlopen failed: ") + (why != nullptr ? why : "?"));
  }
  void* symbol = dlsym(handle, "Load");
  if (symbol == nullptr) {
    dlclose(handle);
    unlink(copy.c_str());
    return fail("the library has no Load export");
  }
  abi::LoadProc load;
  // Copies the bits because dlsym returns an object pointer, while the procedure needs a function
  // pointer of the same size.
  std::memcpy(&load, &symbol, sizeof load);

  std::unique_ptr<Engine> engine(new Engine());
  // From here the engine owns the library handle and the temporary file, and its destructor
  // releases both.
  engine->load_ = load;
  engine->dlHandle_ = handle;
  engine->soCopy_ = copy;
  return engine;
}

Engine::~Engine() {
  // The order matters: Close and Unload run code inside the library, so they must come before
  // dlclose. The engine leaves the stack last, so it can still be found while the driver shuts
  // down.
  if (opened_) Close();
  if (loaded_) Unload();
  if (dlHandle_ != nullptr) dlclose(dlHandle_);
  if (!soCopy_.empty()) unlink(soCopy_.c_str());
  auto& stack = EngineStack();
  // Removed by value rather than popped, because engines may be destroyed in any order.
  stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
}

// --- Settings --------------------------------------------------------------------

bool Engine::LoadIni(const std::string& path, std::string* error) {
  // Parsing goes into a separate map first, so a file that fails halfway changes no setting.
  std::map<std::string, std::string> parsed;
  // inih returns the line number of the first error, or a negative value when no parsing took
  // place.
  int rc = ini_parse(path.c_str(), &IniHandler, &parsed);
  if (rc != 0) {
    if (error != nullptr) {
      *error = rc < 0 ? "cannot open " + path : path + ": parse error at line " + std::to_string(rc);
    }
    return false;
  }
  // Merges instead of replacing: a later file overrides the keys it names and leaves the rest of
  // an earlier file in force.
  for (auto& [key, value] : parsed) iniSettings_[key] = value;
  return true;
}

void Engine::SetSetting(const std::string& section, const std::string& key, const std::string& value) {
  settings_[SettingKey(section, key)] = value;
}

// Values from SetSetting win over those from INI files, whichever was set first. The result points
// into the map rather than at a copy, and is null when neither map has the key.
const std::string* Engine::FindSetting(const std::string& section, const std::string& key) const {
  std::string k = SettingKey(section, key);
  auto it = settings_.find(k);
  if (it != settings_.end()) return &it->second;
  it = iniSettings_.find(k);
  if (it != iniSettings_.end()) return &it->second;
  return nullptr;
}

int32_t Engine::OnIniGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                               int32_t size) {
  const std::string* found = FindSetting(section != nullptr ? section : "", key != nullptr ? key : "");
  std::string value = found != nullptr ? *found : (defaultValue != nullptr ? defaultValue : "");
  // Logs the whole value before any truncation, even when the caller passed no buffer.
  settingReads_.push_back({SettingRead::kString, section != nullptr ? section : "", key != nullptr ? key : "",
                           value});
  if (buffer == nullptr || size <= 0) return 0;
  // One byte is kept for the terminator. For "LPT1" and a size of 4, three characters are copied
  // and 3 is returned; a size of 1 gives an empty string.
  std::size_t n = std::min(value.size(), static_cast<std::size_t>(size) - 1);
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return static_cast<int32_t>(n);
}

int32_t Engine::OnIniGetInt(const char* section, const char* key, int32_t defaultValue) {
  const std::string* found = FindSetting(section != nullptr ? section : "", key != nullptr ? key : "");
  int32_t value = defaultValue;
  // Text that is not a number, or does not fit 32 bits, counts as if the key were absent. The log
  // below records the value actually returned, not the text.
  if (found != nullptr && !ParseInt(*found, &value)) value = defaultValue;
  settingReads_.push_back({SettingRead::kInt, section != nullptr ? section : "", key != nullptr ? key : "",
                           std::to_string(value)});
  return value;
}

int32_t Engine::OnIniGetBool(const char* section, const char* key, int32_t defaultValue) {
  const std::string* found = FindSetting(section != nullptr ? section : "", key != nullptr ? key : "");
  int32_t value = defaultValue;
  // A parsed setting is always 0 or 1, but the default is passed back as given, so a default of 5
  // returns 5.
  if (found != nullptr && !ParseBool(*found, &value)) value = defaultValue;
  settingReads_.push_back({SettingRead::kBool, section != nullptr ? section : "", key != nullptr ? key : "",
                           std::to_string(value)});
  return value;
}

// --- Library tables ----------------------------------------------------------------

void Engine::SetDirectPortAccess(uint32_t value) {
  // Lookups hand out the table's address rather than a copy, so a driver that already holds the
  // table sees the new value on its next read.
  bytes::StoreLe32(libraries_[abi::kLibraryIndexOs]->bytes + abi::kOsDirectPortAccess, value);
}

void Engine::SetLibraryMissing(const std::string& name, bool missing) { missingLibraries_[name] = missing; }

const void* Engine::LibraryTable(const std::string& name) const {
  for (const auto& table : libraries_) {
    if (table->name == name) return table->bytes;
  }
  return nullptr;
}

uint32_t Engine::OnLookupLibrary(const char* name, void** tableVariable) {
  std::string n = name != nullptr ? name : "";
  lookups_.push_back(n);
  uint32_t result = NextResult(Call::kLookupLibrary);
  // Only a nonzero scripted result decides the call. A scripted 0 goes on to the checks below, so
  // a library marked missing is still not found. On failure *tableVariable keeps its value.
  if (result != 0) return result;
  auto missing = missingLibraries_.find(n);
  if (missing != missingLibraries_.end() && missing->second) return kEngineNotFound;
  for (const auto& table : libraries_) {
    if (table->name == n) {
      if (tableVariable != nullptr) *tableVariable = table->bytes;
      return 0;
    }
  }
  return kEngineNotFound;
}

// --- Channels and information calls ---------------------------------------------------

void Engine::SetChannelNumber(const std::string& name, uint16_t number) { channelNumbers_[name] = number; }

uint16_t Engine::ChannelNumber(const std::string& name) const {
  auto it = channelNumbers_.find(name);
  // 0xFFFF stands for an unknown name here, while the driver's own channel query answers
  // kEngineNotFound.
  return it != channelNumbers_.end() ? it->second : 0xFFFF;
}

void Engine::SetEngineTableMissing(bool missing) {
  // Only the table's address in the link record is cleared. The table and the engine handle stay
  // intact, so passing false restores the link completely.
  engineTableMissing_ = missing;
  if (missing) {
    bytes::StoreLe64(engineLink_ + abi::kLinkProcTable, 0);
  } else {
    bytes::StorePtr(engineLink_ + abi::kLinkProcTable, engineTable_);
  }
}

uint32_t Engine::OnInformation(bool isSet, uint8_t* record, uint16_t* sizeWord) {
  // A window credit while nothing is logged, the busiest call of a job, is
  // answered without building a log entry.
  if (isSet && !recording_ && bytes::LoadLe32(record + abi::kInfoClass) == abi::kClassWindowCredit) {
    // NextResult is taken before the data is checked, as on the logged path, so a malformed credit
    // uses up a scripted result and advances the call count on both.
    return CountCredit(bytes::LoadPtr<const uint8_t>(record + abi::kInfoData),
                       bytes::LoadLe16(record + abi::kInfoDataLength), NextResult(Call::kSetCredit));
  }
  return OnLoggedInformation(isSet, record, sizeWord);
}

// Handles every information call except the unlogged credit, also while recording is off: the
// answers and the hook registration happen here, and only the final log entry depends on
// recording_.
uint32_t Engine::OnLoggedInformation(bool isSet, uint8_t* record, uint16_t* sizeWord) {
  InfoCall call;
  call.isSet = isSet;
  call.infoClass = bytes::LoadLe32(record + abi::kInfoClass);
  uint8_t* data = bytes::LoadPtr<uint8_t>(record + abi::kInfoData);
  call.dataLength = bytes::LoadLe16(record + abi::kInfoDataLength);
  call.sizeWord = sizeWord != nullptr ? *sizeWord : 0;
  // Copied before the call is answered, so the log shows what the driver sent and not the values
  // written back below.
  if (data != nullptr && recording_) call.data.assign(data, data + call.dataLength);

  Call which;
  if (!isSet) {
    which = call.infoClass == abi::kClassChannelNumber ? Call::kQueryChannelNumber
            : call.infoClass == abi::kClassSession     ? Call::kQuerySession
                                                       : Call::kQueryOther;
  } else {
    which = call.infoClass == abi::kClassWriteHook      ? Call::kSetWriteHook
            : call.infoClass == abi::kClassWindowCredit ? Call::kSetCredit
                                                        : Call::kSetOther;
  }
  uint32_t result = NextResult(which);

  switch (which) {
    case Call::kQueryChannelNumber: {
      // A record too small for the answer is refused as a bad call, even when a script asked for
      // another result.
      if (data == nullptr || call.dataLength < abi::kChannelQuerySize) {
        result = kEngineBadCall;
        break;
      }
      const char* name = bytes::LoadPtr<const char>(data + abi::kChanQueryName);
      // Reads at most 64 characters, so a name without a terminator cannot run on. The name is
      // noted before a scripted failure is applied, which keeps refused queries identifiable in
      // the log.
      if (name != nullptr) call.channelName.assign(name, strnlen(name, 64));
      if (result != 0) break;
      auto it = channelNumbers_.find(call.channelName);
      if (it == channelNumbers_.end()) {
        result = kEngineNotFound;
        break;
      }
      call.channel = it->second;
      bytes::StoreLe16(data + abi::kChanQueryNumber, it->second);
      break;
    }
    case Call::kQuerySession:
      if (data == nullptr || call.dataLength < abi::kSessionQuerySize) {
        result = kEngineBadCall;
        break;
      }
      if (result == 0) bytes::StoreLe64(data + abi::kSessionQueryValue, sessionValue_);
      break;
    case Call::kSetWriteHook: {
      if (data == nullptr || call.dataLength < abi::kWriteHookRecordSize) {
        result = kEngineBadCall;
        break;
      }
      call.channel = bytes::LoadLe16(data + abi::kHookChannel);
      call.driverInstance = bytes::LoadLe64(data + abi::kHookDriverInstance);
      call.callback = bytes::LoadLe64(data + abi::kHookCallback);
      uint8_t* instance = bytes::LoadPtr<uint8_t>(data + abi::kHookDriverInstance);
      // Read before the field is overwritten below, so the log holds what the driver left there
      // when it registered.
      if (instance != nullptr) call.instanceField24 = bytes::LoadLe64(instance + abi::kInstHookReserved);
      // A refused hook normally leaves the record untouched. With poisonRefusedHooks_ set, the
      // record is filled in all the same while the failure is still returned and no callback is
      // registered; a driver that goes on to use it is recognised by serial 0xDEAD.
      if (result != 0 && !poisonRefusedHooks_) break;

      auto handle = std::make_unique<OutputHandle>();
      handle->engine = this;
      if (result == 0) {
        // Refused handles take a place in handles_ too, so serials can skip: a good hook gets 1, a
        // poisoned one follows, and the next good hook gets 3.
        handle->serial = static_cast<uint32_t>(handles_.size()) + 1;
        Hook hook;
        hook.callback = bytes::LoadFn<abi::ChannelCallbackFn>(data + abi::kHookCallback);
        hook.context = instance;
        auto hooked = std::find_if(hooks_.begin(), hooks_.end(),
                                   [&](const std::pair<uint16_t, Hook>& h) { return h.first == call.channel; });
        // Hooking a channel again replaces its entry, so a channel has at most one and FindHook
        // can stop at the first match. The earlier output handle stays alive.
        if (hooked != hooks_.end())
          hooked->second = hook;
        else
          hooks_.emplace_back(call.channel, hook);
        // The engine keeps its own value in the instance field at 24 once a
        // channel is hooked; the driver clears it before the next registration.
        if (instance != nullptr) bytes::StoreLe64(instance + abi::kInstHookReserved, 0xE9E9E9E9E9E9E9E9ull);
      } else {
        handle->serial = 0xDEAD;
      }
      // The raw address stays valid when the unique_ptr moves into handles_ below, since only
      // ownership moves.
      bytes::StorePtr(data + abi::kHookOutputHandle, handle.get());
      bytes::StoreFn(data + abi::kHookReserveSendSpace, &ReserveSendSpaceThunk);
      bytes::StoreFn(data + abi::kHookAppendSendData, &AppendSendDataThunk);
      bytes::StoreFn(data + abi::kHookCommitSend, &CommitSendThunk);
      bytes::StoreFn(data + abi::kHookAppendChannelHeader, &AppendChannelHeaderThunk);
      handles_.push_back(std::move(handle));
      break;
    }
    case Call::kSetCredit:
      result = CountCredit(data, call.dataLength, result);
      // Channel and count are noted even for a credit that a script refused; only data too short
      // to read is left out.
      if (data == nullptr || call.dataLength < abi::kCreditDataSize) break;
      call.channel = data[abi::kCreditChannel];
      call.creditCount = bytes::LoadLe16(data + abi::kCreditCount);
      break;
    default:
      break;
  }
  call.result = result;
  if (recording_) infoLog_.push_back(std::move(call));
  return result;
}

// Checks the data before the scripted result, so malformed data gives kEngineBadCall in either
// case. A refused credit adds to neither total nor list. The totals grow on every accepted credit,
// the list only while traffic is kept.
uint32_t Engine::CountCredit(const uint8_t* data, uint16_t dataLength, uint32_t result) {
  if (data == nullptr || dataLength < abi::kCreditDataSize) return kEngineBadCall;
  if (result != 0) return result;
  const uint8_t channel = data[abi::kCreditChannel];
  const uint16_t count = bytes::LoadLe16(data + abi::kCreditCount);
  creditTotals_[channel] += count;
  if (keepsTraffic()) credits_.push_back({channel, count});
  return 0;
}

// Returns copies in call order, which stay usable after ClearLogs.
std::vector<InfoCall> Engine::InfoLog(bool isSet, uint32_t infoClass) const {
  std::vector<InfoCall> out;
  for (const InfoCall& call : infoLog_) {
    if (call.isSet == isSet && call.infoClass == infoClass) out.push_back(call);
  }
  return out;
}

// --- Output functions -------------------------------------------------------------------

uint32_t Engine::OnOutput(OutputHandle* handle, OutputFn fn, uint32_t a, uint16_t b, const uint8_t* data) {
  // Indexed by the numeric value of OutputFn, so the order here has to follow that enum.
  static constexpr Call kCalls[] = {Call::kReserveSendSpace, Call::kAppendChannelHeader, Call::kAppendSendData,
                                    Call::kCommitSend};
  OutputCall call;
  call.fn = fn;
  call.handleSerial = handle->serial;
  uint32_t result = NextResult(kCalls[static_cast<int>(fn)]);

  switch (fn) {
    case OutputFn::kReserveSendSpace:
      call.bytes = a;
      if (handle->inProgress) ++orderErrors_;  // the previous packet was never committed
      // A refused reservation leaves no packet open, so appends or a commit that follow it count
      // as order errors.
      handle->inProgress = result == 0;
      handle->reservedBytes = a;
      handle->appended = 0;
      if (result == 0 && keepsTraffic()) {
        handle->pending = Packet{};
        handle->pending.handleSerial = handle->serial;
        handle->pending.reserved = a;
      }
      break;
    case OutputFn::kAppendChannelHeader:
      call.channel = static_cast<uint16_t>(a);
      call.length = b;
      // A header outside a packet is a bad call whatever the script says, and is counted so a test
      // can detect it.
      if (!handle->inProgress) {
        ++orderErrors_;
        result = kEngineBadCall;
      } else if (result == 0 && keepsTraffic()) {
        handle->pending.channel = call.channel;
        handle->pending.headerLength = b;
      }
      break;
    case OutputFn::kAppendSendData:
      call.length = b;
      // Four bytes of the reservation are not available to payload. With 100 reserved and 60
      // appended, 36 more fit exactly (60 + 4 + 36) and 37 do not. The 64-bit sum cannot wrap.
      if (!handle->inProgress ||
          static_cast<uint64_t>(handle->appended) + 4 + b > handle->reservedBytes) {
        ++orderErrors_;
        result = kEngineBadCall;
      } else if (result == 0 && b > 0) {
        // Reached only for a nonzero length; an empty append inside a packet succeeds without
        // touching the data pointer.
        handle->appended += b;
        if (keepsTraffic()) handle->pending.bytes.insert(handle->pending.bytes.end(), data, data + b);
      }
      break;
    case OutputFn::kCommitSend:
      if (!handle->inProgress) {
        ++orderErrors_;
        result = kEngineBadCall;
      } else if (result == 0) {
        // Counts every committed packet, including those whose contents are not kept.
        ++packetCount_;
        if (keepsTraffic()) packets_.push_back(std::move(handle->pending));
        // Puts the moved-from packet back into a defined, empty state.
        handle->pending = Packet{};
      }
      break;
  }
  // A refused part abandons the packet being built.
  if (result != 0 || fn == OutputFn::kCommitSend) handle->inProgress = false;
  call.result = result;
  if (recording_) outputLog_.push_back(call);
  return result;
}

// Adds up the credits still in the list, so it falls back to 0 after TakeCredits and sees nothing
// that arrived while traffic was not kept.
uint32_t Engine::CreditSum(uint16_t channel) const {
  uint32_t sum = 0;
  for (const Credit& c : credits_) {
    if (c.channel == channel) sum += c.count;
  }
  return sum;
}

std::vector<Packet> Engine::TakePackets() {
  std::vector<Packet> out;
  // Swapping empties the engine's list, so the next take returns only what is sent after this one.
  out.swap(packets_);
  return out;
}

std::vector<Credit> Engine::TakeCredits() {
  std::vector<Credit> out;
  out.swap(credits_);
  return out;
}

void Engine::TakePackets(std::vector<Packet>* into) {
  // Cleared first because the swap hands this vector to the engine; old elements would otherwise
  // reappear as new packets. Its capacity goes along, so a loop of takes can reuse storage.
  into->clear();
  into->swap(packets_);
}

void Engine::TakeCredits(std::vector<Credit>* into) {
  into->clear();
  into->swap(credits_);
}

// Empties the call logs only; packets, credits, counters and scripts remain.
void Engine::ClearLogs() {
  infoLog_.clear();
  outputLog_.clear();
  lookups_.clear();
  settingReads_.clear();
}

// --- Scripts ------------------------------------------------------------------------------

void Engine::Script(Call which, uint32_t result, int times) {
  // An entry with no uses left must not enter the queue: NextResult decrements before comparing
  // with 0, so such an entry would not be removed at its first use.
  if (times <= 0) return;
  scripts_[static_cast<int>(which)].push_back({result, times});
}

// nth is compared with the number of calls since the last ClearScripts, not since this call. After
// five calls, an nth of 3 already applies to the next one. An nth of 0 or less switches the rule
// off.
void Engine::ScriptFrom(Call which, int nth, uint32_t result) {
  scriptFrom_[static_cast<int>(which)] = nth;
  scriptFromResult_[static_cast<int>(which)] = result;
}

void Engine::ClearScripts() {
  for (int i = 0; i < static_cast<int>(Call::kCount); ++i) {
    scripts_[i].clear();
    scriptFrom_[i] = 0;
    scriptFromResult_[i] = 0;
    // Restarts the counting too, so a later ScriptFrom starts again from the first call.
    callCounts_[i] = 0;
  }
}

uint32_t Engine::NextResult(Call which) {
  int i = static_cast<int>(which);
  int count = ++callCounts_[i];
  // Takes precedence over the queue and leaves it unconsumed.
  if (scriptFrom_[i] > 0 && count >= scriptFrom_[i]) return scriptFromResult_[i];
  auto& queue = scripts_[i];
  if (queue.empty()) return 0;
  uint32_t result = queue.front().result;
  // Entries run out in order, then calls succeed: Script(c, 0, 2) followed by Script(c, 7, 1)
  // gives 0, 0, 7 and then 0 from there on.
  if (--queue.front().times == 0) queue.erase(queue.begin());
  return result;
}

// --- Driving the driver ---------------------------------------------------------------------

void Engine::SetOpenRecordValues(uint64_t at24, uint64_t at32, uint64_t at40) {
  // Only remembered here; Open writes the three values into the record it builds.
  open24_ = at24;
  open32_ = at32;
  open40_ = at40;
}

template <typename Fn>
Fn Engine::Slot(int slot) const {
  // Null means no procedure table was obtained; the callers turn a null procedure into
  // kEngineNotFound instead of calling it.
  if (procTable_ == nullptr) return nullptr;
  return bytes::LoadFn<Fn>(SlotAt(procTable_, slot));
}

uint32_t Engine::Load() {
  if (load_ == nullptr) return kEngineNotFound;
  uint32_t result = load_(loadRecord_);
  procTable_ = bytes::LoadPtr<uint8_t>(loadRecord_ + abi::kLoadProcTable);
  // Needs both a success code and a table, so the destructor does not call Unload after a failed
  // load.
  loaded_ = result == 0 && procTable_ != nullptr;
  return result;
}

uint32_t Engine::Open() {
  auto open = Slot<abi::OpenProc>(abi::kSlotOpen);
  if (open == nullptr) return kEngineNotFound;
  // Rebuilt for every open, so nothing the driver wrote during an earlier one carries over.
  std::memset(openRecord_, 0, sizeof openRecord_);
  bytes::StorePtr(openRecord_ + abi::kOpenEngineLink, engineLink_);
  bytes::StoreLe32(openRecord_ + abi::kOpenChannelMask, openMask_);
  bytes::StoreLe64(openRecord_ + abi::kOpenKept24, open24_);
  bytes::StoreLe64(openRecord_ + abi::kOpenKept32, open32_);
  bytes::StoreLe64(openRecord_ + abi::kOpenChKitValue, open40_);
  // The engine hands over its own instance record, not necessarily zeroed.
  std::memset(driverInstance_, 0xA5, sizeof driverInstance_);
  // The driver may change the size word, so it gets a local copy; the configured input stays the
  // same for the next Open and the answer goes to openSizeWord_.
  uint16_t sizeWord = openSizeWordInput_;
  uint32_t result = open(driverInstance_, openRecord_, &sizeWord);
  openSizeWord_ = sizeWord;
  // Written after the driver returns, so it replaces whatever open left in that field.
  bytes::StoreLe32(driverInstance_ + abi::kInstLastErrorValue, instanceValue16_);
  // Set whatever the driver answered, so the destructor calls Close after a refused open as well.
  opened_ = true;
  return result;
}

uint32_t Engine::Close() {
  auto close = Slot<abi::CloseProc>(abi::kSlotClose);
  if (close == nullptr) return kEngineNotFound;
  uint32_t result = close(driverInstance_, nullptr, nullptr);
  opened_ = false;
  // From here Deliver answers kNoCallback until a channel is hooked again.
  hooks_.clear();
  return result;
}

uint32_t Engine::Unload() {
  auto unload = Slot<abi::UnloadProc>(abi::kSlotUnload);
  if (unload == nullptr) return kEngineNotFound;
  uint32_t result = unload(nullptr, loadRecord_);
  loaded_ = false;
  return result;
}

uint32_t Engine::Poll() {
  auto poll = Slot<abi::PollProc>(abi::kSlotPoll);
  if (poll == nullptr) return kEngineNotFound;
  return poll(driverInstance_, nullptr, nullptr);
}

// Passes the request on unchanged, which lets a test send malformed ones; ModuleInfo builds a
// well-formed one on top of it.
uint32_t Engine::ModuleInfoRaw(uint8_t* request, uint16_t* sizeWord) {
  auto info = Slot<abi::ModuleInfoProc>(abi::kSlotModuleInfo);
  if (info == nullptr) return kEngineNotFound;
  return info(driverInstance_, request, sizeWord);
}

uint32_t Engine::ModuleInfo(uint8_t* buffer, uint16_t bufferLength, uint16_t* sizeWord, uint16_t* lengthAfter) {
  alignas(8) uint8_t request[abi::kModuleInfoRequestSize] = {};
  bytes::StorePtr(request + abi::kModReqBuffer, buffer);
  bytes::StoreLe16(request + abi::kModReqLength, bufferLength);
  uint16_t localSize = 0;
  // A caller that does not care about the size word still gives the driver a valid address,
  // holding 0.
  uint32_t result = ModuleInfoRaw(request, sizeWord != nullptr ? sizeWord : &localSize);
  // The length field is read back after the call, so the caller sees what the driver left there,
  // also on failure.
  if (lengthAfter != nullptr) *lengthAfter = bytes::LoadLe16(request + abi::kModReqLength);
  return result;
}

uint32_t Engine::QueryInfoRaw(uint8_t* infoRequest, uint16_t* sizeWord) {
  auto query = Slot<abi::QueryInfoProc>(abi::kSlotQueryInfo);
  if (query == nullptr) return kEngineNotFound;
  return query(driverInstance_, infoRequest, sizeWord);
}

uint32_t Engine::QueryInfo(uint32_t infoClass, uint8_t* buffer, uint32_t bufferLength, uint16_t* sizeWord,
                           uint32_t* returned) {
  alignas(8) uint8_t request[abi::kInfoRequestSize] = {};
  bytes::StoreLe32(request + abi::kInfoReqClass, infoClass);
  bytes::StorePtr(request + abi::kInfoReqBuffer, buffer);
  bytes::StoreLe32(request + abi::kInfoReqLength, bufferLength);
  // Goes in as well as out: a driver that does not write the field leaves the caller's own value
  // to come back below.
  bytes::StoreLe32(request + abi::kInfoReqReturned, returned != nullptr ? *returned : 0);
  uint16_t localSize = 0;
  uint32_t result = QueryInfoRaw(request, sizeWord != nullptr ? sizeWord : &localSize);
  if (returned != nullptr) *returned = bytes::LoadLe32(request + abi::kInfoReqReturned);
  return result;
}

uint32_t Engine::SetInfoRaw(uint8_t* infoRequest) {
  auto set = Slot<abi::SetInfoProc>(abi::kSlotSetInfo);
  if (set == nullptr) return kEngineNotFound;
  return set(driverInstance_, infoRequest);
}

uint32_t Engine::SetInfo(uint32_t infoClass, const std::vector<uint8_t>& data) {
  // The request takes a writable address, so the driver gets a copy and cannot alter the caller's
  // data. The copy lives until the call returns.
  std::vector<uint8_t> copy = data;
  alignas(8) uint8_t request[abi::kInfoRequestSize] = {};
  bytes::StoreLe32(request + abi::kInfoReqClass, infoClass);
  // Made explicit because data() of an empty vector may or may not be null.
  bytes::StorePtr(request + abi::kInfoReqBuffer, copy.empty() ? nullptr : copy.data());
  bytes::StoreLe32(request + abi::kInfoReqLength, static_cast<uint32_t>(copy.size()));
  return SetInfoRaw(request);
}

const Engine::Hook* Engine::FindHook(uint16_t channel) const {
  for (const auto& [number, hook] : hooks_) {
    // A channel hooked with a null callback counts as having none, so Deliver never calls through
    // null.
    if (number == channel) return hook.callback != nullptr ? &hook : nullptr;
  }
  return nullptr;
}

uint32_t Engine::Deliver(uint16_t channel, const uint8_t* data, uint16_t length) {
  const Hook* hook = FindHook(channel);
  if (hook == nullptr) return kNoCallback;
  // Without recording, the caller's buffer goes straight to the driver, sparing an allocation and
  // a copy per packet.
  if (!recording_) return hook->callback(hook->context, channel, data, length);
  // The driver gets a buffer of exactly the packet's length, so a read past
  // it shows up under the address sanitizer.
  std::unique_ptr<uint8_t[]> exact(new uint8_t[length > 0 ? length : 1]);
  if (length > 0 && data != nullptr) std::memcpy(exact.get(), data, length);
  // For an empty packet the caller's own pointer is passed, so a test can deliver null with length
  // 0.
  return hook->callback(hook->context, channel, length > 0 ? exact.get() : data, length);
}

uint32_t Engine::Deliver(const char* channelName, const uint8_t* data, uint16_t length) {
  // An unknown or null name becomes 0xFFFF, which normally has no hook and so gives kNoCallback.
  return Deliver(ChannelNumber(channelName != nullptr ? channelName : ""), data, length);
}

uint32_t Engine::Deliver(uint16_t channel, const std::vector<uint8_t>& data) {
  // The length travels as 16 bits, so a vector may hold at most 65535 bytes; 65536 would arrive as
  // 0.
  return Deliver(channel, data.data(), static_cast<uint16_t>(data.size()));
}

bool Engine::HasCallback(uint16_t channel) const { return FindHook(channel) != nullptr; }

// Reads the record handed to the driver rather than openMask_, so changes made during open are
// visible.
uint32_t Engine::OpenChannelMask() const { return bytes::LoadLe32(openRecord_ + abi::kOpenChannelMask); }

// Open fills the instance with 0xA5 bytes first, so 0xA5A5A5A5 here means the driver did not write
// its mask.
uint32_t Engine::InstanceChannelMask() const { return bytes::LoadLe32(driverInstance_ + abi::kInstChannelMask); }

}  // namespace hostengine
