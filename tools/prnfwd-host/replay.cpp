// The replay player. A script is read and checked whole before anything runs;
// then each line runs in order against a fresh copy of the driver. Every packet
// and credit the driver hands to the engine joins an unread list, oldest first,
// and the `expect` lines take them off it. The first expectation that does not
// hold stops the run with a diff; so does anything still unread at the end.
#include "replay.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

#include "abi/engine_abi.h"
#include "cli.h"
#include "hostengine.h"
#include "protocol/wire.h"
#include "session.h"

namespace prnfwd::host {

namespace {

// Real bytes are kept as 0 to 255 in the same vector<int>, so -1 cannot be mistaken for one.
constexpr int kAnyByte = -1;

// Reads the words from index `from` to the end, appending to *out. One word may carry several
// bytes: "4037" and "0x4037" both give 40 37. With no words left it succeeds and adds nothing,
// which is how a script names an empty packet or an empty device file. On failure *out may already
// hold the bytes before the bad word.
bool ParseHexBytes(const std::vector<std::string>& words, std::size_t from, bool wildcards, std::vector<int>* out,
                   std::string* error) {
  for (std::size_t i = from; i < words.size(); ++i) {
    std::string w = words[i];
    // The prefix goes only when something follows it; a bare "0x" stays and then fails the digit
    // check on its x.
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
    if (wildcards && w == "??") {
      out->push_back(kAnyByte);
      continue;
    }
    if (w.empty() || w.size() % 2 != 0) {
      *error = "\"" + words[i] + "\" is not a run of hex bytes";
      return false;
    }
    for (std::size_t k = 0; k < w.size(); k += 2) {
      // Both characters are checked first because strtoul reports no error: it would stop quietly
      // at a bad digit. The casts keep isxdigit defined for characters above 127.
      if (!std::isxdigit(static_cast<unsigned char>(w[k])) || !std::isxdigit(static_cast<unsigned char>(w[k + 1]))) {
        *error = "\"" + words[i] + "\" is not a run of hex bytes";
        return false;
      }
      out->push_back(static_cast<int>(std::strtoul(w.substr(k, 2).c_str(), nullptr, 16)));
    }
  }
  return true;
}

// True when `w` has the form of a channel named by its number: "ch" (any
// case) and the number after it.
bool IsNumberedChannel(const std::string& w) {
  return w.size() > 2 && (w[0] == 'c' || w[0] == 'C') && (w[1] == 'h' || w[1] == 'H');
}

// A channel as a script names it: LPT1, QRXLPT1 or ch7.
bool ValidChannelWord(const std::string& w) {
  uint64_t n = 0;
  // A word starting with "ch" is judged as a number only and gets no second try as a name.
  // ChannelOf decides the same way, so whatever passes here can be resolved there.
  if (IsNumberedChannel(w)) return ParseNumber(w.substr(2), 0xFFFF, &n);
  return FindPort(w) != nullptr || FindPortByChannel(w) != nullptr;
}

// Matches without regard to case, the engine's own call names first and the short aliases after
// them. *out is written only when the result is true.
bool FindCall(const std::string& name, hostengine::Call* out) {
  static const struct {
    const char* alias;
    hostengine::Call call;
  } kAliases[] = {
      {"Credit", hostengine::Call::kSetCredit},           {"WriteHook", hostengine::Call::kSetWriteHook},
      {"ChannelNumber", hostengine::Call::kQueryChannelNumber}, {"Session", hostengine::Call::kQuerySession},
  };
  // Walks the enum by value, so it needs the calls numbered from 0 up to kCount without gaps.
  for (int i = 0; i < static_cast<int>(hostengine::Call::kCount); ++i) {
    const auto call = static_cast<hostengine::Call>(i);
    if (EqualsNoCase(name, hostengine::CallName(call))) {
      *out = call;
      return true;
    }
  }
  for (const auto& a : kAliases) {
    if (EqualsNoCase(name, a.alias)) {
      *out = a.call;
      return true;
    }
  }
  return false;
}

// Checks one line's form; the player relies on it.
bool CheckStep(const std::vector<std::string>& w, std::string* error) {
  // ParseReplayScript drops lines without words, so w[0] exists. Step indexes words and uses
  // lookups without checking them again; a form let through here must therefore be one Step can
  // run.
  const std::string& c = w[0];
  // Shared with the `number` helper below: after a successful call it holds the value just parsed,
  // for checks such as the zero test of `poll`.
  uint64_t n = 0;
  // Counts the arguments without the command word: "channel LPT1 7" has three words and two
  // arguments. The other helpers index `w` directly, so a size check has to come before them in
  // each && chain.
  auto arity = [&](std::size_t least, std::size_t most) {
    if (w.size() - 1 < least || w.size() - 1 > most) {
      *error = c + " takes " +
               (least == most ? std::to_string(least) : std::to_string(least) + " to " + std::to_string(most)) +
               " argument(s)";
      return false;
    }
    return true;
  };
  auto channel = [&](std::size_t i) {
    if (!ValidChannelWord(w[i])) {
      *error = "\"" + w[i] + "\" is no channel (LPT1, QRXLPT1 or ch7)";
      return false;
    }
    return true;
  };
  auto number = [&](std::size_t i, uint64_t max) {
    if (!ParseNumber(w[i], max, &n)) {
      *error = "\"" + w[i] + "\" is not a number up to " + std::to_string(max);
      return false;
    }
    return true;
  };
  if (c == "set") {
    // Refusing a dot at either end leaves neither section nor key empty, since Step splits at the
    // first dot. No value is asked for: "set A.B" alone sets an empty one.
    if (w.size() < 2 || w[1].find('.') == std::string::npos || w[1].front() == '.' || w[1].back() == '.') {
      *error = "set takes Section.Key and a value";
      return false;
    }
    return true;
  }
  if (c == "ini") return arity(1, 1);
  if (c == "direct") return arity(1, 1) && number(1, 0xFFFFFFFF);
  if (c == "device") {
    if (!arity(2, 3)) return false;
    // Only a port name will do here, not a channel name or number, because the port's name becomes
    // part of an environment variable.
    if (FindPort(w[1]) == nullptr) {
      *error = "\"" + w[1] + "\" is no port (LPT1, LPT2, COM1, COM2)";
      return false;
    }
    if (w.size() == 4 && w[3] != "missing") {
      *error = "device takes PORT FILE [missing]";
      return false;
    }
    return true;
  }
  if (c == "channel") {
    if (!arity(2, 2) || !number(2, 0xFFFF)) return false;
    // Either name of the mapped port is accepted, but not the chN form: the line assigns a number,
    // so it needs a name to assign it to.
    if (FindPortByChannel(w[1]) == nullptr && FindPort(w[1]) == nullptr) {
      *error = "\"" + w[1] + "\" is no channel name";
      return false;
    }
    return true;
  }
  // The expected result may be left out; Step then expects 0.
  if (c == "open" || c == "close") return arity(0, 1) && (w.size() == 1 || number(1, 0xFFFFFFFF));
  if (c == "send") {
    if (w.size() < 2 || !channel(1)) return false;
    std::vector<int> bytes;
    if (!ParseHexBytes(w, 2, false, &bytes, error)) return false;
    if (bytes.size() > 0xFFFF) {
      *error = "a packet holds at most 65535 bytes";
      return false;
    }
    return true;
  }
  // The count leaves room for the header, so header and data together stay within the 65535 bytes
  // that `send` allows.
  if (c == "write") return arity(2, 3) && channel(1) && number(2, 0xFFFF - wire::kLongWriteHeader) && (w.size() == 3 || number(3, 0xFF));
  if (c == "poll") {
    if (!arity(0, 1)) return false;
    // "x9" is an x and the number 9. A lone "x" fails the length test, "x0" the zero test; the
    // latter comes last because `n` is filled by ParseNumber just before it. Step can thus count
    // on at least one poll.
    if (w.size() == 2 && (w[1].size() < 2 || w[1][0] != 'x' || !ParseNumber(w[1].substr(1), 1000000, &n) || n == 0)) {
      *error = "poll takes a repeat count like x9";
      return false;
    }
    return true;
  }
  if (c == "flush") return arity(1, 1) && channel(1);
  if (c == "drop") return arity(0, 0);
  if (c == "refuse") {
    // `clear` counts as the special form only when it is the sole argument; otherwise the word is
    // looked up as a call name.
    if (w.size() == 2 && w[1] == "clear") return true;
    hostengine::Call call;
    if (w.size() < 3 || !FindCall(w[1], &call)) {
      *error = "refuse takes CALL RESULT [TIMES | from N], or clear; CALL is one of ReserveSendSpace, "
               "AppendChannelHeader, AppendSendData, CommitSend, Set88 (Credit), Set10, Query33, Query86, ...";
      return false;
    }
    if (!number(2, 0xFFFFFFFF)) return false;
    // The word count picks the form: three words mean one refusal, four add TIMES, five need the
    // word `from`. Step tells the forms apart by the same counts.
    if (w.size() == 3) return true;
    if (w.size() == 4) return number(3, 1000000);
    if (w.size() == 5 && w[3] == "from") return number(4, 1000000) && n > 0;
    *error = "refuse takes CALL RESULT [TIMES | from N]";
    return false;
  }
  if (c == "expect") {
    if (w.size() < 2) {
      *error = "expect what? (packet, credit, credits, nothing, result, poll, device, device-size)";
      return false;
    }
    const std::string& what = w[1];
    std::vector<int> bytes;
    if (what == "packet") return w.size() >= 3 && channel(2) && ParseHexBytes(w, 3, true, &bytes, error);
    if (what == "credit" || what == "credits") {
      if (w.size() != 4) {
        *error = "expect " + what + " takes CHANNEL COUNT";
        return false;
      }
      // A single credit is compared with one 16-bit count, while `credits` names a sum and so gets
      // the wider range.
      return channel(2) && number(3, what == "credit" ? 0xFFFF : 0xFFFFFFFF);
    }
    if (what == "nothing") {
      if (w.size() != 2) {
        *error = "expect nothing takes no argument";
        return false;
      }
      return true;
    }
    if (what == "result" || what == "poll") {
      if (w.size() != 3) {
        *error = "expect " + what + " takes a number";
        return false;
      }
      return number(2, 0xFFFFFFFF);
    }
    if (what == "device" || what == "device-size") {
      if (w.size() < 3 || FindPort(w[2]) == nullptr) {
        *error = "expect " + what + " takes a port (LPT1, LPT2, COM1, COM2)";
        return false;
      }
      if (what == "device-size") {
        if (w.size() != 4) {
          *error = "expect device-size takes PORT SIZE";
          return false;
        }
        return number(3, 1ull << 40);
      }
      // No bytes after the port is a valid form: it demands an empty device file.
      return ParseHexBytes(w, 3, false, &bytes, error);
    }
    *error = "expect what? (packet, credit, credits, nothing, result, poll, device, device-size)";
    return false;
  }
  *error = "unknown command \"" + c + "\"";
  return false;
}

// Shortens long data for messages: 60 bytes print as the first 48 and then " ... (60 bytes)",
// while exactly 48 print in full. Comparisons use the whole data, so two lines of a diff can look
// alike up to the cut.
std::string HexOf(const std::vector<uint8_t>& bytes) {
  std::string out;
  // Room for a blank, two digits and the terminating null.
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 48) {
      out += " ... (" + std::to_string(bytes.size()) + " bytes)";
      break;
    }
    std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += b;
  }
  return out;
}

