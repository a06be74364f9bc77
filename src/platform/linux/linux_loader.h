// String resources on Linux.
//
// Shared objects carry no resource section. A module that has strings to offer
// exports one lookup function under the name below, with C linkage:
//
//   extern "C" const char* prnfwd_string_resource(unsigned id);
//
// It returns the NUL-terminated text of string `id`, or null when the module
// has no such string. The text must stay valid while the module is loaded.
// LoadStringA(module, id, ...) looks the function up in `module` (with dlsym,
// so for the executable's handle the global scope is searched) and copies what
// it returns; a module without the export has no strings.
#pragma once

namespace winapi::internal {

inline constexpr char kStringResourceSymbol[] = "prnfwd_string_resource";
using StringResourceFn = const char* (*)(unsigned id);

}  // namespace winapi::internal
