// The file object behind a CreateFile handle, and the sharing table that makes
// the share modes of one process's handles exclude each other.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <list>
#include <string>
#include <utility>

#include "win32/io.h"
#include "win32/object.h"
#include "win32/thread_safety.h"

namespace tv::win32 {
namespace detail {

struct OpenFile {
  bool read, write, del;
  DWORD share;
};

// One open of a file in the sharing table, for the life of the file object.
// Thread-safe.
class ShareRegistration {
 public:
  ShareRegistration() = default;
  ShareRegistration(const ShareRegistration&) = delete;
  ShareRegistration& operator=(const ShareRegistration&) = delete;
  ~ShareRegistration();
  // False (nothing registered) when an open of the same file refuses this one or
  // this one refuses it.
  bool Register(dev_t dev, ino_t ino, bool read, bool write, bool del, DWORD share);
  bool registered() const { return registered_; }
  // Ends the registration now (the destructor's work, done before the file closes).
  void Release();

 private:
  bool registered_ = false;
  std::pair<dev_t, ino_t> key_{};
  std::list<OpenFile>::iterator it_{};
};

// Whether every open of the file allows deleting or renaming it.
bool DeleteAllowed(const std::string& hostPath);
// The same for the file st describes (from stat, or from lstat of a name that is
// no symbolic link).
bool DeleteAllowed(const struct stat& st);
NTSTATUS ErrorToStatus(DWORD error);
// GetFileType's answer for a file of this mode.
DWORD FileTypeOf(mode_t mode);

}  // namespace detail

// Thread-safe: the mutex serialises the calls that use the file pointer.
class FileObject : public IoObject {
 public:
  FileObject(int fd, std::string path, DWORD access, DWORD flags, bool directory);
  ~FileObject() override;

  BOOL Read(LPVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) override;
  BOOL Write(LPCVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) override;
  BOOL WriteGathered(const WriteSegment* segments, DWORD count, LPDWORD transferred) override;
  BOOL CancelIo(LPOVERLAPPED ov, bool anyThread) override;
  BOOL FlushBuffers() override;

  // Last error set on failure.
  bool Seek(int64_t distance, DWORD method, int64_t* position);
  bool Size(int64_t* size);
  BOOL Truncate();

  // Both from the fstat of the open.
  bool regular_ = true;
  DWORD type_ = 0x0001u;  // FILE_TYPE_DISK
  detail::ShareRegistration share_;

 private:
  bool overlapped() const { return (flags_ & 0x40000000u) != 0; }
  BOOL Finish(LPOVERLAPPED ov, DWORD error, DWORD done, LPDWORD transferred);

  // Guards no field but the descriptor's file position, which Read, Write and Seek
  // move.
  tv::Mutex mutex_;
  int fd_;
  std::string path_;
  DWORD flags_;
  bool directory_;
  bool readable_ = false;
  bool writable_ = false;
};

}  // namespace tv::win32