std::string HexOf(const std::vector<int>& bytes) {
  std::string out;
  char b[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == kAnyByte)
      std::snprintf(b, sizeof b, i == 0 ? "??" : " ??");
    else
      std::snprintf(b, sizeof b, i == 0 ? "%02X" : " %02X", bytes[i]);
    out += b;
  }
  return out;
}

// The state of one run: the engine, the output not yet matched, the latest results, and what the
// destructor has to undo. Steps must come from ParseReplayScript, because Step trusts their form:
// port lookups, for instance, are used without a null check.
class Player {
 public:
  Player(std::string scriptName, std::string scriptDir, std::string library, bool verbose)
      : name_(std::move(scriptName)), dir_(std::move(scriptDir)), library_(std::move(library)), verbose_(verbose) {}
  ~Player();
  // Runs every step; the exit code.
  int Run(const std::vector<ReplayStep>& steps);

 private:
  bool Step(const ReplayStep& step);
  bool EnsureEngine();
  bool Fail(const ReplayStep& step, const std::string& expected, const std::string& got);
  void Collect();
  uint16_t ChannelOf(const std::string& word) const;
  std::string ChannelLabel(uint16_t channel) const;
  std::string Describe(const hostengine::Packet& p) const;
  std::string Describe(const hostengine::Credit& c) const;
  std::string DevicePath(const std::string& port) const;
  void ListUnread() const;

