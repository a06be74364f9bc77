/*
 * Looks up mapped ports and settings in the header's constant tables and turns option text into
 * checked values. The commands' argument loops enter at TakeEngineOption; for --set it passes the
 * text to ParseSetOption, which finds the table row with FindSetting and has CheckSettingValue
 * judge the value by that row's kind. Lookups return pointers into the tables, so callers can
 * compare them by address and must not free them.
 */
#include "cli.h"

#include <cctype>
#include <cstring>

namespace prnfwd::host {

std::string Lower(std::string s) {
  // tolower is undefined for negative arguments, and a plain char above 0x7F may be negative,
  // hence the cast through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EqualsNoCase(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

const MappedPort* FindPort(const std::string& name) {
  std::string n = name;
  // Just one colon is dropped: "lpt1:" finds LPT1, "LPT1::" finds nothing.
  if (!n.empty() && n.back() == ':') n.pop_back();
  for (const MappedPort& port : kPorts) {
    if (EqualsNoCase(n, port.name)) return &port;
  }
  return nullptr;
}

const MappedPort* FindPortByChannel(const std::string& channelName) {
  for (const MappedPort& port : kPorts) {
    if (EqualsNoCase(channelName, port.channelName)) return &port;
  }
  return nullptr;
}

const SettingInfo* FindSetting(const std::string& section, const std::string& key) {
  for (const SettingInfo& setting : kSettings) {
    if (EqualsNoCase(section, setting.section) && EqualsNoCase(key, setting.key)) return &setting;
  }
  return nullptr;
}

bool ParseNumber(const std::string& text, uint64_t max, uint64_t* out) {
  if (text.empty()) return false;
  std::size_t i = 0;
  int base = 10;
  // A bare "0x" is too short for this branch, so it is read as decimal and refused at the 'x'.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    i = 2;
  }
  uint64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else {
      return false;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    // Checking after each digit keeps value within max before the next multiplication, so long
    // input cannot wrap as long as max * 16 + 15 fits into 64 bits. *out is written only on
    // success.
    if (value > max) return false;
  }
  *out = value;
  return true;
}

bool CheckSettingValue(const SettingInfo& setting, const std::string& value, std::string* error) {
  const std::string name = std::string(setting.section) + "." + setting.key;
  switch (setting.kind) {
    case SettingInfo::kBool: {
      const std::string v = Lower(value);
      if (v == "0" || v == "1" || v == "true" || v == "false" || v == "yes" || v == "no" || v == "on" ||
          v == "off")
        return true;
      *error = name + " takes 0 or 1 (or true/false), not \"" + value + "\"";
      return false;
    }
    case SettingInfo::kInt: {
      uint64_t n = 0;
      if (!ParseNumber(value, 0x7FFFFFFF, &n)) {
        *error = name + " takes a number, not \"" + value + "\"";
        return false;
      }
      // The driver keeps the window as a 16-bit value; anything else would
      // silently become another window (65536 would be none at all).
      if (EqualsNoCase(setting.key, "WindowSize") && (n < 1 || n > 0xFFFF)) {
        *error = name + " must be 1 to 65535, not " + value;
        return false;
      }
      return true;
    }
    case SettingInfo::kString:
      if (value.size() > kMaxPrinterName) {
        *error = name + " is longer than " + std::to_string(kMaxPrinterName) + " characters";
        return false;
      }
      return true;
  }
  return true;
}

bool ParseSetOption(const std::string& text, SettingOverride* out, std::string* error) {
  const std::size_t eq = text.find('=');
  const std::size_t dot = text.find('.');
  // Both searches take the first match, so the value may itself hold '.' or '=':
  // "ClientPrinterPort.WindowsPrinter=a.b=c" gives the value "a.b=c". An empty section or key is
  // refused here; an empty value is left to CheckSettingValue, which accepts it for string
  // settings only.
  if (eq == std::string::npos || dot == std::string::npos || dot > eq || dot == 0 || dot + 1 == eq) {
    *error = "--set takes Section.Key=Value, not \"" + text + "\"";
    return false;
  }
  const std::string section = text.substr(0, dot);
  const std::string key = text.substr(dot + 1, eq - dot - 1);
  const SettingInfo* setting = FindSetting(section, key);
  if (setting == nullptr) {
    std::string known;
    for (const SettingInfo& s : kSettings) known += std::string(known.empty() ? "" : ", ") + s.section + "." + s.key;
    *error = "unknown setting " + section + "." + key + " (known: " + known + ")";
    return false;
  }
  const std::string value = text.substr(eq + 1);
  // The override then takes section and key from the table row, so they have the table's spelling
  // whatever case was typed.
  if (!CheckSettingValue(*setting, value, error)) return false;
  *out = {setting->section, setting->key, value};
  return true;
}

int TakeEngineOption(int argc, char** argv, int* i, EngineOptions* options, std::string* error) {
  // Copied before *i moves, so the message below still names the option and not its value.
  const std::string arg = argv[*i];
  auto value = [&](std::string* into) {
    // The next argument is taken as the value even if it starts with '-'. *i is left on it, and
    // the caller's own loop increment steps past it.
    if (*i + 1 >= argc) {
      *error = arg + " needs a value";
      return false;
    }
    *into = argv[++*i];
    return true;
  };
  if (arg == "--config") {
    std::string path;
    if (!value(&path)) return -1;
    options->configFiles.push_back(path);
    return 1;
  }
  if (arg == "--set") {
    std::string text;
    if (!value(&text)) return -1;
    SettingOverride o;
    if (!ParseSetOption(text, &o, error)) return -1;
    options->overrides.push_back(o);
    return 1;
  }
  if (arg == "--direct") {
    options->direct = true;
    return 1;
  }
  if (arg == "--library") {
    if (!value(&options->library)) return -1;
    return 1;
  }
  // Neither *i nor *options has changed here, so the caller can try its own options on the same
  // argument.
  return 0;
}

}  // namespace prnfwd::host
