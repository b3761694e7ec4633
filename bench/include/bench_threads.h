// Thread counts of the benchmarks that run a case at one thread and at one per
// processor: the image library's count, and one call that gives the SDK's loops
// and the peer's (OpenCV, where the benchmark links it) the same number.
#pragma once

#include "imaging/ippi.h"

#if TV_BENCH_OPENCV
#include <opencv2/core.hpp>
#endif

namespace tvbench {

// Threads the image library uses by default (one per processor it may run on).
inline int Processors() {
  static const int n = [] {
    int threads = 1;
    ippGetNumThreads(&threads);
    return threads;
  }();
  return n;
}

inline void SetThreads(int threads) {
  ippSetNumThreads(threads);
#if TV_BENCH_OPENCV
  cv::setNumThreads(threads);
#endif
}

}  // namespace tvbench