  std::string name_;
  std::string dir_;
  std::string library_;
  bool verbose_;
  std::unique_ptr<hostengine::Engine> engine_;
  // Empty until a `device` line with a relative name needs the folder; the destructor removes it
  // only when it is set.
  std::string scratch_;
  // Only files created by a `device` line are listed, so a device given by an absolute path is not
  // deleted.
  std::vector<std::string> scratchFiles_;
  std::vector<std::string> envSet_;
  // Packets and credits wait in separate queues, oldest at the front. The order between a packet
  // and a credit is therefore not kept, and a waiting credit does not get in the way of `expect
  // packet`.
  std::deque<hostengine::Packet> packets_;
  std::deque<hostengine::Credit> credits_;
  // Set by open, close, send, write, poll and flush; `expect result` reads it.
  uint32_t lastResult_ = 0;
  // Kept apart from lastResult_ so that `expect poll` still has its answer after a later send or
  // flush.
  uint32_t lastPoll_ = 0;
  // Tells a result of 0 from no poll at all; hasResult_ does the same for lastResult_.
  bool polled_ = false;
  bool hasResult_ = false;
};

// The engine goes first, while the device files and variables its driver was given still exist.
// The files must go before the folder, since rmdir removes only an empty one.
Player::~Player() {
  engine_.reset();
  for (const std::string& f : scratchFiles_) unlink(f.c_str());
  if (!scratch_.empty()) rmdir(scratch_.c_str());
  for (const std::string& v : envSet_) unsetenv(v.c_str());
}

