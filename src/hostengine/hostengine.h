// A stand-in for the host engine: it plays the engine's side of every record
// the driver exchanges with it, so tests can drive the driver through its
// procedure table exactly as the engine does, and read back everything the
// driver asked of the engine.
//
// One Engine is "current" at a time (the latest one constructed): the library
// procedures the engine lends (LookupLibrary, the settings reader) carry no
// context argument, so they answer for the current Engine.
//
// Typical use:
//
//   hostengine::Engine engine(&Load);           // driver linked into the test
//   engine.SetSetting("ClientPrinterPort", "WindowSize", "2048");
//   ASSERT_EQ(engine.Load(), 0u);
//   ASSERT_EQ(engine.Open(), 0u);
//   engine.Deliver("QRXLPT1", packet, sizeof packet);
//   auto packets = engine.TakePackets();
//
// or `auto engine = hostengine::Engine::FromLibrary("build/lib/libprnfwd.so", &error);`
// to load a fresh copy of the shared library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "abi/engine_abi.h"

namespace hostengine {

// The engine calls a test can script results for.
enum class Call : int {
  kLookupLibrary,        // LibraryRegistry slot 2
  kQueryChannelNumber,   // EngineQueryInformation, class 33
  kQuerySession,         // EngineQueryInformation, class 86
  kQueryOther,           // EngineQueryInformation, any other class
  kSetWriteHook,         // EngineSetInformation, class 10
  kSetCredit,            // EngineSetInformation, class 88
  kSetOther,             // EngineSetInformation, any other class
  kReserveSendSpace,
  kAppendChannelHeader,
  kAppendSendData,
  kCommitSend,
  kCount
};
const char* CallName(Call which);

// Returned by Deliver when no data callback is registered for the channel.
inline constexpr uint32_t kNoCallback = 0xFFFFFFFFu;
// Returned by the class-33 query for a channel name the engine does not know,
// and by LookupLibrary for a library made missing.
inline constexpr uint32_t kEngineNotFound = 2;
// Returned for a record shorter than its class needs, or an output function
// called out of order.
inline constexpr uint32_t kEngineBadCall = 87;

// One EngineQueryInformation / EngineSetInformation call, in call order.
struct InfoCall {
  bool isSet = false;         // false: query (slot 6), true: set (slot 7)
  uint32_t infoClass = 0;
  uint16_t dataLength = 0;    // InformationRecord at 16
  uint16_t sizeWord = 0;      // the value the size word held at the call
  uint32_t result = 0;        // what the engine answered
  std::vector<uint8_t> data;  // the data bytes as the driver passed them (dataLength bytes)
  // Decoded, by class:
  std::string channelName;    // 33: the name at data 0
  uint16_t channel = 0;       // 33: number answered (0 if refused); 10: data 0; 88: data 0
  uint16_t creditCount = 0;   // 88: data 1
  uint64_t driverInstance = 0;  // 10: data 8
  uint64_t callback = 0;        // 10: data 16
  uint64_t instanceField24 = 0; // 10: the DriverInstance's field at 24 at the call
};

// One call of an output function, in call order across all output sets.
enum class OutputFn : int { kReserveSendSpace, kAppendChannelHeader, kAppendSendData, kCommitSend };
struct OutputCall {
  OutputFn fn;
  uint32_t handleSerial = 0;  // which output set (see Packet::handleSerial)
  uint32_t bytes = 0;         // ReserveSendSpace: bytes asked for
  uint16_t channel = 0;       // AppendChannelHeader: channel
  uint16_t length = 0;        // AppendChannelHeader / AppendSendData: length
  uint32_t result = 0;
};

// A packet the engine took (recorded at CommitSend only).
struct Packet {
  uint32_t handleSerial = 0;   // 1 for the output set of the first successful class-10 set, 2 ...
  uint32_t reserved = 0;       // the ReserveSendSpace size
  uint16_t channel = 0;        // from AppendChannelHeader
  uint16_t headerLength = 0;   // from AppendChannelHeader
  std::vector<uint8_t> bytes;  // everything appended by AppendSendData
};

// A window credit the engine took (class 88 answered 0).
struct Credit {
  uint8_t channel = 0;
  uint16_t count = 0;
};

// One read through the settings reader.
struct SettingRead {
  enum Kind { kString, kInt, kBool } kind;
  std::string section;
  std::string key;
  std::string answer;  // the value handed back, as text
};

class Engine {
 public:
  // Drives a driver linked into the test (pass &Load).
  explicit Engine(prnfwd::abi::LoadProc load);
  // Copies the shared library to a fresh temporary file and loads that copy,
  // so each Engine gets the driver's load-time state. Null (and *error set)
  // when the copy or the load fails.
  static std::unique_ptr<Engine> FromLibrary(const std::string& soPath, std::string* error);
  // Closes the driver if open, unloads it if loaded, then releases a library
  // loaded by FromLibrary and removes its copy.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // --- Settings (QRXMEMINI) ---------------------------------------------------
  // Reads an INI file; its values join the settings (code overrides win).
  bool LoadIni(const std::string& path, std::string* error);
  // Sets one value (section and key compare without regard to case).
  void SetSetting(const std::string& section, const std::string& key, const std::string& value);
  const std::vector<SettingRead>& SettingReads() const { return settingReads_; }

