// The text side of the trace output (see linux_trace.h): the PRNFWD_TRACE
// settings and the text of one trace line. Nothing here allocates or calls the
// system, and no value or message format is ever handed to the printf family.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "linux/linux_trace.h"

namespace winapi::internal {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kTruncated[] = "...";
// Size of every numeric value: 32-bit integers are the only numbers the formatter decodes, and the
// packed split advances by this much for each one.
constexpr std::size_t kNumberBytes = 4;

// Appends to a fixed buffer. Room for "...\n" is kept back, so a line that
// does not fit can always be closed properly.
class LineWriter {
 public:
  // The subtraction is unsigned, so `capacity` must be at least 4; FormatTraceLine refuses less
  // than 8 before constructing a writer. A capacity of 4096 gives a limit of 4092, and a capacity
  // of 8 gives 4.
  LineWriter(char* out, std::size_t capacity)
      : out_(out), limit_((capacity < kTraceLineMax ? capacity : kTraceLineMax) - (sizeof(kTruncated) - 1) - 1) {}

  void Char(char c) {
    if (full_) return;
    // The line counts as truncated only when a character arrives beyond the limit, so text of
    // exactly `limit_` characters ends without "...". Once `full_` is set, later appends do
    // nothing.
    if (length_ == limit_) {
      full_ = true;
      return;
    }
    out_[length_++] = c;
  }
  void Text(const char* s) {
    for (; *s != '\0' && !full_; ++s) Char(*s);
  }
  // Digits come out lowest first, are padded with zeros and then written in reverse: 7 with
  // `minDigits` 2 is stored as '7', '0' and written as "07". Twenty digits hold the largest 64-bit
  // value.
  void Decimal(uint64_t v, unsigned minDigits = 1) {
    char digits[20];
    unsigned n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v != 0);
    for (; n < minDigits && n < sizeof digits; ++n) digits[n] = '0';
    while (n > 0) Char(digits[--n]);
  }
  void Signed(int32_t v) {
    if (v < 0) {
      Char('-');
      // Widened to 64 bits before negating, because the negative of -2147483648 does not fit in 32
      // bits.
      Decimal(static_cast<uint64_t>(-static_cast<int64_t>(v)));
    } else {
      Decimal(static_cast<uint64_t>(v));
    }
  }
  // Built in reverse like Decimal; 16 digits cover 64 bits. 0x1F with `minDigits` 4 gives "001f".
  void Hex(uint64_t v, unsigned minDigits, bool upper) {
    char digits[16];
    unsigned n = 0;
    do {
      const char d = kHexDigits[v & 0xF];
      digits[n++] = upper && d >= 'a' ? static_cast<char>(d - 'a' + 'A') : d;
      v >>= 4;
    } while (v != 0);
    for (; n < minDigits && n < sizeof digits; ++n) digits[n] = '0';
    while (n > 0) Char(digits[--n]);
  }
  void HexByte(uint8_t b) {
    Char(kHexDigits[b >> 4]);
    Char(kHexDigits[b & 0xF]);
  }
  // Text from an event value: printable bytes as they are, control bytes as
  // \xNN so that the line stays one line.
  void EscapedText(const uint8_t* p, std::size_t n) {
    for (std::size_t i = 0; i < n && !full_; ++i) {
      const uint8_t c = p[i];
      // Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable. A newline becomes \x0a.
      if (c < 0x20 || c == 0x7F) {
        Char('\\');
        Char('x');
        HexByte(c);
      } else {
        Char(static_cast<char>(c));
      }
    }
  }
  void HexBytes(const uint8_t* p, std::size_t n) {
    Text("<hex ");
    // Stopping at `full_` keeps a very long value from being walked to its end after the line has
    // filled up.
    for (std::size_t i = 0; i < n && !full_; ++i) HexByte(p[i]);
    Char('>');
  }

  // Call once, last. The appends stop at `limit_`, so the four bytes kept back always have room
  // for the dots and the newline. The result has no terminating NUL; the returned length is its
  // only end mark.
  std::size_t Finish() {
    if (full_) {
      std::memcpy(out_ + length_, kTruncated, sizeof(kTruncated) - 1);
      length_ += sizeof(kTruncated) - 1;
    }
    out_[length_++] = '\n';
    return length_;
  }