// Creates the engine on first need, so `set`, `device` and `refuse` lines may stand in any order
// before `open`. It does not run the driver's own Load; the `open` step does. Later calls keep the
// same engine with the settings made so far.
bool Player::EnsureEngine() {
  if (engine_ != nullptr) return true;
  std::string why;
  engine_ = hostengine::Engine::FromLibrary(library_, &why);
  if (engine_ == nullptr) {
    std::fprintf(stderr, "prnfwd-host replay: cannot load %s: %s\n", library_.c_str(), why.c_str());
    return false;
  }
  return true;
}

// A chN word gives its number directly; a name asks the engine, so the answer follows the engine's
// numbering and not a fixed table. It needs engine_ to be set, which holds because Step calls it
// only past the check for a loaded driver. `port` is not null for a word that passed
// ValidChannelWord.
uint16_t Player::ChannelOf(const std::string& word) const {
  uint64_t n = 0;
  if (IsNumberedChannel(word) && ParseNumber(word.substr(2), 0xFFFF, &n))
    return static_cast<uint16_t>(n);
  const MappedPort* port = FindPort(word);
  if (port == nullptr) port = FindPortByChannel(word);
  return engine_->ChannelNumber(port->channelName);
}

// The reverse lookup, for messages: if the engine gives LPT1 the number 7, channel 7 reads "LPT1
// (channel 7)". A number that fits no mapped port, or a call without an engine, gives just
// "channel 7".
std::string Player::ChannelLabel(uint16_t channel) const {
  for (const MappedPort& port : kPorts) {
    if (engine_ != nullptr && engine_->ChannelNumber(port.channelName) == channel)
      return std::string(port.name) + " (channel " + std::to_string(channel) + ")";
  }
  return "channel " + std::to_string(channel);
}

std::string Player::Describe(const hostengine::Packet& p) const {
  return "packet " + ChannelLabel(p.channel) + ": " + HexOf(p.bytes);
}

std::string Player::Describe(const hostengine::Credit& c) const {
  return "credit " + ChannelLabel(c.channel) + ": " + std::to_string(c.count);
}

// Reads back the variable that the `device` step sets, so a value inherited from the caller's
// environment counts too. An empty string means no device is known, and the caller reports that as
// unreadable.
std::string Player::DevicePath(const std::string& port) const {
  const MappedPort* mapped = FindPort(port);
  const char* path = std::getenv((std::string("PRNFWD_DEVICE_") + mapped->name).c_str());
  return path != nullptr ? path : "";
}

// Appends the engine's new output behind what is already unread, keeping the front the oldest. It
// has to follow each call into the driver: output left in the engine would be invisible to `expect
// nothing` and to the check at the end of the script.
void Player::Collect() {
  if (engine_ == nullptr) return;
  for (hostengine::Credit& c : engine_->TakeCredits()) credits_.push_back(c);
  for (hostengine::Packet& p : engine_->TakePackets()) packets_.push_back(std::move(p));
}

void Player::ListUnread() const {
  if (packets_.empty() && credits_.empty()) return;
  std::fprintf(stderr, "  unread:\n");
  for (const auto& p : packets_) std::fprintf(stderr, "    %s\n", Describe(p).c_str());
  for (const auto& c : credits_) std::fprintf(stderr, "    %s\n", Describe(c).c_str());
}

// The result is false by design, so a step can report and stop with one `return Fail(...)`. A
// packet or credit is popped only after it matched, so a mismatched one still shows up in the
// unread list.
bool Player::Fail(const ReplayStep& step, const std::string& expected, const std::string& got) {
  std::fprintf(stderr, "%s:%d: %s\n", name_.c_str(), step.line, step.text.c_str());
  std::fprintf(stderr, "- %s\n+ %s\n", expected.c_str(), got.c_str());
  ListUnread();
  return false;
}

