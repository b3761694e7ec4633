/*
 * Hands out image buffers whose rows start on 64-byte boundaries: the typed entry points pass
 * their bytes per pixel to one shared allocator, which reports the row stride, and ippiFree
 * returns the memory through std::free.
 */
#include <cstdlib>

#include "common.h"

namespace tv::imaging {
namespace {

constexpr std::int64_t kAlign = 64;
constexpr std::int64_t kMaxImageBytes = std::int64_t{1} << 40;

void* Allocate(int width, int height, std::int64_t pixelBytes, int* pStepBytes) {
  if (width <= 0 || height <= 0) return nullptr;
  // Rounds the row up to a multiple of 64 bytes: 100 pixels of 3 bytes are 300, giving a step of
  // 320.
  const std::int64_t step = (width * pixelBytes + kAlign - 1) / kAlign * kAlign;
  // The step must fit the caller's int; testing that first also keeps step * height within 64
  // bits.
  if (step > INT32_MAX || step * height > kMaxImageBytes) return nullptr;
  void* p = std::aligned_alloc(kAlign, static_cast<std::size_t>(step * height));
  if (p != nullptr && pStepBytes != nullptr) *pStepBytes = static_cast<int>(step);
  return p;
}

}  // namespace
}  // namespace tv::imaging

using tv::imaging::Allocate;

Ipp8u* ippiMalloc_8u_C1(int w, int h, int* step) {
  return static_cast<Ipp8u*>(Allocate(w, h, 1, step));
}
Ipp8u* ippiMalloc_8u_C3(int w, int h, int* step) {
  return static_cast<Ipp8u*>(Allocate(w, h, 3, step));
}
Ipp8u* ippiMalloc_8u_C4(int w, int h, int* step) {
  return static_cast<Ipp8u*>(Allocate(w, h, 4, step));
}
Ipp16u* ippiMalloc_16u_C1(int w, int h, int* step) {
  return static_cast<Ipp16u*>(Allocate(w, h, 2, step));
}
Ipp16u* ippiMalloc_16u_C3(int w, int h, int* step) {
  return static_cast<Ipp16u*>(Allocate(w, h, 6, step));
}
Ipp16u* ippiMalloc_16u_C4(int w, int h, int* step) {
  return static_cast<Ipp16u*>(Allocate(w, h, 8, step));
}
Ipp16u* ippiMalloc_16u_AC4(int w, int h, int* step) {
  return static_cast<Ipp16u*>(Allocate(w, h, 8, step));
}
void ippiFree(void* ptr) {
  std::free(ptr);
}