  // --- Library tables ---------------------------------------------------------
  // QRXOS DirectPortAccess (u32 at 20); 0 = spooler mode.
  void SetDirectPortAccess(uint32_t value);
  // A missing library: LookupLibrary answers kEngineNotFound and leaves the
  // table variable as it was.
  void SetLibraryMissing(const std::string& name, bool missing = true);
  // Address of the table handed out for a library name (null for unknown names).
  const void* LibraryTable(const std::string& name) const;
  // The names looked up, in order.
  const std::vector<std::string>& Lookups() const { return lookups_; }

  // --- Channels and information classes ---------------------------------------
  // Channel numbers answered by class 33 (defaults QRXLPT1=1, QRXLPT2=2,
  // QRXCOM1=3, QRXCOM2=4). Any 16-bit number is allowed.
  void SetChannelNumber(const std::string& name, uint16_t number);
  uint16_t ChannelNumber(const std::string& name) const;  // 0xFFFF when unknown
  // Makes the EngineLink's procedure table address null (every engine call: 1011).
  void SetEngineTableMissing(bool missing);
  // When a class-10 set is refused, also write a poison output set into the
  // record (handleSerial 0xDEAD) to catch a driver that takes it anyway.
  void SetPoisonRefusedHooks(bool poison) { poisonRefusedHooks_ = poison; }

  // --- Scripted results ---------------------------------------------------------
  // The next `times` calls of `which` answer `result` (queued behind earlier
  // scripts of the same call). A scripted non-zero result means the engine did
  // not do the call's work (no channel number, no output set, no packet part,
  // no credit taken).
  void Script(Call which, uint32_t result, int times = 1);
  // From the nth call of `which` on (1-based, counted since construction or
  // ClearScripts), every call answers `result`.
  void ScriptFrom(Call which, int nth, uint32_t result);
  void ClearScripts();
  int CallCount(Call which) const { return callCounts_[static_cast<int>(which)]; }

  // --- Open record inputs ---------------------------------------------------------
  // The channel mask the engine puts into the OpenRecord before open (default 0).
  void SetOpenChannelMask(uint32_t mask) { openMask_ = mask; }
  // The OpenRecord values at 24, 32 and 40 (40 is handed to InitChKit).
  void SetOpenRecordValues(uint64_t at24, uint64_t at32, uint64_t at40);
  // The DriverInstance field at 16 (read by query class 0), written before each open.
  void SetInstanceValue16(uint32_t value) { instanceValue16_ = value; }

