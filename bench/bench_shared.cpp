/*
 * Function-local statics are initialised on first call, so start-up registration can use them.
 */
#include "bench_shared.h"

namespace bench_shared {

int& LiveSessions() {
  static int live = 0;
  return live;
}

MakeFeeder& FeederMaker(int build) {
  static MakeFeeder makers[2] = {};
  return makers[build];
}

}  // namespace bench_shared
