// The trace facility with every trace point compiled out. Only the benchmark
// build of the driver without trace points sees this header: it comes first
// on that build's include path, takes the real facility, and turns each point
// into code the compiler drops (its values stay referenced, so nothing that is
// computed only for a trace point draws an unused-variable warning).
#pragma once

#include "../../../src/drivers/vd/prnfwd/common/trace/trace.h"

#undef PRNFWD_TRACE
#define PRNFWD_TRACE(flag, level, msg, ...)                      \
  do {                                                           \
    if (false) ::prnfwd::trace::detail::EmitValues((msg), __VA_ARGS__); \
  } while (0)

// A path built with and without its trace points always takes the one without.
#undef PRNFWD_TRACE_ANY
#define PRNFWD_TRACE_ANY() false
