// The message tables of the four source groups, built from their messages
// files, and the lookup that trace tools decode events with.
#include <cstddef>
#include <cstdint>

#include "trace/trace_messages.h"

namespace prnfwd::trace {

namespace {

struct MessageEntry {
  uint16_t number;
  const char* format;
};

// Each table ends with an entry without a format, so that a group whose
// messages file is still empty has a table all the same.
#define PRNFWD_MSG(name, number, format) {number, format},
constexpr MessageEntry kDriverMessages[] = {
#include "driver/driver_messages.def"
    {0, nullptr}};
constexpr MessageEntry kTransportMessages[] = {
#include "transport/transport_messages.def"
    {0, nullptr}};
constexpr MessageEntry kProtocolMessages[] = {
#include "protocol/protocol_messages.def"
    {0, nullptr}};
constexpr MessageEntry kPortMessages[] = {
#include "port/port_messages.def"
    {0, nullptr}};
#undef PRNFWD_MSG

template <std::size_t N>
constexpr bool NumbersUnique(const MessageEntry (&table)[N]) {
  for (std::size_t i = 0; i + 1 < N; ++i)
    for (std::size_t j = i + 1; j + 1 < N; ++j)
      if (table[i].number == table[j].number) return false;
  return true;
}
static_assert(NumbersUnique(kDriverMessages), "two driver messages share a number");
static_assert(NumbersUnique(kTransportMessages), "two transport messages share a number");
static_assert(NumbersUnique(kProtocolMessages), "two protocol messages share a number");
static_assert(NumbersUnique(kPortMessages), "two port messages share a number");

struct GroupEntry {
  const winapi::GUID* guid;
  const char* name;
  const MessageEntry* messages;  // ended by an entry without a format
};

template <typename Msg>
constexpr GroupEntry Group(const MessageEntry* messages) {
  return {&MessageGroup<Msg>::kGuid, MessageGroup<Msg>::kName, messages};
}

constexpr GroupEntry kGroups[] = {
    Group<DriverMsg>(kDriverMessages),
    Group<TransportMsg>(kTransportMessages),
    Group<ProtocolMsg>(kProtocolMessages),
    Group<PortMsg>(kPortMessages),
};

}  // namespace

MessageFormat LookupMessageFormat(const winapi::GUID& messageGuid, uint16_t number) {
  for (const GroupEntry& group : kGroups) {
    if (!(*group.guid == messageGuid)) continue;
    for (const MessageEntry* m = group.messages; m->format != nullptr; ++m)
      if (m->number == number) return {group.name, m->format};
    return {group.name, nullptr};
  }
  return {nullptr, nullptr};
}

}  // namespace prnfwd::trace