  // --- Driving the driver through its procedure table ------------------------------
  uint32_t Load();                 // slot 0 (the export); fills the LoadRecord
  uint32_t Open();                 // slot 2; builds OpenRecord, DriverInstance, EngineLink
  uint32_t Close();                // slot 3
  uint32_t Unload();               // slot 1
  uint32_t Poll();                 // slot 5
  // Slot 4 with a ModuleInfoRequest for `buffer` of `bufferLength`; the
  // request's length after the call goes to *lengthAfter when given.
  uint32_t ModuleInfo(uint8_t* buffer, uint16_t bufferLength, uint16_t* sizeWord,
                      uint16_t* lengthAfter = nullptr);
  // Slot 6 with an InfoRequest; the returned length goes to *returned.
  uint32_t QueryInfo(uint32_t infoClass, uint8_t* buffer, uint32_t bufferLength, uint16_t* sizeWord,
                     uint32_t* returned = nullptr);
  // Slot 7 with an InfoRequest over a copy of `bytes`.
  uint32_t SetInfo(uint32_t infoClass, const std::vector<uint8_t>& bytes);
  // Raw forms: the caller builds the record.
  uint32_t ModuleInfoRaw(uint8_t* request, uint16_t* sizeWord);
  uint32_t QueryInfoRaw(uint8_t* infoRequest, uint16_t* sizeWord);
  uint32_t SetInfoRaw(uint8_t* infoRequest);
  bool loaded() const { return loaded_; }
  bool opened() const { return opened_; }

  // Hands one packet to the data callback registered for `channel`, as the
  // engine does; returns the callback's result, or kNoCallback. The driver
  // gets a copy of exactly `length` bytes, so a read past the packet shows up
  // under the address sanitizer.
  uint32_t Deliver(uint16_t channel, const uint8_t* data, uint16_t length);
  uint32_t Deliver(const char* channelName, const uint8_t* data, uint16_t length);
  uint32_t Deliver(uint16_t channel, const std::vector<uint8_t>& data);
  bool HasCallback(uint16_t channel) const;

  // --- What the driver did ------------------------------------------------------------
  uint8_t* LoadRecord() { return loadRecord_; }
  uint8_t* OpenRecord() { return openRecord_; }
  uint8_t* DriverInstance() { return driverInstance_; }
  uint8_t* EngineLink() { return engineLink_; }
  uint16_t OpenSizeWord() const { return openSizeWord_; }  // after the last Open
  uint32_t OpenChannelMask() const;      // OpenRecord at 16
  uint32_t InstanceChannelMask() const;  // DriverInstance at 0

  const std::vector<InfoCall>& InfoLog() const { return infoLog_; }
  std::vector<InfoCall> InfoLog(bool isSet, uint32_t infoClass) const;  // filtered
  const std::vector<OutputCall>& OutputLog() const { return outputLog_; }
  const std::vector<Packet>& Packets() const { return packets_; }
  const std::vector<Credit>& Credits() const { return credits_; }
  uint32_t CreditSum(uint16_t channel) const;
  std::vector<Packet> TakePackets();
  std::vector<Credit> TakeCredits();
  // The same into *into, whose storage (cleared) the engine keeps in exchange:
  // a host that takes them every round allocates nothing once both have grown.
  void TakePackets(std::vector<Packet>* into);
  void TakeCredits(std::vector<Credit>* into);
  // Clears the info, output, lookup and settings logs (packets and credits stay).
  void ClearLogs();
  // Output-function calls out of order (a part without ReserveSendSpace first,
  // or more data than reserved); such calls answer kEngineBadCall.
  int OrderErrors() const { return orderErrors_; }

  // --- Recording ------------------------------------------------------------------
  // On at construction. Turned off, for long runs such as benchmarks, the
  // engine keeps counters only: the information and output logs, Packets and
  // Credits take nothing more, while CallCount, OrderErrors and the totals
  // below go on; and Deliver hands the caller's bytes to the driver as they are
  // instead of an exact-length copy (so a read past a packet is no longer
  // caught there).
  void SetRecording(bool on) { recording_ = on; }
  bool recording() const { return recording_; }
  // For a host that answers the driver but reads no logs: with this on,
  // Packets and Credits go on taking what the driver sends while recording is
  // off (the logs still take nothing, and Deliver still hands over the
  // caller's bytes). Off at construction; no effect while recording is on.
  void SetTrafficKept(bool on) { trafficKept_ = on; }
  // Packets the engine took (committed) since construction, recorded or not.
  uint64_t PacketCount() const { return packetCount_; }
  // Credit the engine took for a channel since construction, recorded or not.
  uint64_t CreditTotal(uint8_t channel) const { return creditTotals_[channel]; }

