// Port devices, the user's profile and network connections.
#include <algorithm>
#include <cstring>
#include <string>

#include "sim/sim_world.h"

namespace sim {

// Indexing by the folded name creates the entry or finds an existing one. Adding a name again
// therefore keeps the device's bytes, counters and open state, and only the spelling shown in the
// call log changes.
void AddDevice(const std::string& name) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  detail::Device& device = world.devices[detail::Fold(name)];
  device.name = name;
}

// Returns a copy, so the result stays valid after the lock is released. An unknown name gives an
// empty vector, the same as a device that has received nothing.
std::vector<uint8_t> DeviceData(const std::string& name) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  auto it = world.devices.find(detail::Fold(name));
  return it == world.devices.end() ? std::vector<uint8_t>() : it->second.data;
}

bool DeviceOpen(const std::string& name) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  auto it = world.devices.find(detail::Fold(name));
  return it != world.devices.end() && it->second.open;
}

// An unknown name is ignored, so the device must be added first. Turning keeping off leaves the
// bytes already stored in place.
void SetDeviceKeepsData(const std::string& name, bool keep) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  auto it = world.devices.find(detail::Fold(name));
  if (it != world.devices.end()) it->second.keepData = keep;
}

uint64_t DeviceBytes(const std::string& name) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  auto it = world.devices.find(detail::Fold(name));
  return it == world.devices.end() ? 0 : it->second.accepted;
}

// Section and key are folded to match the lookup in GetProfileStringA, while the value keeps its
// case. Setting the same pair again replaces the value.
void SetProfileString(const std::string& section, const std::string& key, const std::string& value) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  world.profile[{detail::Fold(section), detail::Fold(key)}] = value;
}

void AddConnection(const std::string& localName, const std::string& remoteName) {
  detail::World& world = detail::TheWorld();
  std::lock_guard<std::mutex> guard(world.lock);
  world.connections[detail::Fold(localName)] = remoteName;
}

namespace detail {
namespace {

// The open device behind `handle`, or null.
HandleObject* DeviceHandle(World& world, winapi::HANDLE handle) {
  return FindHandle(world, handle, HandleKind::kDevice);
}

// Gives the name as spelled in AddDevice rather than the folded key. Call it while the handle is
// still registered, because afterwards it gives "?".
std::string DeviceShown(World& world, winapi::HANDLE handle) {
  HandleObject* object = DeviceHandle(world, handle);
  return object == nullptr ? std::string("?") : object->device->name;
}

}  // namespace
}  // namespace detail

}  // namespace sim

namespace winapi {

using sim::detail::Call;
using sim::detail::World;

HANDLE CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, void* securityAttributes,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile) {
  Call call("CreateFileA", sim::detail::Shown(fileName));
  World& world = call.world();
  // Only one shape of open is accepted: read and/or write access, no sharing, an existing device
  // and no extras. These checks come before the scripted fault, so a malformed call gets
  // ERROR_INVALID_PARAMETER even when a fault is queued.
  if (fileName == nullptr || desiredAccess == 0 || (desiredAccess & ~(GENERIC_READ | GENERIC_WRITE)) != 0 ||
      shareMode != 0 || securityAttributes != nullptr || creationDisposition != OPEN_EXISTING ||
      flagsAndAttributes != 0 || templateFile != nullptr)
    return call.Refuse(ERROR_INVALID_PARAMETER, INVALID_HANDLE_VALUE);
  DWORD code;
  // A scripted fault is applied before the name is looked up, so it also decides the error for a
  // device that does not exist or is already held.
  if (call.Fails(&code)) return INVALID_HANDLE_VALUE;
  const std::string key = sim::detail::Fold(fileName);
  auto it = world.devices.find(key);
  if (it == world.devices.end()) return call.Refuse(ERROR_FILE_NOT_FOUND, INVALID_HANDLE_VALUE);
  if (it->second.open) return call.Refuse(ERROR_SHARING_VIOLATION, INVALID_HANDLE_VALUE);
  // Reached only when the open would have succeeded, so refused opens do not use up the count. A
  // negative count is left alone and lasts. The device is not marked open, so the next real open
  // can still take it.
  if (world.nullCreateFiles != 0) {
    if (world.nullCreateFiles > 0) --world.nullCreateFiles;
    return nullptr;
  }
  const uintptr_t value = sim::detail::NextHandleValue();
  // The handle stores a pointer to the device entry, which must therefore stay in the map as long
  // as the handle does. The requested access is kept for the check in WriteFile.
  world.handles[value] = sim::detail::HandleObject{sim::detail::HandleKind::kDevice, key, desiredAccess, -1, &it->second};
  it->second.open = true;
  call.Succeeded();
  return reinterpret_cast<HANDLE>(value);
}