 private:
  char* out_;
  std::size_t limit_;
  std::size_t length_ = 0;
  bool full_ = false;
};

uint32_t LoadNumber(const uint8_t* p) {
  // The values are the driver's own variables, in the machine's byte order.
  uint32_t v;
  // Copied rather than read through a pointer, since the address may be unaligned: in a packed
  // buffer a number after the string "ab" starts at offset 3. The caller makes sure that 4 bytes
  // are there.
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The position of the value's first NUL, or its length when it has none.
std::size_t TextLength(const TraceLineValue& v) {
  const void* nul = std::memchr(v.data, 0, v.length);
  return nul == nullptr ? v.length : static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - v.data);
}

// A value shown without a format to guide it.
void WriteGeneric(LineWriter& w, const TraceLineValue& v) {
  // Null and empty are handled first: TextLength needs a real pointer, and `v.length - 1` below
  // would wrap around for a length of 0.
  if (v.data == nullptr) {
    w.Text("<null>");
    return;
  }
  if (v.length == 0) {
    w.Text("<empty>");
    return;
  }
  // A string is printable text whose only NUL is its last byte.
  if (TextLength(v) == v.length - 1) {
    bool printable = true;
    for (std::size_t i = 0; i + 1 < v.length && printable; ++i) printable = v.data[i] >= 0x20 && v.data[i] != 0x7F;
    if (printable) {
      w.Char('"');
      w.EscapedText(v.data, v.length - 1);
      w.Char('"');
      return;
    }
  }
  if (v.length == kNumberBytes) {
    w.Decimal(LoadNumber(v.data));
    return;
  }
  w.HexBytes(v.data, v.length);
}

enum class Conversion { kNone, kPercent, kString, kUnsigned, kSigned, kHex, kHexUpper };

// The conversion starting at format[0] == '%', or kNone when it is not one of
// ours (it is then copied as text).
Conversion ConversionAt(const char* format) {
  // A '%' at the end of the format sees the terminating NUL here and gives kNone. Flags, widths
  // and length modifiers are not recognised, so "%02x" or "%lu" is kNone too and uses up no value.
  switch (format[1]) {
    case '%': return Conversion::kPercent;
    case 's': return Conversion::kString;
    case 'u': return Conversion::kUnsigned;
    case 'd': return Conversion::kSigned;
    case 'x': return Conversion::kHex;
    case 'X': return Conversion::kHexUpper;
    default: return Conversion::kNone;
  }
}

bool TakesValue(Conversion c) { return c != Conversion::kNone && c != Conversion::kPercent; }

// Must walk the format exactly as SplitPacked and WriteFormatted do, or the count would not match
// the values they take.
std::size_t CountConversions(const char* format) {
  std::size_t n = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') continue;
    const Conversion c = ConversionAt(f);
    if (TakesValue(c)) ++n;
    // Skips the conversion's letter, so "%%s" is a percent sign followed by a plain 's' and not a
    // string conversion.
    if (c != Conversion::kNone) ++f;
  }
  return n;
}

// Splits one packed buffer into the values the format asks for. False when the
// buffer does not split exactly.
bool SplitPacked(const char* format, const TraceLineValue& packed, TraceLineValue* out, std::size_t count) {
  if (packed.data == nullptr) return false;
  std::size_t offset = 0;
  std::size_t n = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') continue;
    const Conversion c = ConversionAt(f);
    if (c != Conversion::kNone) ++f;
    if (!TakesValue(c)) continue;
    if (n == count) return false;
    // `offset` never passes `packed.length`, because each length taken is checked against what is
    // left; the subtraction cannot wrap.
    const std::size_t left = packed.length - offset;
    std::size_t length;
    if (c == Conversion::kString) {
      const void* nul = std::memchr(packed.data + offset, 0, left);
      if (nul == nullptr) return false;
      length = static_cast<std::size_t>(static_cast<const uint8_t*>(nul) - (packed.data + offset)) + 1;
    } else {
      if (left < kNumberBytes) return false;
      length = kNumberBytes;
    }
    out[n++] = {packed.data + offset, length};
    offset += length;
  }
  // Leftover bytes mean the buffer does not have the format's layout, so the whole split is
  // rejected rather than showing values that may be misplaced.
  return n == count && offset == packed.length;
}

