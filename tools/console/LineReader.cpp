/*
 * Cuts the bytes read through a file handle into text lines of limited length. Next takes bytes
 * one at a time from a buffer that Fill reloads once it is used up, then converts the collected
 * line to UTF-16 in one go. Bytes after a line end stay buffered for the following call.
 */
#include "LineReader.h"

namespace tvconsole {

namespace {
// A UTF-8 character takes at most 4 bytes, so more bytes than this can never
// convert to maxChars characters.
constexpr size_t kBytesPerChar = 4;
}  // namespace

LineReader::LineReader(HANDLE file, bool owned, size_t maxChars)
    : file_(file), owned_(owned), maxChars_(maxChars), buffer_(4096) {}

LineReader::~LineReader() {
  if (owned_ && file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
}

bool LineReader::Fill() {
  if (eof_ || file_ == INVALID_HANDLE_VALUE) return false;
  DWORD got = 0;
  // A failed read and a read of zero bytes both end the input, and eof_ keeps later calls from
  // reading again.
  if (!ReadFile(file_, buffer_.data(), DWORD(buffer_.size()), &got, nullptr) || got == 0) {
    eof_ = true;
    return false;
  }
  pos_ = 0;
  end_ = got;
  return true;
}

LineReader::Result LineReader::Next(std::u16string* line) {
  line->clear();
  std::string bytes;
  bool tooLong = false, any = false;
  for (;;) {
    if (pos_ == end_ && !Fill()) break;
    any = true;
    char c = buffer_[pos_++];
    if (c == '\n') break;
    if (tooLong) continue;
    bytes.push_back(c);
    // With maxChars_ at 4095 the 16381st byte sets tooLong; the rest of the line is then consumed
    // but not stored, which bounds the memory used.
    if (bytes.size() > maxChars_ * kBytesPerChar) tooLong = true;
  }
  // A blank line has set any through its line end, so it comes back as kLine with empty text.
  if (!any) return Result::kEnd;
  if (tooLong) return Result::kTooLong;
  if (!bytes.empty()) {
    int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()), nullptr, 0);
    line->resize(size_t(n > 0 ? n : 0));
    if (n > 0)
      MultiByteToWideChar(CP_ACP, 0, bytes.data(), int(bytes.size()),
                          reinterpret_cast<LPWSTR>(line->data()), n);
  }
  if (line->size() > maxChars_) {
    line->clear();
    return Result::kTooLong;
  }
  return Result::kLine;
}

HANDLE OpenScript(const char* fileName) {
  if (!fileName) return INVALID_HANDLE_VALUE;
  return CreateFileA(fileName, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace tvconsole