BOOL WriteFile(HANDLE file, LPCVOID data, DWORD length, LPDWORD written, void* overlapped) {
  Call call("WriteFile");
  World& world = call.world();
  // The detail is built only for the call log.
  if (world.logging) call.Detail(sim::detail::DeviceShown(world, file) + " " + std::to_string(length));
  // Cleared before any check, so a refused or failed write reports 0 bytes instead of the caller's
  // old value.
  if (written != nullptr) *written = 0;
  sim::detail::HandleObject* object = sim::detail::DeviceHandle(world, file);
  if (object == nullptr) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  if (overlapped != nullptr || written == nullptr || (data == nullptr && length != 0))
    return call.Refuse(ERROR_INVALID_PARAMETER, FALSE);
  // A device opened with GENERIC_READ alone gets past CreateFileA and is refused here.
  if ((object->access & GENERIC_WRITE) == 0) return call.Refuse(ERROR_ACCESS_DENIED, FALSE);
  DWORD code;
  if (call.Fails(&code)) return FALSE;
  DWORD accepted = length;
  DWORD limit;
  // The limit can only lower the count. Writing 5 bytes with a limit of 3 stores 3, sets *written
  // to 3 and still returns TRUE; with a limit of 10 all 5 are taken.
  if (call.ShortCount(&limit)) accepted = std::min(accepted, limit);
  const auto* bytes = static_cast<const uint8_t*>(data);
  sim::detail::Device& device = *object->device;
  device.accepted += accepted;
  // The zero test matters because data may be null when length is 0. The accepted counter above
  // has already grown whether or not the bytes are kept.
  if (accepted != 0 && device.keepData) device.data.insert(device.data.end(), bytes, bytes + accepted);
  *written = accepted;
  call.Succeeded();
  return TRUE;
}

BOOL CloseHandle(HANDLE handle) {
  Call call("CloseHandle");
  World& world = call.world();
  // The name must be read before the handle is erased below.
  call.Detail(sim::detail::DeviceShown(world, handle));
  sim::detail::HandleObject* object = sim::detail::DeviceHandle(world, handle);
  if (object == nullptr) return call.Refuse(ERROR_INVALID_HANDLE, FALSE);
  DWORD code;
  // A scripted failure returns with the handle still registered and the device still held, so the
  // caller can close it again.
  if (call.Fails(&code)) return FALSE;
  // Frees the device for the next CreateFileA. This goes through the handle's object, so it has to
  // come before the erase.
  object->device->open = false;
  world.handles.erase(reinterpret_cast<uintptr_t>(handle));
  call.Succeeded();
  return TRUE;
}

DWORD GetProfileStringA(LPCSTR section, LPCSTR key, LPCSTR defaultValue, LPSTR out, DWORD size) {
  Call call("GetProfileStringA",
            sim::detail::Shown(section) + " " + sim::detail::Shown(key) + " " + std::to_string(size));
  World& world = call.world();
  // Listing sections or keys (a null section or key) is not simulated.
  if (section == nullptr || key == nullptr || (out == nullptr && size != 0))
    return call.Refuse(ERROR_INVALID_PARAMETER, DWORD{0});
  DWORD code;
  if (call.Fails(&code)) {
    // The checks above guarantee a non-null buffer when size is above 0, so a failed call leaves
    // an empty string there.
    if (size > 0) out[0] = '\0';
    return 0;
  }
  std::string value;
  // A stored value is used exactly as it was set, trailing blanks included; only the default is
  // trimmed. With no stored value and a null default the result is the empty string.
  auto it = world.profile.find({sim::detail::Fold(section), sim::detail::Fold(key)});
  if (it != world.profile.end()) {
    value = it->second;
  } else if (defaultValue != nullptr) {
    // Trailing blanks of the default are dropped.
    value = defaultValue;
    while (!value.empty() && value.back() == ' ') value.pop_back();
  }
  // Without this return, size - 1 would wrap around to a huge unsigned number and the terminator
  // would be written with no room for it.
  if (size == 0) return 0;
  // One byte is reserved for the terminator. "LPT1:" with size 4 is cut to "LPT" and the call
  // returns 3, the length without the terminator.
  const std::size_t copied = std::min<std::size_t>(value.size(), size - 1);
  std::memcpy(out, value.data(), copied);
  out[copied] = '\0';
  call.Succeeded();
  return static_cast<DWORD>(copied);
}

DWORD WNetGetConnectionA(LPCSTR localName, LPSTR remoteName, LPDWORD length) {
  Call call("WNetGetConnectionA", sim::detail::Shown(localName) + " " +
                                      (length != nullptr ? std::to_string(*length) : std::string("(null)")));
  World& world = call.world();
  if (localName == nullptr || length == nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
  // Looked up before the scripted fault is applied, because a forced ERROR_MORE_DATA has to report
  // the size this connection needs.
  auto it = world.connections.find(sim::detail::Fold(localName));
  // Counts the terminator, so a real connection needs at least 1 and 0 can stand for "not
  // connected".
  const DWORD needed = it == world.connections.end() ? 0 : static_cast<DWORD>(it->second.size() + 1);
  DWORD code;
  if (call.Fails(&code)) {
    if (code == ERROR_MORE_DATA && needed != 0) *length = needed;
    return code;
  }
  if (it == world.connections.end()) return call.Refuse(ERROR_NOT_CONNECTED, ERROR_NOT_CONNECTED);
  // For the remote name "\\srv\q" needed is 8: seven characters and the terminator. A *length of 7
  // is changed to 8 and the caller can retry with a larger buffer.
  if (*length < needed) {
    *length = needed;
    return call.Refuse(ERROR_MORE_DATA, ERROR_MORE_DATA);
  }
  // Tested only after the size, so a caller may pass a null buffer with *length 0 to learn the
  // size needed.
  if (remoteName == nullptr) return call.Refuse(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
  // needed includes the terminator, which c_str() supplies. On success *length is left as the
  // caller set it.
  std::memcpy(remoteName, it->second.c_str(), needed);
  call.Succeeded();
  return ERROR_SUCCESS;
}

}  // namespace winapi