void WriteConverted(LineWriter& w, Conversion c, const TraceLineValue& v) {
  if (v.data == nullptr) {
    w.Text("<null>");
    return;
  }
  if (c == Conversion::kString) {
    w.EscapedText(v.data, TextLength(v));
    return;
  }
  // LoadNumber always reads 4 bytes, so a value of any other length, such as 8 bytes under %u,
  // must leave here.
  if (v.length != kNumberBytes) {
    WriteGeneric(w, v);
    return;
  }
  const uint32_t number = LoadNumber(v.data);
  switch (c) {
    case Conversion::kUnsigned: w.Decimal(number); break;
    case Conversion::kSigned: w.Signed(static_cast<int32_t>(number)); break;
    case Conversion::kHex: w.Hex(number, 1, false); break;
    case Conversion::kHexUpper: w.Hex(number, 1, true); break;
    default: break;
  }
}

void WriteFormatted(LineWriter& w, const char* format, const TraceLineValue* values, std::size_t count) {
  std::size_t next = 0;
  for (const char* f = format; *f != '\0'; ++f) {
    if (*f != '%') {
      w.Char(*f);
      continue;
    }
    const Conversion c = ConversionAt(f);
    if (c == Conversion::kNone) {
      // Only the '%' is written; the loop then copies the following characters as ordinary text,
      // so "%5d" appears unchanged. `f` stays put, which also keeps a trailing '%' from carrying
      // it past the NUL.
      w.Char('%');
      continue;
    }
    ++f;
    if (c == Conversion::kPercent) {
      w.Char('%');
    } else if (next < count) {
      // Values are used strictly in order, and %% takes none. With the values 3 and 4, "%u%% of
      // %u" gives "3% of 4".
      WriteConverted(w, c, values[next++]);
    } else {
      w.Text("<missing>");
    }
  }
  if (next < count) {
    w.Text(" [extra");
    for (; next < count; ++next) {
      w.Char(' ');
      WriteGeneric(w, values[next]);
    }
    w.Char(']');
  }
}

void WriteGuid(LineWriter& w, const GUID& g) {
  w.Char('{');
  w.Hex(g.Data1, 8, false);
  w.Char('-');
  w.Hex(g.Data2, 4, false);
  w.Char('-');
  w.Hex(g.Data3, 4, false);
  w.Char('-');
  w.HexByte(g.Data4[0]);
  w.HexByte(g.Data4[1]);
  w.Char('-');
  for (int i = 2; i < 8; ++i) w.HexByte(g.Data4[i]);
  w.Char('}');
}

// Reads a number in decimal or, after "0x", in hex. False for anything else
// or a value above `max`.
bool ParseNumber(const char* p, std::size_t n, uint64_t max, uint64_t& out) {
  unsigned base = 10;
  if (n > 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
    n -= 2;
  }
  if (n == 0) return false;
  uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned d;
    const char c = p[i];
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return false;
    }
    // Checks v * base + d <= max without overflowing. With a max of 255, "255" passes its last
    // digit since 25 <= (255 - 5) / 10 = 25, while "256" fails since 25 > (255 - 6) / 10 = 24.
    // `max` must be at least 15 so that max - d cannot wrap.
    if (v > (max - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

bool KeyIs(const char* key, std::size_t n, const char* name) {
  // `key` is a slice of the setting with no NUL of its own, so the lengths are compared first. The
  // match is exact: case and spaces count.
  return std::strlen(name) == n && std::memcmp(key, name, n) == 0;
}

}  // namespace

void ParseTraceSettings(const char* text, TraceSettings& out) {
  // Starts from the defaults, and items are applied left to right. A repeated key overrides the
  // earlier one, and a bad repeat leaves the earlier value in place.
  out = TraceSettings{};
  if (text == nullptr) return;
  const char* p = text;
  while (*p != '\0') {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    // The search stays inside this item, so "flags,level=3" does not lend its '=' to `flags`. The
    // first '=' splits, so a path may contain '=' but not a comma.
    const char* eq = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(end - p)));
    // Empty items, as in "flags=1,,level=2" or after a final comma, are skipped without a warning
    // flag.
    if (end != p) {
      const std::size_t keyLength = static_cast<std::size_t>((eq == nullptr ? end : eq) - p);
      const char* value = eq == nullptr ? end : eq + 1;
      const std::size_t valueLength = static_cast<std::size_t>(end - value);
      uint64_t number = 0;
      if (KeyIs(p, keyLength, "flags")) {
        if (eq != nullptr && ParseNumber(value, valueLength, 0xFFFFFFFFu, number))
          out.flags = static_cast<ULONG>(number);
        else
          out.badValue = true;
      } else if (KeyIs(p, keyLength, "level")) {
        if (eq != nullptr && ParseNumber(value, valueLength, 0xFFu, number))
          out.level = static_cast<UCHAR>(number);
        else
          out.badValue = true;
      } else if (KeyIs(p, keyLength, "file")) {
        // The longest path accepted is one byte shorter than the array, leaving room for the NUL.
        if (eq == nullptr || valueLength == 0 || valueLength >= sizeof out.file) {
          out.badValue = true;
        } else if (valueLength == 1 && value[0] == '-') {
          // Clears a path set by an earlier `file` item, since an empty `file` means stderr.
          out.file[0] = '\0';
        } else {
          std::memcpy(out.file, value, valueLength);
          out.file[valueLength] = '\0';
        }
      } else {
        out.unknownKey = true;
      }
    }
    p = *end == ',' ? end + 1 : end;
  }
}

