// prnfwd-host: a command-line host engine and remote host for the printer-port
// driver. It loads libprnfwd.so as the engine does and prints files through
// it, replays protocol scripts against it, or shows what it reports.
#include <cstdio>
#include <cstring>
#include <string>

#include "cli.h"
#include "info.h"
#include "print.h"
#include "replay.h"

namespace {

void Help() {
  std::printf(
      "usage: prnfwd-host COMMAND [options]\n"
      "\n"
      "Plays the host engine and the remote host around the printer-port driver\n"
      "(libprnfwd.so), loading the library the way the engine does.\n"
      "\n"
      "commands:\n"
      "  print FILE...    print each file as one job through a mapped port\n"
      "  replay SCRIPT    play a protocol script and check the driver's answers\n"
      "  info             show the driver's module information, channels and settings\n"
      "\n"
      "Run \"prnfwd-host COMMAND --help\" for a command's options.\n");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace prnfwd::host;
  if (argc < 2) {
    Help();
    return kExitUsage;
  }
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    Help();
    return kExitOk;
  }
  if (command == "print") {
    PrintOptions options;
    std::string error;
    bool help = false;
    if (!ParsePrintOptions(argc - 2, argv + 2, &options, &error, &help)) {
      if (help) {
        PrintHelp();
        return kExitOk;
      }
      std::fprintf(stderr, "prnfwd-host print: %s (see --help)\n", error.c_str());
      return kExitUsage;
    }
    return RunPrint(options);
  }
  if (command == "replay") return RunReplay(argc - 2, argv + 2);
  if (command == "info") return RunInfo(argc - 2, argv + 2);
  std::fprintf(stderr, "prnfwd-host: unknown command \"%s\" (print, replay, info; see --help)\n", command.c_str());
  return kExitUsage;
}
