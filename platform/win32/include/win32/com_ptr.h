// ComPtr<T>: owns one reference on a COM interface, so whoever holds it says once
// that the reference is released, on every path. Copies take a reference of their
// own, moves hand it over; Attach adopts a reference the caller already has (an
// out-parameter's), Detach hands one out.
//
// Thread-safety: thread-bound, like the raw pointer it stands for; the object's own
// reference count is thread-safe.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "win32/com.h"

template <class T>
class ComPtr {
  static_assert(std::is_base_of_v<IUnknown, T>, "ComPtr holds COM interfaces");

 public:
  ComPtr() noexcept = default;
  ComPtr(std::nullptr_t) noexcept {}
  // Takes a reference of its own on `p`; the caller keeps the one it has.
  explicit ComPtr(T* p) noexcept : p_(p) { AddRefHeld(); }
  ComPtr(const ComPtr& other) noexcept : p_(other.p_) { AddRefHeld(); }
  ComPtr(ComPtr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  // From an interface derived from T, as a plain pointer converts.
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(const ComPtr<U>& other) noexcept : p_(other.Get()) {
    AddRefHeld();
  }
  template <class U, class = std::enable_if_t<std::is_convertible_v<U*, T*>>>
  ComPtr(ComPtr<U>&& other) noexcept : p_(other.Detach()) {}
  ~ComPtr() { Reset(); }

  ComPtr& operator=(const ComPtr& other) noexcept {
    // AddRef before Release: assigning an object to itself must not free it.
    ComPtr(other).Swap(*this);
    return *this;
  }
  ComPtr& operator=(ComPtr&& other) noexcept {
    ComPtr(std::move(other)).Swap(*this);
    return *this;
  }
  ComPtr& operator=(std::nullptr_t) noexcept {
    Reset();
    return *this;
  }

  T* Get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }

  // Releases the reference held, if any.
  void Reset() noexcept {
    if (T* old = std::exchange(p_, nullptr)) old->Release();
  }
  // Adopts a reference the caller owns (no AddRef), releasing the one held.
  void Attach(T* p) noexcept {
    if (T* old = std::exchange(p_, p)) old->Release();
  }
  // Hands the reference out to the caller, who then releases it.
  [[nodiscard]] T* Detach() noexcept { return std::exchange(p_, nullptr); }
  // For an out-parameter that delivers a new reference: releases the one held first.
  T** ReleaseAndGetAddressOf() noexcept {
    Reset();
    return &p_;
  }
  // The same, typed for CoCreateInstance and QueryInterface.
  void** ReleaseAndGetVoidAddressOf() noexcept {
    return reinterpret_cast<void**>(ReleaseAndGetAddressOf());
  }
  // Gives the caller a reference of its own (an out-parameter of a COM method).
  HRESULT CopyTo(T** out) const noexcept {
    if (out == nullptr) return E_POINTER;
    *out = p_;
    if (p_ != nullptr) p_->AddRef();
    return S_OK;
  }
  // QueryInterface for `iid` into `out`, which is emptied when the object has no
  // such interface (or this holds none: E_POINTER).
  template <class U>
  HRESULT As(REFIID iid, ComPtr<U>* out) const noexcept {
    if (out == nullptr) return E_POINTER;
    void** slot = out->ReleaseAndGetVoidAddressOf();
    if (p_ == nullptr) return E_POINTER;
    HRESULT hr = p_->QueryInterface(iid, slot);
    if (FAILED(hr)) *slot = nullptr;
    return hr;
  }
  void Swap(ComPtr& other) noexcept { std::swap(p_, other.p_); }

 private:
  void AddRefHeld() noexcept {
    if (p_ != nullptr) p_->AddRef();
  }
  T* p_ = nullptr;
};

template <class T, class U>
bool operator==(const ComPtr<T>& a, const ComPtr<U>& b) noexcept {
  return a.Get() == b.Get();
}
template <class T>
bool operator==(const ComPtr<T>& a, std::nullptr_t) noexcept {
  return a.Get() == nullptr;
}

// A ComPtr that takes over the caller's reference on `p` (a new object's first
// one, or an out-parameter's) instead of taking one of its own.
template <class T>
ComPtr<T> AdoptComPtr(T* p) noexcept {
  ComPtr<T> out;
  out.Attach(p);
  return out;
}