  // Implementation details (public for the engine's C-style entry points).
  struct OutputHandle;
  uint32_t OnLookupLibrary(const char* name, void** tableVariable);
  int32_t OnIniGetString(const char* section, const char* key, const char* defaultValue, char* buffer,
                         int32_t size);
  int32_t OnIniGetInt(const char* section, const char* key, int32_t defaultValue);
  int32_t OnIniGetBool(const char* section, const char* key, int32_t defaultValue);
  uint32_t OnInformation(bool isSet, uint8_t* record, uint16_t* sizeWord);
  uint32_t OnOutput(OutputHandle* handle, OutputFn fn, uint32_t a, uint16_t b, const uint8_t* data);
  static Engine* Current();

 private:
  Engine();
  uint32_t NextResult(Call which);
  // OnInformation for every call but an unlogged credit: decoded and logged.
  [[gnu::noinline]] uint32_t OnLoggedInformation(bool isSet, uint8_t* record, uint16_t* sizeWord);
  // Counts a window credit (class 88) that the engine answers with `result`;
  // kEngineBadCall when its data is missing or short.
  uint32_t CountCredit(const uint8_t* data, uint16_t dataLength, uint32_t result);
  const std::string* FindSetting(const std::string& section, const std::string& key) const;
  template <typename Fn>
  Fn Slot(int slot) const;
  // Packets and credits are taken: recording, or keeping the traffic.
  bool keepsTraffic() const { return recording_ || trafficKept_; }

  struct ScriptEntry {
    uint32_t result;
    int times;
  };
  struct Hook {
    prnfwd::abi::ChannelCallbackFn callback = nullptr;
    void* context = nullptr;
  };
  struct LibTable {
    std::string name;
    alignas(8) uint8_t bytes[64] = {};
  };
  const Hook* FindHook(uint16_t channel) const;  // null when the channel is not hooked

  prnfwd::abi::LoadProc load_ = nullptr;
  void* dlHandle_ = nullptr;
  std::string soCopy_;

  bool loaded_ = false;
  bool opened_ = false;
  uint8_t* procTable_ = nullptr;  // the DriverProcedureTable from the last Load
  int orderErrors_ = 0;
  alignas(8) uint8_t loadRecord_[prnfwd::abi::kLoadRecordSize] = {};
  alignas(8) uint8_t openRecord_[prnfwd::abi::kOpenRecordSize] = {};
  alignas(8) uint8_t driverInstance_[prnfwd::abi::kDriverInstanceSize] = {};
  alignas(8) uint8_t engineLink_[prnfwd::abi::kEngineLinkSize] = {};
  alignas(8) uint8_t engineTable_[8 * 8] = {};
  alignas(8) uint8_t registry_[8 * 4] = {};
  std::vector<std::unique_ptr<LibTable>> libraries_;
  std::map<std::string, bool> missingLibraries_;
  bool engineTableMissing_ = false;
  bool poisonRefusedHooks_ = false;

  std::map<std::string, std::string> settings_;  // "section\nkey" (lower case) -> value
  std::map<std::string, std::string> iniSettings_;
  std::map<std::string, uint16_t> channelNumbers_;
  // The hooked channels: a handful, looked up on every delivery.
  std::vector<std::pair<uint16_t, Hook>> hooks_;
  std::vector<std::unique_ptr<OutputHandle>> handles_;
  uint64_t sessionValue_ = 0x0123456789ABCDEFull;  // what class 86 writes at data offset 32

  uint32_t openMask_ = 0;
  uint64_t open24_ = 0, open32_ = 0, open40_ = 0;
  uint32_t instanceValue16_ = 0;
  uint16_t openSizeWordInput_ = 0;  // the size word handed to the open entry
  uint16_t openSizeWord_ = 0;

  std::vector<ScriptEntry> scripts_[static_cast<int>(Call::kCount)];
  int scriptFrom_[static_cast<int>(Call::kCount)] = {};
  uint32_t scriptFromResult_[static_cast<int>(Call::kCount)] = {};
  int callCounts_[static_cast<int>(Call::kCount)] = {};

  std::vector<std::string> lookups_;
  std::vector<SettingRead> settingReads_;
  std::vector<InfoCall> infoLog_;
  std::vector<OutputCall> outputLog_;
  std::vector<Packet> packets_;
  std::vector<Credit> credits_;

  bool recording_ = true;
  bool trafficKept_ = false;
  uint64_t packetCount_ = 0;
  uint64_t creditTotals_[256] = {};
};

}  // namespace hostengine