// Runs one checked line; false ends the run, with the reason already printed. Commands that
// prepare the driver come first, then a check that it is loaded, then those that need it.
// ParseNumber results go unchecked because CheckStep accepted the same words under limits at least
// as tight.
bool Player::Step(const ReplayStep& step) {
  const std::vector<std::string>& w = step.words;
  const std::string& c = w[0];
  uint64_t n = 0;
  if (verbose_) std::fprintf(stderr, "%s:%d: %s\n", name_.c_str(), step.line, step.text.c_str());

  if (c == "set") {
    if (!EnsureEngine()) return false;
    const std::size_t dot = w[1].find('.');
    std::string value;
    // The value is the rest of the line as written (it may hold blanks).
    const std::size_t at = step.text.find(w[1]) + w[1].size();
    // The argument holds no blanks and follows `set` and a blank, so the first match in the text
    // is the argument itself. Working on the text and not on the words keeps blanks inside the
    // value as they were typed.
    value = step.text.substr(at);
    // Only a # after a space starts a comment: "Queue#2" stays whole, while "Queue # note" ends
    // before the #.
    const std::size_t hash = value.find(" #");
    if (hash != std::string::npos) value = value.substr(0, hash);
    const std::size_t b = value.find_first_not_of(" \t");
    const std::size_t e = value.find_last_not_of(" \t\r");
    // Trims the ends, so " Office 2 " becomes "Office 2". The npos case is an empty value; substr
    // would throw on it.
    value = b == std::string::npos ? "" : value.substr(b, e - b + 1);
    engine_->SetSetting(w[1].substr(0, dot), w[1].substr(dot + 1), value);
    return true;
  }
  if (c == "ini") {
    if (!EnsureEngine()) return false;
    // A relative path counts from the script's folder, so a script works from any current
    // directory.
    const std::string path = w[1][0] == '/' ? w[1] : dir_ + "/" + w[1];
    std::string why;
    if (!engine_->LoadIni(path, &why)) return Fail(step, "settings read from " + path, why);
    return true;
  }
  if (c == "direct") {
    if (!EnsureEngine()) return false;
    ParseNumber(w[1], 0xFFFFFFFF, &n);
    engine_->SetDirectPortAccess(static_cast<uint32_t>(n));
    return true;
  }
  if (c == "device") {
    const MappedPort* port = FindPort(w[1]);
    std::string path = w[2];
    // An absolute path is handed on untouched: not created, emptied or removed afterwards.
    if (path[0] != '/') {
      // One folder serves all `device` lines of the run.
      if (scratch_.empty()) {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/prnfwd-replay-XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
        // terminating null.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) == nullptr)
          return Fail(step, "a scratch folder", std::string("mkdtemp: ") + std::strerror(errno));
        scratch_ = buf.data();
      }
      // The scratch folder is flat: a name with a slash would point into a subfolder nobody
      // creates, or out of the folder through "..".
      if (path.find('/') != std::string::npos) return Fail(step, "a plain file name", path);
      path = scratch_ + "/" + path;
      // With `missing` there is a fourth word: the path is still set below, but no file is made,
      // so the driver is pointed at a device that does not exist.
      if (w.size() < 4) {
        // O_TRUNC empties the file again when a script names the same one twice.
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return Fail(step, "an empty device file " + path, std::strerror(errno));
        close(fd);
        scratchFiles_.push_back(path);
      }
    }
    const std::string variable = std::string("PRNFWD_DEVICE_") + port->name;
    // The 1 lets a later `device` line for the same port replace the earlier path.
    setenv(variable.c_str(), path.c_str(), 1);
    envSet_.push_back(variable);
    return true;
  }
  if (c == "channel") {
    if (!EnsureEngine()) return false;
    const MappedPort* port = FindPortByChannel(w[1]);
    if (port == nullptr) port = FindPort(w[1]);
    ParseNumber(w[2], 0xFFFF, &n);
    engine_->SetChannelNumber(port->channelName, static_cast<uint16_t>(n));
    return true;
  }
  if (c == "open") {
    if (!EnsureEngine()) return false;
    uint64_t want = 0;
    if (w.size() == 2) ParseNumber(w[1], 0xFFFFFFFF, &want);
    // The driver's Load runs only while the engine is not loaded, so a further `open` on a loaded
    // driver goes straight to Open. Load must return 0; the RESULT in the script is compared with
    // Open's result alone.
    if (!engine_->loaded()) {
      const uint32_t r = engine_->Load();
      if (r != 0) return Fail(step, "Load 0", "Load " + std::to_string(r));
    }
    lastResult_ = engine_->Open();
    hasResult_ = true;
    // Collected before the comparison, so that a failing `open` also lists what the driver sent
    // meanwhile.
    Collect();
    if (lastResult_ != want) return Fail(step, "open " + std::to_string(want), "open " + std::to_string(lastResult_));
    return true;
  }
  // Stands before the check for a loaded driver so that refusals can be in place when `open` runs.
  if (c == "refuse") {
    if (!EnsureEngine()) return false;
    if (w[1] == "clear") {
      engine_->ClearScripts();
      return true;
    }
    hostengine::Call call;
    FindCall(w[1], &call);
    uint64_t result = 0;
    ParseNumber(w[2], 0xFFFFFFFF, &result);
    // CheckStep lets five words through only with `from`, so the count alone decides.
    if (w.size() == 5) {
      ParseNumber(w[4], 1000000, &n);
      engine_->ScriptFrom(call, static_cast<int>(n), static_cast<uint32_t>(result));
    } else {
      uint64_t times = 1;
      if (w.size() == 4) ParseNumber(w[3], 1000000, &times);
      engine_->Script(call, static_cast<uint32_t>(result), static_cast<int>(times));
    }
    return true;
  }
  // Past this line engine_ is set and the driver loaded, which ChannelOf and the calls below rely
  // on. `drop` and the expectations need it too, even those that only look at collected data.
  if (engine_ == nullptr || !engine_->loaded()) return Fail(step, "an open driver (an `open` line first)", "none");

  if (c == "close") {
    uint64_t want = 0;
    if (w.size() == 2) ParseNumber(w[1], 0xFFFFFFFF, &want);
    lastResult_ = engine_->Close();
    hasResult_ = true;
    Collect();
    if (lastResult_ != want) return Fail(step, "close " + std::to_string(want), "close " + std::to_string(lastResult_));
    return true;
  }
  if (c == "send" || c == "write") {
    const uint16_t channel = ChannelOf(w[1]);
    std::vector<uint8_t> packet;
    if (c == "send") {
      std::vector<int> bytes;
      std::string why;
      ParseHexBytes(w, 2, false, &bytes, &why);
      for (int b : bytes) packet.push_back(static_cast<uint8_t>(b));
    } else {
      ParseNumber(w[2], 0xFFFF, &n);
      uint64_t fill = 0;
      // Without BYTE the data counts 00, 01 up to FF and starts over: with a COUNT of 300, byte
      // 256 is 00 again and the last is 2B. Lost or shifted bytes then show in the output.
      const bool counting = w.size() < 4;
      if (!counting) ParseNumber(w[3], 0xFF, &fill);
      uint8_t header[wire::kLongWriteHeader];
      wire::BuildLongWriteHeader(header, static_cast<uint16_t>(n));
      // The packet is the header followed by COUNT data bytes; COUNT does not include the header.
      packet.assign(header, header + sizeof header);
      for (uint64_t i = 0; i < n; ++i) packet.push_back(static_cast<uint8_t>(counting ? i : fill));
    }
    lastResult_ = engine_->Deliver(channel, packet);
    hasResult_ = true;
    Collect();
    // Only a channel without a callback stops the run by itself. Other results are kept in
    // lastResult_ and tested only if an `expect result` line asks.
    if (lastResult_ == hostengine::kNoCallback)
      return Fail(step, "a data callback on " + ChannelLabel(channel), "the channel is not hooked");
    return true;
  }
  if (c == "poll") {
    uint64_t times = 1;
    if (w.size() == 2) ParseNumber(w[1].substr(1), 1000000, &times);
    // Collecting after each round keeps the output of all rounds in order, but just the last
    // result survives: after "poll x9", `expect poll` sees the ninth.
    for (uint64_t i = 0; i < times; ++i) {
      lastPoll_ = engine_->Poll();
      Collect();
    }
    lastResult_ = lastPoll_;
    hasResult_ = true;
    polled_ = true;
    return true;
  }
  if (c == "flush") {
    lastResult_ = engine_->SetInfo(abi::kSetClassFlush, {static_cast<uint8_t>(ChannelOf(w[1])), 0});
    hasResult_ = true;
    Collect();
    return true;
  }
  if (c == "drop") {
    // Only the unread output goes; the last results stay available to `expect result` and `expect
    // poll`.
    packets_.clear();
    credits_.clear();
    return true;
  }
  // expect ...
  const std::string& what = w[1];
  if (what == "packet") {
    const uint16_t channel = ChannelOf(w[2]);
    std::vector<int> want;
    std::string why;
    ParseHexBytes(w, 3, true, &want, &why);
    const std::string expected = "packet " + ChannelLabel(channel) + ": " + HexOf(want);
    // Only the oldest packet is looked at, so the script has to name packets in the order in which
    // the driver sent them, across all channels.
    if (packets_.empty()) return Fail(step, expected, "no packet");
    const hostengine::Packet got = packets_.front();
    bool match = got.channel == channel && got.bytes.size() == want.size();
    for (std::size_t i = 0; match && i < want.size(); ++i) match = want[i] == kAnyByte || want[i] == got.bytes[i];
    if (!match) return Fail(step, expected, Describe(got));
    packets_.pop_front();
    return true;
  }
  if (what == "credit") {
    const uint16_t channel = ChannelOf(w[2]);
    ParseNumber(w[3], 0xFFFF, &n);
    const std::string expected = "credit " + ChannelLabel(channel) + ": " + std::to_string(n);
    if (credits_.empty()) return Fail(step, expected, "no credit");
    const hostengine::Credit got = credits_.front();
    // The oldest credit must fit in both channel and count; one for another channel at the front
    // is a mismatch and is not skipped.
    if (got.channel != channel || got.count != n) return Fail(step, expected, Describe(got));
    credits_.pop_front();
    return true;
  }
  if (what == "credits") {
    const uint16_t channel = ChannelOf(w[2]);
    ParseNumber(w[3], 0xFFFFFFFF, &n);
    uint64_t sum = 0;
    std::size_t count = 0;
    // Takes out the credits of one channel and leaves the others in order. With LPT1 2, COM1 1 and
    // LPT1 3 unread, "expect credits LPT1 5" holds and leaves COM1 1. The loop head has no
    // increment because erase already returns the next element. A sum of 0 holds when the channel
    // has no credits.
    for (auto it = credits_.begin(); it != credits_.end();) {
      if (it->channel == channel) {
        sum += it->count;
        ++count;
        it = credits_.erase(it);
      } else {
        ++it;
      }
    }
    // The matching credits are already gone from the list here, so the message carries their count
    // and sum itself.
    if (sum != n)
      return Fail(step, "credits " + ChannelLabel(channel) + " adding up to " + std::to_string(n),
                  std::to_string(count) + " credit(s) adding up to " + std::to_string(sum));
    return true;
  }
  if (what == "nothing") {
    // Only looks and removes nothing; when both queues hold something, the oldest packet is the
    // one reported.
    if (!packets_.empty()) return Fail(step, "nothing", Describe(packets_.front()));
    if (!credits_.empty()) return Fail(step, "nothing", Describe(credits_.front()));
    return true;
  }
  if (what == "result" || what == "poll") {
    ParseNumber(w[2], 0xFFFFFFFF, &n);
    const bool poll = what == "poll";
    // Without this test the initial 0 would satisfy "expect result 0" before anything ran.
    if (poll ? !polled_ : !hasResult_) return Fail(step, what + " " + std::to_string(n), "nothing run yet");
    const uint32_t got = poll ? lastPoll_ : lastResult_;
    if (got != n) return Fail(step, what + " " + std::to_string(n), what + " " + std::to_string(got));
    return true;
  }
  if (what == "device" || what == "device-size") {
    const std::string path = DevicePath(w[2]);
    std::ifstream in(path, std::ios::binary);
    // The empty path covers a port with no device variable; the stream test covers a file that is
    // absent or cannot be opened.
    if (path.empty() || !in) return Fail(step, "device file of " + w[2], "cannot read \"" + path + "\"");
    // The file is read afresh for each expectation, so it shows what has been written up to this
    // step. The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (what == "device-size") {
      ParseNumber(w[3], 1ull << 40, &n);
      if (content.size() != n)
        return Fail(step, w[2] + " device holds " + std::to_string(n) + " bytes",
                    w[2] + " device holds " + std::to_string(content.size()) + " bytes");
      return true;
    }
    std::vector<int> want;
    std::string why;
    ParseHexBytes(w, 3, false, &want, &why);
    // Wildcards were off, so the values lie in 0 to 255 and the narrowing loses nothing.
    std::vector<uint8_t> wantBytes(want.begin(), want.end());
    if (content != wantBytes) return Fail(step, w[2] + " device: " + HexOf(wantBytes), w[2] + " device: " + HexOf(content));
    return true;
  }
  // CheckStep refuses unknown expectations, so this catches one that was added there but not here,
  // which would otherwise pass unnoticed.
  return Fail(step, "a known expectation", what);
}

