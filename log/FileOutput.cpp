#include <cstdlib>
#include <cstring>

#include "log/LogEngine.h"

namespace {

const WCHAR kMutexName[] = u"QOLIB_WRITING_MUTEX";

bool IsSeparator(WCHAR c) {
  return c == u'\\' || c == u'/';
}

}  // namespace

FileOutput::FileOutput(bool truncate, bool datedName)
    : LogOutput(u"File_Output", LOG_OUTPUT_FILE, 0), truncate_(truncate), datedName_(datedName) {}

FileOutput::~FileOutput() {
  Close();
  std::free(baseName_);
}

bool FileOutput::SetBaseName(const WCHAR* baseName) {
  tv::MutexLock guard(lock_);
  std::free(baseName_);
  baseName_ = _wcsdup(baseName ? baseName : u"QLog");
  return baseName_ != nullptr;
}

void FileOutput::SetDirectory(const WCHAR* directory) {
  tv::MutexLock guard(lock_);
  lstrcpynW(directory_, directory ? directory : u"", MAX_PATH);
  // A directory without its separator would be glued to the file name
  // ("C:\LogsNUVGRB3.txt").
  size_t len = wcslen(directory_);
  if (len > 0 && len < MAX_PATH - 1 && !IsSeparator(directory_[len - 1])) {
    // Keep to the style of the path: a path the file search gave back in
    // slash form gets a slash.
    bool slashes = wcschr(directory_, u'/') && !wcschr(directory_, u'\\');
    directory_[len] = slashes ? u'/' : u'\\';
    directory_[len + 1] = 0;
  }
}

std::u16string FileOutput::GetDirectory() const {
  tv::MutexLock guard(lock_);
  return directory_;
}

bool FileOutput::BuildFileName(WCHAR* buffer) const {
  tv::MutexLock guard(lock_);
  return BuildFileNameLocked(buffer);
}

bool FileOutput::BuildFileNameLocked(WCHAR* buffer) const {
  const WCHAR* base = baseName_ ? baseName_ : u"QLog";
  int n;
  if (datedName_)
    n = _snwprintf(buffer, MAX_PATH - 1, u"%s%s_%02d_%02d_%04d.txt", directory_, base, day_, month_,
                   year_);
  else
    n = _snwprintf(buffer, MAX_PATH - 1, u"%s%s.txt", directory_, base);
  buffer[MAX_PATH - 1] = 0;
  if (n < 0 || n > MAX_PATH - 1) return false;
  buffer[n] = 0;
  return true;
}

bool FileOutput::LockMutex() {
  // An abandoned mutex (its last owner died while writing) is ours now: go on.
  DWORD r = WaitForSingleObject(mutex_, kMutexWaitMs);
  return r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
}

DWORD FileOutput::OpenFile(const WCHAR* name) {
  HANDLE file =
      CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                  truncate_ ? CREATE_ALWAYS : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  file_ = file;
  // Only an empty file gets the byte-order mark; the mutex keeps two processes
  // from both finding the file empty and one of them writing over the other's line.
  bool locked = mutex_ && LockMutex();
  LARGE_INTEGER size{};
  if (GetFileSizeEx(file_, &size) && size.QuadPart == 0) {
    static const BYTE kBom[2] = {0xFF, 0xFE};
    LARGE_INTEGER zero{};
    DWORD written = 0;
    if (SetFilePointerEx(file_, zero, nullptr, FILE_BEGIN))
      WriteFile(file_, kBom, sizeof kBom, &written, nullptr);
  }
  if (locked) ReleaseMutex(mutex_);
  return 0;
}

DWORD FileOutput::Open() {
  tv::MutexLock guard(lock_);
  SYSTEMTIME now;
  GetLocalTime(&now);
  if (now.wDay == day_ && now.wMonth == month_ && now.wYear == year_ && file_) return 0;
  day_ = now.wDay;
  month_ = now.wMonth;
  year_ = now.wYear;
  if (wcslen(directory_) > 3) {
    int r = SHCreateDirectoryExW(nullptr, directory_, nullptr);
    if (r != ERROR_SUCCESS && r != ERROR_FILE_EXISTS && r != ERROR_ALREADY_EXISTS)
      return static_cast<DWORD>(r);
  }
  WCHAR name[MAX_PATH];
  if (!BuildFileNameLocked(name)) return ERROR_FILENAME_EXCED_RANGE;
  if (!mutex_) {
    mutex_ = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kMutexName);
    if (!mutex_) {
      DWORD error = GetLastError();
      if (error != ERROR_FILE_NOT_FOUND) return error;
      mutex_ = CreateMutexW(nullptr, TRUE, kMutexName);
      if (!mutex_) return GetLastError();
      // Someone else may have created it in between; then we do not own it.
      if (GetLastError() != ERROR_ALREADY_EXISTS) ReleaseMutex(mutex_);
    }
  }
  DWORD error = OpenFile(name);
  if (error != 0) {
    CloseLocked();
    return error;
  }
  return 0;
}

int FileOutput::Write(const WCHAR* line, int length, const LogRecord* record) {
  tv::MutexLock guard(lock_);
  if (!file_ || !mutex_) return -1;
  if (!LockMutex()) return 0;  // a writer stuck elsewhere costs this one line
  if (record->day != day_ || record->month != month_ || record->year != year_) {
    day_ = record->day;
    month_ = record->month;
    year_ = record->year;
    FlushFileBuffers(file_);
    CloseHandle(file_);
    file_ = nullptr;
    WCHAR name[MAX_PATH];
    if (!BuildFileNameLocked(name) || OpenFile(name) != 0) {
      ReleaseMutex(mutex_);
      CloseLocked();
      return -1;
    }
  }
  if (length < 0) length = 0;
  if (length > kLineCapacity - 1) length = kLineCapacity - 1;
  // One write per line, so a writer killed in the middle cannot leave half a line
  // followed by the next writer's text.
  WCHAR buffer[kLineCapacity + 2];
  std::memcpy(buffer, line, static_cast<size_t>(length) * sizeof(WCHAR));
  buffer[length] = u'\r';
  buffer[length + 1] = u'\n';
  LARGE_INTEGER zero{};
  DWORD written = 0;
  if (SetFilePointerEx(file_, zero, nullptr, FILE_END))
    WriteFile(file_, buffer, static_cast<DWORD>(length + 2) * sizeof(WCHAR), &written, nullptr);
  if (record->severity == LOG_SEVERITY_ERROR || !flushOnErrorOnly_) FlushFileBuffers(file_);
  ReleaseMutex(mutex_);
  return 0;
}

void FileOutput::CloseLocked() {
  if (file_) {
    if (mutex_ && LockMutex()) {
      FlushFileBuffers(file_);
      ReleaseMutex(mutex_);
    }
    CloseHandle(file_);
    file_ = nullptr;
  }
  if (mutex_) {
    CloseHandle(mutex_);
    mutex_ = nullptr;
  }
}

void FileOutput::Close() {
  tv::MutexLock guard(lock_);
  CloseLocked();
}

uint64_t FileOutput::GetSize() {
  tv::MutexLock guard(lock_);
  if (!file_ || !mutex_ || !LockMutex()) return 0;
  LARGE_INTEGER zero{}, end{};
  bool ok = SetFilePointerEx(file_, zero, &end, FILE_END);
  ReleaseMutex(mutex_);
  return ok ? static_cast<uint64_t>(end.QuadPart) : 0;
}
