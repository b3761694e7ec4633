// UniqueHandle: owns one kernel-object HANDLE and closes it with CloseHandle when
// it is reset, reassigned or destroyed, so a handle is closed once, on every path.
// Both null and INVALID_HANDLE_VALUE mean "none" (CreateFile answers the one,
// CreateEvent and the other creators the other), so the creator's result can be
// taken as it comes.
//
// Thread-safety: thread-bound, like the HANDLE it holds.
#pragma once

#include <utility>

#include "win32/sync.h"

class UniqueHandle {
 public:
  UniqueHandle() noexcept = default;
  // Adopts `h`: the caller no longer closes it.
  explicit UniqueHandle(HANDLE h) noexcept : h_(Valid(h) ? h : nullptr) {}
  UniqueHandle(UniqueHandle&& other) noexcept : h_(other.Detach()) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    Attach(other.Detach());
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { Close(); }

  // The handle, or null when none is held (never INVALID_HANDLE_VALUE).
  HANDLE Get() const noexcept { return h_; }
  explicit operator bool() const noexcept { return h_ != nullptr; }

  // Closes the handle held, if any; false when CloseHandle refused it.
  bool Close() noexcept {
    HANDLE h = std::exchange(h_, nullptr);
    return h == nullptr || CloseHandle(h) != FALSE;
  }
  // Closes the handle held and adopts `h`.
  void Attach(HANDLE h) noexcept {
    if (h_ == h && h != nullptr) return;  // adopting itself would close what it keeps
    Close();
    h_ = Valid(h) ? h : nullptr;
  }
  // Hands the handle to the caller, who closes it.
  [[nodiscard]] HANDLE Detach() noexcept { return std::exchange(h_, nullptr); }

 private:
  static bool Valid(HANDLE h) noexcept { return h != nullptr && h != INVALID_HANDLE_VALUE; }
  HANDLE h_ = nullptr;
};