// Stops at the first step that fails, which has already printed its reason. Unread output is
// checked only after all steps passed, so a script has to expect or `drop` everything. The success
// line goes to standard output, failures to standard error.
int Player::Run(const std::vector<ReplayStep>& steps) {
  for (const ReplayStep& step : steps) {
    if (!Step(step)) return kExitFailed;
  }
  if (!packets_.empty() || !credits_.empty()) {
    std::fprintf(stderr, "%s: end of script with driver output nobody expected\n", name_.c_str());
    ListUnread();
    return kExitFailed;
  }
  std::printf("%s: ok (%zu steps)\n", name_.c_str(), steps.size());
  return kExitOk;
}

}  // namespace

// Adds to *steps, which on failure still holds the good lines before the bad one. The numbers
// count blank and comment lines too, so they match what an editor shows.
bool ParseReplayScript(const std::string& source, const std::string& name, std::vector<ReplayStep>* steps,
                       std::string* error) {
  std::istringstream in(source);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Scripts with CRLF line ends are accepted; the carriage return would otherwise stay in the
    // text used for messages.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    ReplayStep step;
    step.line = number;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      // A # starts a comment only at the beginning of a word, so "a#b" stays one word.
      if (word[0] == '#') break;
      step.words.push_back(word);
    }
    if (step.words.empty()) continue;
    const std::size_t b = line.find_first_not_of(" \t");
    // Only the leading blanks go. A trailing comment stays in the text, which is why the `set`
    // step cuts it off itself.
    step.text = line.substr(b);
    std::string why;
    if (!CheckStep(step.words, &why)) {
      *error = name + ":" + std::to_string(number) + ": " + why;
      return false;
    }
    steps->push_back(std::move(step));
  }
  return true;
}

