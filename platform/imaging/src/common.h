// Argument checks and the row loop shared by the primitives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "imaging/ippi.h"
#include "imaging/parallel.h"

namespace tv::imaging {

inline IppStatus CheckImage(const void* p, int step, IppiSize roi, std::int64_t pixelBytes) {
  if (p == nullptr) return ippStsNullPtrErr;
  if (roi.width <= 0 || roi.height <= 0) return ippStsSizeErr;
  // Padding beyond the row's pixels is accepted, a shorter step is not: 100 pixels of 3 bytes need
  // at least 300.
  if (step <= 0 || static_cast<std::int64_t>(step) < roi.width * pixelBytes) return ippStsStepErr;
  return ippStsNoErr;
}

template <typename T>
inline T* Row(T* base, int step, std::int64_t y) {
  using Byte = std::conditional_t<std::is_const_v<T>, const std::uint8_t, std::uint8_t>;
  // Steps count bytes, not samples, so the offset is added to a byte pointer, in 64 bits for large
  // images.
  return reinterpret_cast<T*>(reinterpret_cast<Byte*>(base) + y * static_cast<std::int64_t>(step));
}

}  // namespace tv::imaging
