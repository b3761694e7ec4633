// The classes built into this library and the categories they are listed in.
#pragma once

#include <condition_variable>
#include <mutex>

#include "dshow/streams.h"

namespace tv::dshow {

// A sample that lends bytes its filter does not own (an encoder's packet, the
// muxer's output) to one delivery, in place of a copy into an allocator's
// buffer. Deliver() waits until every reference the receiver took is given
// back, so the bytes are never read after it returns. Not an allocator's: the
// last Release only wakes the delivering thread. One delivery at a time.
class LentSample final : public CMediaSample {
 public:
  LentSample() : CMediaSample(u"lent bytes", nullptr, nullptr, nullptr, 0) {}

  STDMETHODIMP_(ULONG) Release() override {
    LONG left = --m_cRef;
    if (left == 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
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
    std::unique_lock<std::mutex> lock(m_mutex);
    m_back.wait(lock, [this] { return m_cRef == 0; });
    SetPointer(nullptr, 0);
    return hr;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_back;
};

struct BuiltinClass {
  const CLSID* clsid;
  const WCHAR* name;  // friendly name
  LPFNNewCOMObject create;
  const CLSID* category;  // the device category that lists it, or null
  DWORD merit;
};

// Every built-in class; the compressors only when the installed codec library
// has their encoder.
const std::vector<BuiltinClass>& BuiltinClasses();

CUnknown* CreateFilterGraph(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateCaptureGraphBuilder(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateFilterMapper(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateDeviceEnumerator(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateAviMux(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateFileWriter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateColourConverter(LPUNKNOWN outer, HRESULT* phr);
CUnknown* CreateCompressorPage(LPUNKNOWN outer, HRESULT* phr);

// The compressor classes whose encoders exist here, in a fixed order.
void AppendCompressorClasses(std::vector<BuiltinClass>* out);

// One registered filter as the registry or the built-in table lists it.
struct CategoryEntry {
  CLSID clsid;
  std::u16string friendlyName;
  DWORD merit;
};

// The members of a category: built-in ones first, then HKEY_CLASSES_ROOT
// "CLSID\{category}\Instance\*" in key order.
std::vector<CategoryEntry> CategoryMembers(REFCLSID category);

std::u16string GuidText(REFGUID g);

}  // namespace tv::dshow
