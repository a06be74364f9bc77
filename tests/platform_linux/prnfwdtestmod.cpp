// A module for the loader tests: one plain export and a string table.
#include "linux/linux_loader.h"

#define PRNFWDTESTMOD_EXPORT extern "C" __attribute__((visibility("default")))

PRNFWDTESTMOD_EXPORT int prnfwdtestmod_answer();
PRNFWDTESTMOD_EXPORT const char* prnfwd_string_resource(unsigned id);

int prnfwdtestmod_answer() { return 42; }

const char* prnfwd_string_resource(unsigned id) {
  switch (id) {
    case 49152:
      return "Test module job";
    case 7:
      return "";
    default:
      return nullptr;
  }
}

// The export has the type LoadStringA calls it through.
static_assert(sizeof(static_cast<winapi::internal::StringResourceFn>(&prnfwd_string_resource)) > 0);
