// A sample over bytes its deliverer does not own.
#pragma once

#include <condition_variable>

#include "dshow/streams.h"

namespace tv::dshow {

// A sample that lends bytes its filter does not own (an encoder's packet, the
// muxer's output, a caller's frame) to one delivery, in place of a copy into an
// allocator's buffer. Deliver() waits until every reference the receiver took is given
// back, so the bytes are never read after it returns. Not an allocator's: the
// last Release only wakes the delivering thread. One delivery at a time.
class LentSample final : public CMediaSample {
 public:
  LentSample() : CMediaSample(u"lent bytes", nullptr, nullptr, nullptr, 0) {}

  STDMETHODIMP_(ULONG) Release() override {
    LONG left = --m_cRef;
    if (left == 0) {
      tv::MutexLock lock(m_mutex);
      m_back.notify_all();
    }
    return ULONG(left);
  }

  // Lends `length` bytes at `data`, flags and times fresh; the caller sets them.
  void Lend(const BYTE* data, long length) {
    ResetProperties();
    SetPointer(const_cast<BYTE*>(data), length);
    m_lActual = length;
  }

  // Delivers through `pin` and waits for the sample to come back.
  HRESULT Deliver(CBaseOutputPin* pin) {
    AddRef();
    HRESULT hr = pin->Deliver(this);
    Release();
    tv::MutexLock lock(m_mutex);
    m_back.wait(lock.Native(), [this] { return m_cRef == 0; });
    SetPointer(nullptr, 0);
    return hr;
  }

 private:
  tv::Mutex m_mutex;  // guards no field: orders the last Release's wake-up
  std::condition_variable m_back;
};

}  // namespace tv::dshow
