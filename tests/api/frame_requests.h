// Counts the driver's "Frame NOT ready" lines: the driver logs one whenever a
// grab thread's request for the next frame finds none and waits. The grab thread
// sends one when it starts and then after each frame, once it gave that frame's
// buffer back, so a count that rose tells that a frame was handled to the end.
// Also counts the frames given back (the driver logs each buffer freed), which
// tells how many were handled to the end however many waited for the thread.
// Create it before the device host starts (the driver reads its log options
// then); the test must link the KMDF host (platform/kernel/src/fx on its include
// path). Thread-safe.
#pragma once

#include <windows.h>

#include <mutex>
#include <string>

#include "fx.h"
#include "tv_test.h"

namespace apitest {

class FrameRequestCounter {
 public:
  FrameRequestCounter() {
    // The DMA class, to the debugger.
    for (const auto& [name, value] :
         {std::pair{u"LogEnabled", 1u}, {u"LogLevel", 0x10u}, {u"LogOutput", 1u}}) {
      HKEY key;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE,
                          u"SYSTEM\\CurrentControlSet\\Services\\TView_Ex\\Parameters", 0, nullptr,
                          0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        continue;
      const DWORD v = value;
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
      RegCloseKey(key);
    }
    tv::kmdf::SetDebugSink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t at = text.find("Frame NOT ready"); at != std::string::npos;
           at = text.find("Frame NOT ready", at + 1))
        ++count_;
      for (size_t at = text.find("DMA_BUFFER_FREE,"); at != std::string::npos;
           at = text.find("DMA_BUFFER_FREE,", at + 1))
        ++givenBack_;
    });
  }
  ~FrameRequestCounter() { tv::kmdf::SetDebugSink(nullptr); }
  FrameRequestCounter(const FrameRequestCounter&) = delete;
  FrameRequestCounter& operator=(const FrameRequestCounter&) = delete;

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }
  // Waits until the count passed `before`.
  bool AwaitAbove(size_t before) {
    return tv::test::WaitFor([&] { return Count() > before; });
  }
  // Frames of any port whose buffer a grab thread gave back: its callback had
  // returned for each.
  size_t GivenBack() {
    std::lock_guard<std::mutex> lock(mutex_);
    return givenBack_;
  }

 private:
  std::mutex mutex_;
  size_t count_ = 0;      // mutex_
  size_t givenBack_ = 0;  // mutex_
};

}  // namespace apitest
