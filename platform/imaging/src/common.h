// Argument checks and the row loop shared by the primitives.
#pragma once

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

// Calls body(y) for every row. Rows go to OpenMP threads in blocks of about 64 KiB
// handed out on demand, so a thread that the system holds up does not hold up the
// others; each row is written by exactly one thread, whatever the split.
template <typename Body>
inline void ForEachRow(int height, std::int64_t rowBytes, Body&& body) {
  if (static_cast<std::int64_t>(height) * rowBytes < kParallelBytes || height < 2) {
    for (int y = 0; y < height; ++y) body(y);
    return;
  }
  const int block =
      static_cast<int>(std::max<std::int64_t>(1, 65536 / std::max<std::int64_t>(rowBytes, 1)));
#pragma omp parallel for schedule(dynamic, block)
  for (int y = 0; y < height; ++y) body(y);
}

}  // namespace tv::imaging