// This text, CheckStep and Step describe the same commands; a change to one has to be made in all
// three.
void ReplayHelp() {
  std::printf(
      "usage: prnfwd-host replay [--library PATH] [--verbose] SCRIPT\n"
      "\n"
      "Plays SCRIPT against a fresh copy of the driver and checks every packet and\n"
      "credit the driver hands to the engine. One command per line; '#' starts a comment.\n"
      "CH is a port (LPT1), a channel name (QRXLPT1) or a number (ch7).\n"
      "\n"
      "  set Section.Key VALUE       a setting for the next open (the rest of the line)\n"
      "  ini FILE                    settings from an INI file (relative to the script)\n"
      "  direct 0|1                  DirectPortAccess: 1 device mode, 0 spooler mode\n"
      "  device PORT FILE [missing]  the port's device: FILE, made empty in a scratch\n"
      "                              folder (an absolute path is used as it is)\n"
      "  channel NAME NUMBER         the number the engine gives a channel (before open)\n"
      "  open [RESULT]               load and open the driver, expecting RESULT (default 0)\n"
      "  close [RESULT]              the close entry\n"
      "  send CH HEX...              deliver one host packet, e.g. send LPT1 40 37 01 11\n"
      "  write CH COUNT [BYTE]       deliver a long write of COUNT data bytes\n"
      "  poll [xN]                   poll once (or N times)\n"
      "  flush CH                    set information class 7 for the channel\n"
      "  refuse CALL RESULT [TIMES]  the next TIMES calls of CALL answer RESULT\n"
      "  refuse CALL RESULT from N   every call of CALL from the Nth on answers RESULT\n"
      "  refuse clear                drop all refusals\n"
      "                              CALL: ReserveSendSpace, AppendChannelHeader,\n"
      "                              AppendSendData, CommitSend, Credit (Set88), ...\n"
      "  expect packet CH HEX...     the oldest unread driver packet (?? matches any byte)\n"
      "  expect credit CH COUNT      the oldest unread credit\n"
      "  expect credits CH SUM       all unread credits of CH, added up\n"
      "  expect nothing              no unread packet or credit\n"
      "  expect result N             the result of the last open, close, send, poll or flush\n"
      "  expect poll N               the result of the last poll (0 or 21)\n"
      "  expect device PORT HEX...   the port's device file holds exactly these bytes\n"
      "  expect device-size PORT N   the port's device file holds N bytes\n"
      "  drop                        forget what is unread\n"
      "\n"
      "A mismatch stops the run with a diff (- expected, + got) and exit status 1;\n"
      "so does driver output still unread at the end. A bad script exits with 2.\n");
}

