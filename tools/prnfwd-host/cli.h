// Command-line pieces shared by the prnfwd-host commands: the mapped ports, the
// settings the driver reads, and the options every command that opens the
// driver takes (--config, --set, --direct, --library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace prnfwd::host {

// Exit codes.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;     // a job, the driver or a replay went wrong
inline constexpr int kExitUsage = 2;      // the command line, a file or a setting is wrong
inline constexpr int kExitInterrupted = 130;

// One of the four mapped ports: the name the user gives, the virtual channel
// that carries it, and the local port the driver opens for it.
struct MappedPort {
  const char* name;         // "LPT1"
  const char* channelName;  // "QRXLPT1"
  const char* localPort;    // "LPT1:", as the driver names the local port
  uint16_t portIndex;       // the port handle an open reply carries on success
};
inline constexpr MappedPort kPorts[] = {
    {"LPT1", "QRXLPT1", "LPT1:", 0},
    {"LPT2", "QRXLPT2", "LPT2:", 1},
    {"COM1", "QRXCOM1", "COM1", 4},
    {"COM2", "QRXCOM2", "COM2", 5},
};
// The port named `name` (case ignored, a trailing colon allowed), or null.
const MappedPort* FindPort(const std::string& name);
// The port whose channel is `channelName` (case ignored), or null.
const MappedPort* FindPortByChannel(const std::string& channelName);

// One setting the driver reads through the engine's settings reader.
struct SettingInfo {
  enum Kind { kBool, kInt, kString };
  const char* section;
  const char* key;
  Kind kind;
  const char* defaultValue;  // the driver's default, as text
};
inline constexpr SettingInfo kSettings[] = {
    {"NBClient", "CPMAllowed", SettingInfo::kBool, "1"},
    {"ClientPrinterPort", "WindowSize", SettingInfo::kInt, "1024"},
    {"ClientPrinterPort", "PrinterResetTime", SettingInfo::kInt, "1100"},
    {"ClientPrinterPort", "PrintBlockLimit", SettingInfo::kInt, "0"},
    {"ClientPrinterPort", "PrintMaxRetry", SettingInfo::kInt, "0"},
    {"ClientPrinterPort", "WindowsPrinter", SettingInfo::kString, ""},
};
// The longest printer name the driver keeps (its buffer holds 128 bytes).
inline constexpr std::size_t kMaxPrinterName = 127;
const SettingInfo* FindSetting(const std::string& section, const std::string& key);

struct SettingOverride {
  std::string section;
  std::string key;
  std::string value;
};
// Parses "Section.Key=Value" (the form of --set). Section and key must name a
// setting of the driver; the value must suit it. False with *error set otherwise.
bool ParseSetOption(const std::string& text, SettingOverride* out, std::string* error);
// Checks a value for a known setting (used by --set and by the replay's `set`).
bool CheckSettingValue(const SettingInfo& setting, const std::string& value, std::string* error);

// Options of every command that loads and opens the driver.
struct EngineOptions {
  std::vector<std::string> configFiles;     // --config, in order
  std::vector<SettingOverride> overrides;   // --set, in order (later wins)
  bool direct = false;                      // --direct: DirectPortAccess 1
  std::string library;                      // --library; empty: next to the tool
};

// Consumes one of the options above at argv[*i] (advancing *i past its value).
// Returns 1 when it took the option, 0 when the option is not one of them, -1
// on an error (message in *error).
int TakeEngineOption(int argc, char** argv, int* i, EngineOptions* options, std::string* error);
inline constexpr const char* kEngineOptionsHelp =
    "  --config FILE.ini      read settings from FILE (sections NBClient, ClientPrinterPort)\n"
    "  --set Section.Key=V    override one setting, e.g. --set ClientPrinterPort.WindowSize=4096\n"
    "  --direct               device mode (DirectPortAccess): write ports as device files\n"
    "  --library PATH         the driver library (default: $PRNFWD_LIBRARY, else\n"
    "                         ../lib/libprnfwd.so next to the tool)\n";

// Parses a whole decimal or 0x-hex number within 0..max.
bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out);

std::string Lower(std::string s);
bool EqualsNoCase(const std::string& a, const std::string& b);

}  // namespace prnfwd::host
