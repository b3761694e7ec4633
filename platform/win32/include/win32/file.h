// Files and directories with Win32 semantics.
//
// Paths: `\` and `/` both separate components. A drive prefix ("c:\dir\f.txt",
// also the kernel's "\??\c:\...") names a directory of the state directory:
// StateDir()/c/dir/f.txt, so programs that write to fixed Windows paths stay
// inside the state directory (and inside a test's private one). Other absolute
// paths are host paths; relative paths are relative to the current directory.
// Device paths (\\.\NAME, \\?\...) go to the device opener (win32/object.h).
//
// Sharing modes are enforced between the handles of this process. The file
// object's own I/O completes at once even on FILE_FLAG_OVERLAPPED handles (it
// fills the OVERLAPPED and sets its event), as Windows allows. All calls are
// thread-safe; one handle's file pointer is shared by the threads using it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "win32/base.h"
#include "win32/io.h"

#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#define FILE_READ_DATA 0x0001u
#define FILE_WRITE_DATA 0x0002u
#define FILE_APPEND_DATA 0x0004u
#define FILE_READ_ATTRIBUTES 0x0080u
#define FILE_WRITE_ATTRIBUTES 0x0100u

#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u

#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u

#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_HIDDEN 0x00000002u
#define FILE_ATTRIBUTE_SYSTEM 0x00000004u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020u
#define FILE_ATTRIBUTE_DEVICE 0x00000040u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_ATTRIBUTE_TEMPORARY 0x00000100u
#define INVALID_FILE_ATTRIBUTES ((DWORD)-1)

#define FILE_FLAG_WRITE_THROUGH 0x80000000u
#define FILE_FLAG_OVERLAPPED 0x40000000u
#define FILE_FLAG_NO_BUFFERING 0x20000000u
#define FILE_FLAG_RANDOM_ACCESS 0x10000000u
#define FILE_FLAG_SEQUENTIAL_SCAN 0x08000000u
#define FILE_FLAG_DELETE_ON_CLOSE 0x04000000u
#define FILE_FLAG_BACKUP_SEMANTICS 0x02000000u

#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
#define INVALID_SET_FILE_POINTER ((DWORD)-1)
#define INVALID_FILE_SIZE ((DWORD)0xFFFFFFFF)

#define MOVEFILE_REPLACE_EXISTING 0x00000001u
#define MOVEFILE_COPY_ALLOWED 0x00000002u
#define MOVEFILE_DELAY_UNTIL_REBOOT 0x00000004u
#define MOVEFILE_WRITE_THROUGH 0x00000008u

typedef struct _WIN32_FIND_DATAW {
  DWORD dwFileAttributes;
  FILETIME ftCreationTime;
  FILETIME ftLastAccessTime;
  FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  WCHAR cFileName[MAX_PATH];
  WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;
static_assert(sizeof(WIN32_FIND_DATAW) == 592);
static_assert(offsetof(WIN32_FIND_DATAW, ftLastWriteTime) == 20);
static_assert(offsetof(WIN32_FIND_DATAW, nFileSizeLow) == 32);
static_assert(offsetof(WIN32_FIND_DATAW, cFileName) == 44);
static_assert(offsetof(WIN32_FIND_DATAW, cAlternateFileName) == 564);

// Dispositions: CREATE_NEW fails with ERROR_FILE_EXISTS on an existing file;
// CREATE_ALWAYS and OPEN_ALWAYS succeed on one and set ERROR_ALREADY_EXISTS
// (ERROR_SUCCESS otherwise); OPEN_EXISTING and TRUNCATE_EXISTING fail with
// ERROR_FILE_NOT_FOUND (ERROR_PATH_NOT_FOUND when the directory is missing).
WINBASEAPI HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                              HANDLE hTemplateFile);
WINBASEAPI HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                              LPSECURITY_ATTRIBUTES lpSecurityAttributes,
                              DWORD dwCreationDisposition, DWORD dwFlagsAndAttributes,
                              HANDLE hTemplateFile);
// Without lpDistanceToMoveHigh the distance is a signed 32-bit value and a
// resulting position of 4 GiB or more fails with ERROR_INVALID_PARAMETER. A
// successful move to 0xFFFFFFFF sets ERROR_SUCCESS so callers can tell it from
// INVALID_SET_FILE_POINTER.
WINBASEAPI DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                                DWORD dwMoveMethod);
WINBASEAPI BOOL SetFilePointerEx(HANDLE hFile, LARGE_INTEGER liDistanceToMove,
                                 PLARGE_INTEGER lpNewFilePointer, DWORD dwMoveMethod);
WINBASEAPI DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);
WINBASEAPI BOOL GetFileSizeEx(HANDLE hFile, PLARGE_INTEGER lpFileSize);
WINBASEAPI BOOL FlushFileBuffers(HANDLE hFile);
#define FILE_TYPE_UNKNOWN 0x0000u
#define FILE_TYPE_DISK 0x0001u
#define FILE_TYPE_CHAR 0x0002u
#define FILE_TYPE_PIPE 0x0003u
// What the handle's open found, without a system call: FILE_TYPE_DISK for files and
// directories, FILE_TYPE_CHAR for devices (a terminal, /dev/null; block devices too:
// nothing here reads a raw disk), FILE_TYPE_PIPE for pipes and sockets. Other
// objects (a device connection) are FILE_TYPE_UNKNOWN with ERROR_SUCCESS, an
// invalid handle FILE_TYPE_UNKNOWN with ERROR_INVALID_HANDLE.
WINBASEAPI DWORD GetFileType(HANDLE hFile);
WINBASEAPI BOOL SetEndOfFile(HANDLE hFile);