// The script is read and checked before the library is even looked for, so a script error is
// reported without a driver present. Usage, script and library lookup errors return kExitUsage;
// from then on the code comes from Player::Run.
int RunReplay(int argc, char** argv) {
  std::string library;
  std::string script;
  bool verbose = false;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      ReplayHelp();
      return kExitOk;
    }
    // A --library with nothing after it falls through and is reported as an unknown option.
    if (arg == "--library" && i + 1 < argc) {
      library = argv[++i];
    } else if (arg == "--verbose" || arg == "-v") {
      verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      std::fprintf(stderr, "prnfwd-host replay: unknown option %s\n", arg.c_str());
      return kExitUsage;
    } else if (script.empty()) {
      script = arg;
    } else {
      std::fprintf(stderr, "prnfwd-host replay: one script at a time\n");
      return kExitUsage;
    }
  }
  if (script.empty()) {
    std::fprintf(stderr, "prnfwd-host replay: no script given (see --help)\n");
    return kExitUsage;
  }
  std::ifstream in(script, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "prnfwd-host replay: cannot read %s: %s\n", script.c_str(), std::strerror(errno));
    return kExitUsage;
  }
  std::stringstream source;
  source << in.rdbuf();
  std::vector<ReplayStep> steps;
  std::string error;
  if (!ParseReplayScript(source.str(), script, &steps, &error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsage;
  }
  const std::string path = FindLibrary(library, &error);
  if (path.empty()) {
    std::fprintf(stderr, "prnfwd-host replay: %s\n", error.c_str());
    return kExitUsage;
  }
  const std::size_t slash = script.rfind('/');
  // "tests/a.txt" gives the folder "tests", and a bare name gives ".". For "/a.txt" the folder is
  // empty, which still works because a slash is put between it and the file name.
  Player player(script, slash == std::string::npos ? "." : script.substr(0, slash), path, verbose);
  return player.Run(steps);
}

}  // namespace prnfwd::host
