// Helpers of the log tests: text conversion, reading the UTF-16 log file, and a
// capture of the debugger output.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "log/LogEngine.h"
#include "win32/debug.h"

namespace logtest {

inline std::u16string U16(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

inline std::string ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The file's UTF-16LE code units, byte-order mark included.
inline std::u16string ReadUtf16(const std::string& path) {
  std::string bytes = ReadBytes(path);
  std::u16string text;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                         (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return text;
}

// Lines of a text without its byte-order mark, split at "\r\n".
inline std::vector<std::u16string> Lines(std::u16string text) {
  if (!text.empty() && text[0] == 0xFEFF) text.erase(0, 1);
  std::vector<std::u16string> lines;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(u"\r\n", start);
    if (end == std::u16string::npos) break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

inline std::string Narrow(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Collects what the debugger output receives while it lives.
class DebugCapture {
 public:
  DebugCapture()
      : scoped_([this](const std::u16string& text) {
          std::lock_guard<std::mutex> guard(lock_);
          texts_.push_back(text);
        }) {}
  std::vector<std::u16string> Texts() {
    std::lock_guard<std::mutex> guard(lock_);
    return texts_;
  }
  // The texts joined, split at "\n" (the IDE output writes the line, then "\n").
  std::vector<std::u16string> Lines() {
    std::u16string all;
    for (auto& t : Texts()) all += t;
    std::vector<std::u16string> lines;
    size_t start = 0;
    for (size_t end; (end = all.find(u'\n', start)) != std::u16string::npos; start = end + 1)
      lines.push_back(all.substr(start, end - start));
    return lines;
  }

 private:
  std::mutex lock_;
  std::vector<std::u16string> texts_;
  tv::win32::ScopedDebugOutputCapture scoped_;
};

// The SDK's log engine writing every record to the debugger output at the line
// detail `ideDetail`; closed with LogClose(NUVGRB_LOG_HANDLE).
inline void OpenSdkLog(DWORD ideDetail) {
  EXPECT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
  EXPECT_EQ(LogOpen(NUVGRB_LOG_HANDLE, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, ideDetail), 0);
  LogSetSeverityThreshold(NUVGRB_LOG_HANDLE, LOG_OUTPUT_IDE, 0);
}

// The SDK's log engine writing every record (debugger output, line detail 1 unless
// told otherwise) while it lives, so a test can look for the records its calls
// wrote ("ERROR: 13; text").
// Thread-safety: thread-safe (records of every thread are collected).
class SdkLogCapture {
 public:
  explicit SdkLogCapture(DWORD ideDetail = 1) {
    OpenSdkLog(ideDetail);
    capture_.emplace();
  }
  ~SdkLogCapture() {
    capture_.reset();
    LogClose(NUVGRB_LOG_HANDLE);
  }
  SdkLogCapture(const SdkLogCapture&) = delete;
  SdkLogCapture& operator=(const SdkLogCapture&) = delete;
  std::vector<std::u16string> Lines() { return capture_->Lines(); }
  // How many record lines contain `text`; Has: at least one.
  size_t Count(const std::u16string& text) {
    size_t n = 0;
    for (const auto& line : Lines())
      if (line.find(text) != std::u16string::npos) ++n;
    return n;
  }
  bool Has(const std::u16string& text) { return Count(text) != 0; }
  // A record line that begins with `prefix`.
  bool HasLineStarting(const std::u16string& prefix) {
    for (const auto& line : Lines())
      if (line.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  std::optional<DebugCapture> capture_;
};

}  // namespace logtest
