// Argument checks and the row loop shared by the primitives.
#pragma once

#include <omp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "imaging/ippi.h"

namespace tv::imaging {

// Below this many bytes per call, starting threads costs more than it saves.
constexpr std::int64_t kParallelBytes = 256 * 1024;

inline IppStatus CheckImage(const void* p, int step, IppiSize roi, std::int64_t pixelBytes) {
  if (p == nullptr) return ippStsNullPtrErr;
  if (roi.width <= 0 || roi.height <= 0) return ippStsSizeErr;
  if (step <= 0 || static_cast<std::int64_t>(step) < roi.width * pixelBytes) return ippStsStepErr;
  return ippStsNoErr;
}

template <typename T>
inline T* Row(T* base, int step, std::int64_t y) {
  using Byte = std::conditional_t<std::is_const_v<T>, const std::uint8_t, std::uint8_t>;
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + y * static_cast<std::int64_t>(step));
}

// Calls body(y) for every row. Rows go to OpenMP threads in blocks handed out on
// demand, so a thread that the system holds up does not hold up the
// others; each row is written by exactly one thread, whatever the split.
template <typename Body>
inline void ForEachRow(int height, std::int64_t rowBytes, Body&& body) {
  if (static_cast<std::int64_t>(height) * rowBytes < kParallelBytes || height < 2) {
    for (int y = 0; y < height; ++y) body(y);
    return;
  }
  // At least 64 KiB, and at most about eight blocks per thread: long runs of rows
  // keep the prefetchers streaming and read the rows around a block only once.
  const std::int64_t byBytes = 65536 / std::max<std::int64_t>(rowBytes, 1);
  const std::int64_t byThreads = height / (8 * std::int64_t{omp_get_max_threads()});
  const int block = static_cast<int>(std::max<std::int64_t>({1, byBytes, byThreads}));
#pragma omp parallel for schedule(dynamic, block)
  for (int y = 0; y < height; ++y) body(y);
}

}  // namespace tv::imaging
