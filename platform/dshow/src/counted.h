// The IUnknown of this library's own small objects, which are never aggregated.
#pragma once

#include <atomic>

#include "dshow/objbase.h"

namespace tv::dshow {

// One reference count, the object deleted at the last Release, and a
// QueryInterface that answers IUnknown and the interfaces `Derived::Answers(riid)`
// accepts with the one `Interface` pointer. Thread-safe (the count is atomic).
// `Derived` keeps its destructor private and befriends this class.
template <class Derived, class Interface>
class Counted : public Interface {
 public:
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    if (ppv == nullptr) return E_POINTER;
    if (riid != IID_IUnknown && !Derived::Answers(riid)) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++m_cRef; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --m_cRef;
    if (left == 0) delete static_cast<Derived*>(this);
    return left;
  }

 protected:
  Counted() = default;
  ~Counted() = default;

 private:
  std::atomic<ULONG> m_cRef{1};
};

}  // namespace tv::dshow
