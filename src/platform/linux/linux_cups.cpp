// Port lists from device URIs, queue-name checks and the connection table
// (see linux_cups.h).
#include "linux/linux_cups.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace winapi::internal {

namespace {

char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// A text shorter than the prefix fails at its own NUL, which matches no prefix character, so
// nothing past its end is read.
bool StartsWithNoCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix)
    if (LowerAscii(*text) != LowerAscii(*prefix)) return false;
  return true;
}

// Appends `text` (up to `length` bytes) at out[*at], keeping within size - 1;
// *at counts every byte, written or not.
void Append(char* out, std::size_t size, std::size_t* at, const char* text, std::size_t length) {
  // The test adds to *at instead of subtracting from size, because size - 1 would wrap around for
  // a size of 0 and let bytes through.
  for (std::size_t i = 0; i < length; ++i, ++*at)
    if (*at + 1 < size) out[*at] = text[i];
}

// The device number of `uri` when it is `prefix` followed by decimal digits
// and then its end or a '?'. The number is kept small enough that its
// successor cannot overflow.
bool DeviceNumber(const char* uri, const char* prefix, uint32_t* number) {
  const std::size_t prefixLength = std::strlen(prefix);
  if (std::strncmp(uri, prefix, prefixLength) != 0) return false;
  const char* p = uri + prefixLength;
  if (*p < '0' || *p > '9') return false;
  uint32_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    // Checked after each digit, so the value never gets beyond 99999 and a long run of digits
    // cannot wrap around into a valid number.
    if (value > 9999) return false;
  }
  if (*p != '\0' && *p != '?') return false;
  *number = value;
  return true;
}

struct PortKind {
  const char* uriPrefix;
  const char* portPrefix;
};

constexpr PortKind kPortKinds[] = {
    {"parallel:/dev/lp", "LPT"},
    {"serial:/dev/ttyS", "COM"},
};

// The device name without blanks around it and without one trailing colon.
void DeviceKey(const char* name, std::size_t length, const char** start, std::size_t* keyLength) {
  while (length > 0 && (*name == ' ' || *name == '\t')) ++name, --length;
  while (length > 0 && (name[length - 1] == ' ' || name[length - 1] == '\t')) --length;
  // Goes after the blanks, so " LPT1: " gives "LPT1"; a second colon would stay part of the key.
  if (length > 0 && name[length - 1] == ':') --length;
  *start = name;
  *keyLength = length;
}

// Takes lengths because a key from DeviceKey points into a longer string and has no NUL at its
// end.
bool SameDevice(const char* a, std::size_t aLength, const char* b, std::size_t bLength) {
  if (aLength != bLength) return false;
  for (std::size_t i = 0; i < aLength; ++i)
    if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
  return true;
}

// Cuts the tail in place and returns a pointer into the same buffer, so the result lives only as
// long as that buffer.
char* Trim(char* text) {
  while (*text == ' ' || *text == '\t') ++text;
  std::size_t length = std::strlen(text);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r' ||
                        text[length - 1] == '\n'))
    text[--length] = '\0';
  return text;
}

}  // namespace

std::size_t CupsPortList(const char* deviceUri, const char* queue, char* out, std::size_t size) {
  std::size_t at = 0;
  if (deviceUri != nullptr) {
    for (const PortKind& kind : kPortKinds) {
      uint32_t number;
      if (!DeviceNumber(deviceUri, kind.uriPrefix, &number)) continue;
      char port[16];
      // Device numbers start at 0 and ports at 1: "serial:/dev/ttyS2?baud=9600" gives "COM3:". The
      // longest result, "COM10000:", fits the buffer.
      const int length = std::snprintf(port, sizeof port, "%s%u:", kind.portPrefix, number + 1);
      Append(out, size, &at, port, static_cast<std::size_t>(length));
      if (size > 0) out[at < size ? at : size - 1] = '\0';
      return at;
    }
  }
  Append(out, size, &at, "CUPS:", 5);
  for (const char* p = queue != nullptr ? queue : ""; *p != '\0'; ++p) {
    const char c = *p == ',' ? '_' : *p;
    Append(out, size, &at, &c, 1);
  }
  // The count may have run past the buffer. With size 8 and queue "office", at is 11, out holds
  // "CUPS:of" and the NUL goes to out[7].
  if (size > 0) out[at < size ? at : size - 1] = '\0';
  return at;
}

bool IsCupsQueueName(const char* name) {
  if (name == nullptr || name[0] == '\0' || name[0] == '@') return false;
  std::size_t length = 0;
  for (const char* p = name; *p != '\0'; ++p, ++length) {
    // As a signed char, a byte above 0x7F would be negative and fail the blank test below;
    // unsigned, UTF-8 names pass.
    const auto c = static_cast<unsigned char>(*p);
    if (length >= kCupsMaxQueueName) return false;
    if (c <= ' ' || c == 0x7F || c == '/' || c == '\\' || c == '?' || c == '\'' || c == '"' || c == '#')
      return false;
  }
  return true;
}

bool IsIppUri(const char* name) {
  return name != nullptr && (StartsWithNoCase(name, "ipp://") || StartsWithNoCase(name, "ipps://"));
}

ConnectionLookup FindConnection(const char* path, const char* localName, char* remote) {
  // Cleared first, so every result other than kFound leaves an empty string.
  remote[0] = '\0';
  if (path == nullptr || path[0] == '\0') return ConnectionLookup::kNoTable;
  std::FILE* file = std::fopen(path, "re");
  if (file == nullptr) return ConnectionLookup::kNoTable;

  const char* wanted;
  std::size_t wantedLength;
  DeviceKey(localName, std::strlen(localName), &wanted, &wantedLength);

  ConnectionLookup result = ConnectionLookup::kNoEntry;
  bool inSection = false;
  char line[4096];
  while (result == ConnectionLookup::kNoEntry && std::fgets(line, sizeof line, file) != nullptr) {
    const std::size_t read = std::strlen(line);
    // A last line without a newline has reached the end of the file and is still parsed. Otherwise
    // the rest must be consumed, or the next fgets would take it for a new entry.
    if (read > 0 && line[read - 1] != '\n' && !std::feof(file)) {
      // Longer than any entry can usefully be: skip the rest of it.
      int c;
      do {
        c = std::fgetc(file);
      } while (c != '\n' && c != EOF);
      continue;
    }
    char* text = Trim(line);
    if (*text == '\0' || *text == ';' || *text == '#') continue;
    if (*text == '[') {
      char* end = std::strchr(text, ']');
      if (end == nullptr) continue;
      *end = '\0';
      const char* section = Trim(text + 1);
      // The length check turns the prefix test into a whole-word match. Any other section heading
      // ends the entries, and a repeated [connections] resumes them.
      inSection = std::strlen(section) == 11 && StartsWithNoCase(section, "connections");
      continue;
    }
    if (!inSection) continue;
    char* equals = std::strchr(text, '=');
    if (equals == nullptr) continue;
    *equals = '\0';
    const char* key;
    std::size_t keyLength;
    DeviceKey(text, std::strlen(text), &key, &keyLength);
    // An empty key is skipped, so a blank localName matches no line.
    if (keyLength == 0 || !SameDevice(key, keyLength, wanted, wantedLength)) continue;
    const char* value = Trim(equals + 1);
    const std::size_t valueLength = std::strlen(value);
    // The first entry of a name counts, even when it cannot be used.
    if (valueLength == 0 || valueLength > kMaxRemoteName) break;
    std::memcpy(remote, value, valueLength + 1);
    result = ConnectionLookup::kFound;
  }
  std::fclose(file);
  return result;
}

}  // namespace winapi::internal