std::size_t FormatTraceLine(const TraceLine& line, char* out, std::size_t capacity) {
  if (out == nullptr || capacity < 8) return 0;
  LineWriter w(out, capacity);
  // A negative year is shown as 0000; cast directly to unsigned it would become a huge number.
  w.Decimal(static_cast<uint64_t>(line.year < 0 ? 0 : line.year), 4);
  w.Char('-');
  w.Decimal(static_cast<uint64_t>(line.month), 2);
  w.Char('-');
  w.Decimal(static_cast<uint64_t>(line.day), 2);
  w.Char(' ');
  w.Decimal(static_cast<uint64_t>(line.hour), 2);
  w.Char(':');
  w.Decimal(static_cast<uint64_t>(line.minute), 2);
  w.Char(':');
  w.Decimal(static_cast<uint64_t>(line.second), 2);
  w.Char('.');
  // The remainder keeps the fraction at six digits: 1234 is written as "001234".
  w.Decimal(line.microseconds % 1000000u, 6);
  w.Char(' ');
  if (line.group != nullptr) {
    w.Text(line.group);
  } else {
    WriteGuid(w, line.guid);
  }
  w.Char(' ');
  if (line.hasNumber) {
    w.Decimal(line.number);
  } else {
    w.Char('-');
  }

  // Leaves before the separating space, so a line with nothing after the number has no trailing
  // blank.
  if (line.valueCount == 0 && line.format == nullptr) return w.Finish();
  w.Char(' ');
  if (line.format == nullptr) {
    for (std::size_t i = 0; i < line.valueCount; ++i) {
      if (i != 0) w.Char(' ');
      WriteGeneric(w, line.values[i]);
    }
    return w.Finish();
  }

  const std::size_t wanted = CountConversions(line.format);
  if (line.valueCount == 1 && wanted > 8) {
    TraceLineValue split[kTraceMaxSplitValues];
    // The size check must come first, because SplitPacked fills up to `wanted` entries of the
    // fixed array. The split values point into the event's data, which has to stay valid until the
    // line is written.
    if (wanted <= kTraceMaxSplitValues && SplitPacked(line.format, line.values[0], split, wanted)) {
      WriteFormatted(w, line.format, split, wanted);
    } else if (line.values[0].data == nullptr) {
      w.Text("packed <null>");
    } else {
      w.Text("packed ");
      w.HexBytes(line.values[0].data, line.values[0].length);
    }
    return w.Finish();
  }
  // Also takes a single value under 8 or fewer conversions, which is not split: it fills the first
  // conversion and the others show as <missing>.
  WriteFormatted(w, line.format, line.values, line.valueCount);
  return w.Finish();
}

}  // namespace winapi::internal
