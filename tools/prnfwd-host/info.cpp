// `prnfwd-host info`: loads and opens the driver and shows what it reports
// about itself, the channels it hooked and the settings it read.
#include "info.h"

#include <cstdio>
#include <string>

#include "open_status.h"
#include "session.h"

namespace prnfwd::host {

void InfoHelp() {
  std::printf(
      "usage: prnfwd-host info [options]\n"
      "\n"
      "Loads and opens the driver, then shows its module information, the channel\n"
      "numbers of the mapped ports, the mode, and the settings as the driver read them.\n"
      "\n"
      "options:\n"
      "%s"
      "  --help                 this text\n",
      kEngineOptionsHelp);
}

// Prepare, Load and Open must run in this order, each needing the one before. A failed Prepare
// counts as a usage error, a failed Load or Open as a failure of the run.
int RunInfo(int argc, char** argv) {
  EngineOptions options;
  for (int i = 0; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      InfoHelp();
      return kExitOk;
    }
    std::string error;
    const int taken = TakeEngineOption(argc, argv, &i, &options, &error);
    // This command has no options of its own beyond help, so an argument that TakeEngineOption
    // does not know (0) is as wrong as one it rejects (-1); only the message differs.
    if (taken < 0 || taken == 0) {
      std::fprintf(stderr, "prnfwd-host info: %s\n", taken < 0 ? error.c_str() : ("unknown argument " + arg).c_str());
      return kExitUsage;
    }
  }

  Session session;
  std::string error;
  if (!session.Prepare(options, &error)) {
    std::fprintf(stderr, "prnfwd-host: %s\n", error.c_str());
    return kExitUsage;
  }
  if (!session.Load(&error)) {
    std::fprintf(stderr, "prnfwd-host: %s\n", error.c_str());
    return kExitFailed;
  }
  // Two outcomes are kept apart: Open returning false ends the command, while a nonzero openResult
  // is the driver's own answer. With the latter the report is still printed in full, and only the
  // exit code at the end shows the failure.
  uint32_t openResult = 0;
  if (!session.Open(&openResult, &error)) {
    std::fprintf(stderr, "prnfwd-host: %s\n", error.c_str());
    return kExitFailed;
  }
  hostengine::Engine& engine = session.engine();

  std::printf("library        %s\n", session.libraryPath().c_str());
  std::printf("open           %u%s\n", openResult,
              openResult == 0 ? "" : (" (" + DescribeDriverOpenResult(openResult) + ")").c_str());
  std::printf("mode           %s\n", options.direct ? "device (DirectPortAccess 1)" : "spooler (DirectPortAccess 0)");

  ModuleInfo info;
  // Unreadable module information replaces this block with the reason but neither stops the report
  // nor changes the exit code.
  if (session.ReadModuleInfo(&info, &error)) {
    std::printf("module information\n");
    std::printf("  length       %u\n", info.length);
    std::printf("  bytes 3-5    %u %u %u\n", info.byte3, info.byte4, info.byte5);
    std::printf("  channel mask 0x%08X\n", info.channelMask);
    std::printf("  value at 40  %u\n", info.value40);
    std::printf("  window       %u / %u\n", info.windowA, info.windowB);
    std::printf("  LPT mask     0x%02X\n", info.lptMask);
    std::printf("  COM mask     0x%02X\n", info.comMask);
  } else {
    std::printf("module information: %s\n", error.c_str());
  }

  std::printf("channels\n");
  for (const MappedPort& port : kPorts) {
    const uint16_t channel = engine.ChannelNumber(port.channelName);
    // The destination depends on the mode, so the same port can show a device with --direct and a
    // printer without it.
    const Destination d = DestinationOf(port, options.direct, session);
    std::printf("  %-8s %3u  %-4s -> %-6s %s%s\n", port.channelName, channel, port.name, port.localPort,
                d.description.c_str(), engine.HasCallback(channel) ? "" : "  (not hooked)");
  }

  std::printf("settings (as the driver read them)\n");
  // This walks the reads the engine recorded, not kSettings, so the list follows what was actually
  // asked for and the answer that was given.
  for (const hostengine::SettingRead& read : engine.SettingReads()) {
    const std::string name = read.section + "." + read.key;
    // A null result means that no configured value was found for the setting, so the answer shown
    // is marked as the default.
    const bool given = session.ConfiguredValue(read.section, read.key) != nullptr;
    std::printf("  %-36s %s%s\n", name.c_str(), read.kind == hostengine::SettingRead::kString
                                                    ? ("\"" + read.answer + "\"").c_str()
                                                    : read.answer.c_str(),
                given ? "" : "  (default)");
  }
  return openResult == 0 ? kExitOk : kExitFailed;
}

}  // namespace prnfwd::host
