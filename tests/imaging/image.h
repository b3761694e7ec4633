// Small owned images for the primitive tests: rows padded past their pixels so that
// steps are honoured and overruns show up as changed padding.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/ippi.h"

namespace tv::imaging::test {

template <typename T>
struct Image {
  Image(int w, int h, int samples, T fill = 0, int padSamples = 3)
      : width(w),
        height(h),
        samples(samples),
        rowSamples(w * samples + padSamples),
        data(static_cast<std::size_t>(rowSamples) * h, fill) {}
  T& at(int x, int y, int c = 0) {
    return data[static_cast<std::size_t>(y) * rowSamples + x * samples + c];
  }
  T at(int x, int y, int c = 0) const {
    return data[static_cast<std::size_t>(y) * rowSamples + x * samples + c];
  }
  T* ptr() { return data.data(); }
  const T* ptr() const { return data.data(); }
  int step() const { return rowSamples * static_cast<int>(sizeof(T)); }
  IppiSize size() const { return {width, height}; }

  int width, height, samples, rowSamples;
  std::vector<T> data;
};

}  // namespace tv::imaging::test
