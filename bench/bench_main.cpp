// The benchmark programs' main: Google Benchmark's, with the sink named in the
// context every report carries.
#include <benchmark/benchmark.h>

#include "bench_session.h"

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::AddCustomContext("sink", prnfwd::bench::SinkName());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