WINBASEAPI DWORD GetFileAttributesA(LPCSTR lpFileName);
WINBASEAPI DWORD GetFileAttributesW(LPCWSTR lpFileName);
WINBASEAPI BOOL CreateDirectoryA(LPCSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
WINBASEAPI BOOL CreateDirectoryW(LPCWSTR lpPathName, LPSECURITY_ATTRIBUTES lpSecurityAttributes);
WINBASEAPI BOOL RemoveDirectoryW(LPCWSTR lpPathName);
WINBASEAPI BOOL DeleteFileA(LPCSTR lpFileName);
WINBASEAPI BOOL DeleteFileW(LPCWSTR lpFileName);
WINBASEAPI BOOL MoveFileExW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName, DWORD dwFlags);
WINBASEAPI BOOL MoveFileW(LPCWSTR lpExistingFileName, LPCWSTR lpNewFileName);
// lpPath null: the program's directory, the current directory, then PATH.
// Returns the length without the terminator, or the size needed with it when
// the buffer is too small, or 0 with ERROR_FILE_NOT_FOUND.
WINBASEAPI DWORD SearchPathW(LPCWSTR lpPath, LPCWSTR lpFileName, LPCWSTR lpExtension,
                             DWORD nBufferLength, LPWSTR lpBuffer, LPWSTR* lpFilePart);
WINBASEAPI DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);
WINBASEAPI BOOL SetCurrentDirectoryW(LPCWSTR lpPathName);
// $TMPDIR, else /tmp, with a trailing separator.
WINBASEAPI DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);
// Patterns match names case-insensitively with `*` and `?`; entries come in
// name order, "." and ".." included where the pattern matches them.
WINBASEAPI HANDLE FindFirstFileW(LPCWSTR lpFileName, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL FindNextFileW(HANDLE hFindFile, LPWIN32_FIND_DATAW lpFindFileData);
WINBASEAPI BOOL FindClose(HANDLE hFindFile);

namespace tv::win32 {

// The host path a Windows path names, by the rules above (device paths are
// returned unchanged apart from separators; callers check for them first).
TVWIN32_API std::string HostPath(std::u16string_view windowsPath);
TVWIN32_API std::string HostPath(std::string_view windowsPath);
// True for \\.\ and \\?\ paths (either separator).
TVWIN32_API bool IsDevicePath(std::u16string_view path);

// The one way a file that a user names is saved whole. The save writes the file the
// name resolves to: a symbolic link is followed (a link to nowhere makes the file it
// names), and the file keeps its mode, owner and other names. Where the folder lets
// this user make a file and the file has no other name, the content goes to a new
// file beside it (given the old one's mode and owner) that replaces it only at
// Commit, so a save that fails leaves the old content whole; otherwise the file is
// emptied and written in place, and a failure leaves what was written. A new name is
// made by the save and removed again if the save fails.
// Refused at once, nothing opened or changed, with the last error:
//   a name that is not a regular file (a folder, FIFO, device, socket; a device
//   path)                                               ERROR_ACCESS_DENIED
//   a file this user may not write                      ERROR_ACCESS_DENIED
//   a file open in this process without write sharing   ERROR_SHARING_VIOLATION
//   a missing folder                                    ERROR_PATH_NOT_FOUND
// handle() is an ordinary synchronous file handle opened for writing, at offset 0 of
// an empty file. Thread-bound: one save, on one thread.
class TVWIN32_API FileSave {
 public:
  // kFlush: Commit makes the content durable before the name shows it.
  static constexpr DWORD kFlush = 1;

  explicit FileSave(std::u16string_view name, DWORD flags = 0);
  FileSave(const FileSave&) = delete;
  FileSave& operator=(const FileSave&) = delete;
  // Without a Commit that succeeded, the save is abandoned as a failed one.
  ~FileSave();

  // INVALID_HANDLE_VALUE when the save was refused; the reason is in the last error.
  HANDLE handle() const { return handle_; }
  // Closes the file and gives it the name. FALSE (the reason in the last error)
  // answers a save that failed, as above.
  BOOL Commit();

  struct State;

 private:
  void Abandon();

  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::unique_ptr<State> state_;
};

// Saves `bytes` as the content of the file `name` through FileSave; ERROR_SUCCESS or
// the Win32 error.
TVWIN32_API DWORD SaveFileContents(std::u16string_view name, std::string_view bytes,
                                   DWORD flags = 0);

// The one way a file that a user names is read: opened without waiting for a
// writer (a FIFO never blocks), refused unless it is a regular file
// (ERROR_ACCESS_DENIED), and read whole only up to maxBytes (ERROR_FILE_TOO_LARGE
// beyond, with nothing kept). ERROR_SUCCESS or the Win32 error; *bytes holds the
// content only on success.
TVWIN32_API DWORD ReadFileBounded(std::u16string_view name, uint64_t maxBytes, std::string* bytes);

}  // namespace tv::win32
