/*
 * Exercises Win32 file calls on a POSIX host: opening, sharing, reading, writing, renaming,
 * searching and path mapping, judged by their results and last errors. Tests on the Files fixture
 * work in a temporary directory and often look at the outcome a second way, through ifstream or
 * stat, so that the calls under test do not vouch for themselves. Writers under a file-size limit
 * run as child processes, because the limit binds a whole process, and report through their exit
 * code. Device openers are process-wide too, so the tests that install them put nullptr back at
 * the end.
 */
#include "win32/file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tv_test.h"
#include "win32/dirs.h"
#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

// Widens byte by byte without decoding UTF-8, so it suits ASCII paths only.
std::u16string W(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

// A file that cannot be opened reads as "", just like an empty one.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test works in a fresh directory of its own.
class Files : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tv::test::MakeTempDir("files"); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::u16string WPath(const std::string& name) const { return W(Path(name)); }
  // Replaces what the file held. The temporary stream closes at the end of the statement, so the
  // content is in the file before the next call opens it.
  void Put(const std::string& name, const std::string& content) {
    std::ofstream(Path(name), std::ios::binary) << content;
  }
  std::string dir_;
};

// One CreateFileW call on the name "f": `exists` sets the state before it, the last three fields
// give the expected outcome.
struct DispositionCase {
  const char* label;
  DWORD disposition;
  bool exists;
  bool opens;
  DWORD error;          // last error after the call
  const char* content;  // file content afterwards (nullptr: no file)
};

class CreateFileDisposition : public Files,
                              public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(CreateFileDisposition, GivesTheWindowsResult) {
  const auto& c = GetParam();
  if (c.exists) Put("f", "old");
  // A marker value: rows that expect ERROR_SUCCESS pass only if the open itself resets the last
  // error.
  SetLastError(0xDEAD);
  HANDLE h = CreateFileW(WPath("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         c.disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  // Read before CloseHandle and the file checks, which could change the last error.
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  struct stat st {};
  if (c.content) {
    EXPECT_EQ(ReadText(Path("f")), c.content);
  } else {
    EXPECT_NE(stat(Path("f").c_str(), &st), 0);
  }
}

// ERROR_ALREADY_EXISTS comes with a valid handle: CREATE_ALWAYS and OPEN_ALWAYS report it when the
// name was there, and only the first empties the file. CREATE_NEW on an existing name fails
// instead, with ERROR_FILE_EXISTS. A refused open, such as disposition 0, leaves "old" in place.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateFileDisposition,
    ::testing::Values(
        DispositionCase{"CreateNewMissing", CREATE_NEW, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"CreateNewExisting", CREATE_NEW, true, false, ERROR_FILE_EXISTS, "old"},
        DispositionCase{"CreateAlwaysMissing", CREATE_ALWAYS, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"CreateAlwaysExisting", CREATE_ALWAYS, true, true, ERROR_ALREADY_EXISTS,
                        ""},
        DispositionCase{"OpenExistingMissing", OPEN_EXISTING, false, false, ERROR_FILE_NOT_FOUND,
                        nullptr},
        DispositionCase{"OpenExistingExisting", OPEN_EXISTING, true, true, ERROR_SUCCESS, "old"},
        DispositionCase{"OpenAlwaysMissing", OPEN_ALWAYS, false, true, ERROR_SUCCESS, ""},
        DispositionCase{"OpenAlwaysExisting", OPEN_ALWAYS, true, true, ERROR_ALREADY_EXISTS, "old"},
        DispositionCase{"TruncateExistingMissing", TRUNCATE_EXISTING, false, false,
                        ERROR_FILE_NOT_FOUND, nullptr},
        DispositionCase{"TruncateExistingExisting", TRUNCATE_EXISTING, true, true, ERROR_SUCCESS,
                        ""},
        DispositionCase{"InvalidDisposition", 0, true, false, ERROR_INVALID_PARAMETER, "old"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Files, MissingDirectoryAndDirectoriesGiveTheirErrors) {
  // A missing parent directory gives ERROR_PATH_NOT_FOUND, unlike a missing file in an existing
  // directory, which gives ERROR_FILE_NOT_FOUND in the table above. The two calls try one
  // separator each.
  HANDLE h =
      CreateFileW(WPath("nodir\\f").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  h = CreateFileW(WPath("nodir/f").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  // The directory exists, so the refusal is ERROR_ACCESS_DENIED rather than a not-found error; the
  // same open with FILE_FLAG_BACKUP_SEMANTICS succeeds.
  h = CreateFileW(W(dir_).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  h = CreateFileW(W(dir_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  // A directory is never opened for writing, with or without backup semantics.
  for (DWORD disposition : {OPEN_EXISTING, OPEN_ALWAYS, CREATE_ALWAYS})
    for (DWORD backup : {0u, FILE_FLAG_BACKUP_SEMANTICS}) {
      h = CreateFileW(W(dir_).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, disposition, backup,
                      nullptr);
      EXPECT_EQ(h, INVALID_HANDLE_VALUE) << disposition << " " << backup;
      EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED)) << disposition << " " << backup;
    }
  // OPEN_ALWAYS reports an existing directory the way it reports an existing file: a valid handle
  // and ERROR_ALREADY_EXISTS.
  h = CreateFileW(W(dir_).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                  FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  h = CreateFileW(nullptr, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  // "f" does not exist here, so the access check has to come before the lookup; otherwise the
  // error would be ERROR_FILE_NOT_FOUND.
  h = CreateFileW(WPath("f").c_str(), GENERIC_READ, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));  // truncation needs write access
}

// The kind of object an open found.
TEST_F(Files, FileTypeIsWhatTheOpenFound) {
  Put("file", "x");
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
  struct Row {
    std::string path;
    DWORD flags, type;
  };
  for (const Row& row :
       {Row{Path("file"), 0, FILE_TYPE_DISK}, Row{dir_, FILE_FLAG_BACKUP_SEMANTICS, FILE_TYPE_DISK},
        Row{"/dev/null", 0, FILE_TYPE_CHAR}, Row{Path("fifo"), 0, FILE_TYPE_PIPE}}) {
    // Read and write: a FIFO opens without waiting for the other end.
    const DWORD access = row.flags != 0 ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
    HANDLE h = CreateFileW(W(row.path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, row.flags, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << row.path;
    // Set to something else first, so the ERROR_SUCCESS below proves that GetFileType wrote it.
    SetLastError(ERROR_GEN_FAILURE);
    EXPECT_EQ(GetFileType(h), row.type) << row.path;
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS)) << row.path;
    CloseHandle(h);
  }
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // FILE_TYPE_UNKNOWN answers both for a live handle that is no file and for a dead one. Only the
  // last error tells them apart: ERROR_SUCCESS here, ERROR_INVALID_HANDLE after the close.
  EXPECT_EQ(GetFileType(event), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SUCCESS));
  CloseHandle(event);
  EXPECT_EQ(GetFileType(event), FILE_TYPE_UNKNOWN);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

// Access and share mode of two opens of the same file, the first still open when the second is
// tried.
struct ShareCase {
  const char* label;
  DWORD access1, share1, access2, share2;
  bool secondOpens;
};

class CreateFileSharing : public Files, public ::testing::WithParamInterface<ShareCase> {};

TEST_P(CreateFileSharing, SecondOpenObeysBothShareModes) {
  const auto& c = GetParam();
  Put("f", "keep");
  HANDLE a =
      CreateFileW(WPath("f").c_str(), c.access1, c.share1, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(a, INVALID_HANDLE_VALUE);
  // CREATE_ALWAYS: a refused open must leave the content alone.
  HANDLE b = CreateFileW(WPath("f").c_str(), c.access2, c.share2, nullptr,
                         c.access2 & GENERIC_WRITE ? CREATE_ALWAYS : OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(b != INVALID_HANDLE_VALUE, c.secondOpens);
  if (b == INVALID_HANDLE_VALUE) {
    EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
    // Content is compared only after a refusal, since a granted CREATE_ALWAYS has emptied the
    // file.
    EXPECT_EQ(ReadText(Path("f")), "keep");
  } else {
    CloseHandle(b);
  }
  CloseHandle(a);
  // Once closed, the file opens with any mode again.
  HANDLE c2 = CreateFileW(WPath("f").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(c2, INVALID_HANDLE_VALUE);
  CloseHandle(c2);
}

constexpr DWORD R = GENERIC_READ, Wr = GENERIC_WRITE, SR = FILE_SHARE_READ, SW = FILE_SHARE_WRITE;
// The second open passes when its access is within the first one's share mode and the first one's
// access is within its own. In WriterFirstSecondDoesNotShareWrite the first open shares reading,
// which allows the second, but the second shares only reading while the first holds write access,
// so it is refused. An access of 0 asks for no data and passes even when both share modes are 0.
INSTANTIATE_TEST_SUITE_P(
    Table, CreateFileSharing,
    ::testing::Values(ShareCase{"ReadersSharingRead", R, SR, R, SR, true},
                      ShareCase{"ExclusiveFirst", R, 0, R, SR | SW, false},
                      ShareCase{"WriterFirstSecondDoesNotShareWrite", Wr, SR | SW, R, SR, false},
                      ShareCase{"SecondWritesFirstDoesNotShareWrite", R, SR, Wr, SR | SW, false},
                      ShareCase{"BothShareEverything", R | Wr, SR | SW, R | Wr, SR | SW, true},
                      ShareCase{"AttributesOnlyOpenIgnoresSharing", R, 0, 0, 0, true}),
    [](const auto& info) { return std::string(info.param.label); });

// A file that loses its name and closes frees its inode number at once on most
// file systems; a file another thread makes right then may get that number, and
// must never meet the closed open's sharing. Two threads at it for a while: one
// makes and closes delete-on-close files, the other makes new files exclusively.
TEST_F(Files, NewFilesNeverMeetTheSharingOfAFileJustDeleted) {
  constexpr int kRounds = 4000;
  std::atomic<int> refused{0};
  const auto churn = [&](const char* prefix, DWORD flags) {
    for (int i = 0; i < kRounds; ++i) {
      const std::u16string name = WPath(prefix + std::to_string(i));
      // Share mode 0 makes a leftover show: if the new file were taken for one whose exclusive
      // open is still on record, this call would be refused.
      HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, flags, nullptr);
      if (h == INVALID_HANDLE_VALUE) {
        // Counted in an atomic because both threads run this code; the one check comes after the
        // join. The delete clears away a file that the refused open may have left.
        ++refused;
        DeleteFileW(name.c_str());
        continue;
      }
      CloseHandle(h);
      // Delete-on-close files are gone after CloseHandle. The others are deleted by name, and only
      // after the close, because their open did not share deleting.
      if (!(flags & FILE_FLAG_DELETE_ON_CLOSE)) DeleteFileW(name.c_str());
    }
  };
  // The prefixes differ, so the two threads never ask for the same name and CREATE_NEW cannot fail
  // because of the other thread's file.
  std::thread closer([&] { churn("d", FILE_FLAG_DELETE_ON_CLOSE); });
  churn("n", 0);
  closer.join();
  EXPECT_EQ(refused.load(), 0);
}

TEST_F(Files, DeleteAndRenameNeedShareDeleteFromEveryOpen) {
  Put("f", "x");
  // Shares reading but not deleting, which blocks both the delete and the rename below.
  HANDLE h = CreateFileW(WPath("f").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  EXPECT_FALSE(DeleteFileW(WPath("f").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(MoveFileExW(WPath("f").c_str(), WPath("g").c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  h = CreateFileW(WPath("f").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                  OPEN_EXISTING, 0, nullptr);
  // With FILE_SHARE_DELETE the delete succeeds while the handle is still open. The name is checked
  // after the close, and then it is gone.
  EXPECT_TRUE(DeleteFileW(WPath("f").c_str()));
  CloseHandle(h);
  EXPECT_FALSE(DeleteFileA(Path("f").c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  // DeleteFileW does not remove directories, not even an empty one like this: the answer is
  // ERROR_ACCESS_DENIED.
  EXPECT_FALSE(DeleteFileW(W(dir_).c_str()));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // A file replaced by a rename is deleted too: its opens must share deleting.
  Put("new", "n");
  Put("old", "o");
  // The handle is on the file to be replaced, not on the one being moved. The refused move must
  // leave "new" in place, or the last move of this test could not succeed.
  h = CreateFileW(WPath("old").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  EXPECT_FALSE(MoveFileExW(WPath("new").c_str(), WPath("old").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
  CloseHandle(h);
  EXPECT_TRUE(MoveFileExW(WPath("new").c_str(), WPath("old").c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST_F(Files, ReadWriteAndFilePointers) {
  HANDLE h = CreateFileW(WPath("data").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(h, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  // Ten bytes were written, so four back from the end is position 6, and the read that follows
  // gets "6789".
  EXPECT_EQ(SetFilePointer(h, -4, nullptr, FILE_END), 6u);
  char buf[16] = {};
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
  EXPECT_EQ(std::string(buf, n), "6789");
  ASSERT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));  // at the end: success, nothing read
  EXPECT_EQ(n, 0u);

  EXPECT_EQ(SetFilePointer(h, -1, nullptr, FILE_BEGIN), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NEGATIVE_SEEK));
  LONG high = 1;  // 4 GiB + 2: past the end is allowed
  // With a high part given, the distance is 64 bits wide: high 1 and low 2 make 0x100000002. The
  // low half is returned and the high half written back.
  EXPECT_EQ(SetFilePointer(h, 2, &high, FILE_BEGIN), 2u);
  EXPECT_EQ(high, 1);
  // From 0x100000002 this would lead to 0x180000001. Without a high part to receive the upper
  // half, the move is refused.
  EXPECT_EQ(SetFilePointer(h, 0x7FFFFFFF, nullptr, FILE_CURRENT), INVALID_SET_FILE_POINTER);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));  // would not fit 32 bits

  LARGE_INTEGER to, now;
  to.QuadPart = 3;
  ASSERT_TRUE(SetFilePointerEx(h, to, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 3);
  // Cuts the file at the pointer, which the call above put at 3: "0123456789" becomes "012". The
  // earlier move past 4 GiB did not enlarge the file.
  ASSERT_TRUE(SetEndOfFile(h));
  // Starts at 7 so that the 0 below must have come from GetFileSize.
  DWORD sizeHigh = 7;
  EXPECT_EQ(GetFileSize(h, &sizeHigh), 3u);
  EXPECT_EQ(sizeHigh, 0u);
  LARGE_INTEGER size;
  ASSERT_TRUE(GetFileSizeEx(h, &size));
  EXPECT_EQ(size.QuadPart, 3);
  EXPECT_TRUE(FlushFileBuffers(h));
  CloseHandle(h);
  EXPECT_EQ(ReadText(Path("data")), "012");

  h = CreateFileW(WPath("data").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                  nullptr);
  EXPECT_FALSE(WriteFile(h, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  EXPECT_FALSE(SetEndOfFile(h));
  CloseHandle(h);
  // The handle is already closed, which gives ERROR_INVALID_HANDLE; the write to the open
  // read-only handle gave ERROR_ACCESS_DENIED.
  EXPECT_FALSE(ReadFile(h, buf, 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(Files, OverlappedHandleCompletesAtOnceAndFillsTheOverlapped) {
  HANDLE h = CreateFileW(WPath("ov").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                         CREATE_ALWAYS, FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OVERLAPPED ov{};
  // The file is new and empty, so writing four bytes at offset 4 leaves a gap of four zero bytes
  // before them and a length of 8.
  ov.Offset = 4;
  ov.hEvent = event;
  DWORD n = 0;
  // TRUE, not a pending result: the write is complete on return, so the status, the count and the
  // event are already set.
  ASSERT_TRUE(WriteFile(h, "abcd", 4, &n, &ov));
  EXPECT_EQ(ov.Internal, ULONG_PTR(STATUS_SUCCESS));
  EXPECT_EQ(ov.InternalHigh, 4u);
  // A wait of 0 ms succeeds only if the event is signalled already.
  EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_EQ(n, 4u);
  // The explicit length 8 is needed because the literal begins with zero bytes, where a plain C
  // string would end.
  EXPECT_EQ(ReadText(Path("ov")), std::string("\0\0\0\0abcd", 8));

  char buf[8];
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, nullptr));  // an overlapped handle needs an OVERLAPPED
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
  OVERLAPPED past{};
  // The file is 8 bytes long, so offset 8 is its end. A read there through an OVERLAPPED fails
  // with ERROR_HANDLE_EOF, while the plain handle in the test above succeeded with 0 bytes.
  past.Offset = 8;
  EXPECT_FALSE(ReadFile(h, buf, 4, &n, &past));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  // The failure is kept in the OVERLAPPED, so asking for the result later gives the same error.
  EXPECT_FALSE(GetOverlappedResult(h, &past, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_HANDLE_EOF));
  CloseHandle(event);
  CloseHandle(h);
}

TEST_F(Files, FullDiskIsReportedAsFailureNeverSuccess) {
  // /dev/full is a Linux device that can be opened for writing but fails every write as a full
  // disk would.
  HANDLE h = CreateFileA("/dev/full", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 99 so that the 0 below shows the failed write setting the count.
  DWORD n = 99;
  EXPECT_FALSE(WriteFile(h, "data", 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_DISK_FULL));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
}

// Writes past a file-size limit: the first 4096 bytes go out, then the disk is "full".
TV_CHILD_MAIN(file_size_limited_writer) {
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that WriteFile can report.
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  // Each failing step has an exit code of its own, so the parent's failed check shows which one it
  // was.
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  HANDLE h = CreateFileA(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 11;
  std::string data(10000, 'x');
  DWORD n = 0;
  BOOL ok = WriteFile(h, data.data(), DWORD(data.size()), &n, nullptr);
  // Saved before CloseHandle, which could change the last error.
  DWORD error = GetLastError();
  CloseHandle(h);
  if (ok) return 12;
  if (error != ERROR_DISK_FULL) return 13;
  // Of 10000 bytes asked for, 4096 fit. The call fails as a whole, yet the count must still tell
  // how many went out.
  return n == 4096 ? 0 : 14;
}

TEST_F(Files, PartialWriteOnAFullDiskReportsWhatWentOut) {
  pid_t pid = tv::test::StartChild("file_size_limited_writer", {Path("limited")});
  EXPECT_EQ(tv::test::WaitChild(pid), 0);
  EXPECT_EQ(ReadText(Path("limited")).size(), 4096u);
}

// Segments of a gathering write and their bytes laid end to end. Lengths cycle
// through 0 .. 6 bytes and one of 1000, so a row of them spans more than one batch
// of the system's call, and every segment has bytes of its own.
struct Gather {
  // For k = 0 to 8 the lengths are 0, 1, 2, 3, 4, 5, 6, 1000, 1. The letters run from a to z and
  // start over, and `whole` collects what the file should hold. The result depends on `count`
  // alone, so two processes can build the same data.
  explicit Gather(size_t count) {
    std::vector<size_t> lengths;
    for (size_t k = 0; k < count; ++k) lengths.push_back(k % 8 == 7 ? 1000 : k % 7);
    for (size_t k = 0; k < count; ++k) {
      bytes.emplace_back(lengths[k], char('a' + k % 26));
      whole += bytes.back();
    }
    // Pointers are taken only once `bytes` is complete: growing the vector moves the strings, and
    // a short string may keep its characters inside the object. A copied Gather would for the same
    // reason still point into the one it was copied from.
    for (const auto& b : bytes) segments.push_back({b.data(), DWORD(b.size())});
  }
  std::vector<std::string> bytes;
  std::vector<tv::win32::WriteSegment> segments;
  std::string whole;
};

TEST_F(Files, GatheredWriteLaysTheSegmentsEndToEndAtTheFilePointer) {
  HANDLE h =
      CreateFileW(WPath("gathered").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  const Gather g(2500);  // more segments than one writev takes
  DWORD n = 0;
  // "head" moves the file pointer off 0, so the gathered write has to start at the pointer. "tail"
  // then shows that the pointer moved past all the segments.
  ASSERT_TRUE(WriteFile(h, "head", 4, &n, nullptr));
  ASSERT_TRUE(tv::win32::WriteFileGathered(h, g.segments.data(), DWORD(g.segments.size()), &n));
  EXPECT_EQ(n, g.whole.size());
  ASSERT_TRUE(WriteFile(h, "tail", 4, &n, nullptr));
  // No segments and a null array are a success that writes nothing, and the count goes from 4 to
  // 0.
  ASSERT_TRUE(tv::win32::WriteFileGathered(h, nullptr, 0, &n));
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  EXPECT_EQ(ReadText(Path("gathered")), "head" + g.whole + "tail");
}

// A gathered write past a file-size limit: the system takes the bytes up to the
// limit (which falls inside a segment), then refuses the rest.
TV_CHILD_MAIN(gathered_size_limited_writer) {
  signal(SIGXFSZ, SIG_IGN);
  rlimit limit{4096, 4096};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 10;
  HANDLE h = CreateFileA(args.at(0).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 11;
  // The limit cuts a segment in two. Segments 0 to 33 hold 4093 bytes, so of the 6 bytes of
  // segment 34 only 3 fit below 4096. The full 40 segments hold 5105 bytes.
  const Gather g(40);
  DWORD n = 0;
  BOOL ok = tv::win32::WriteFileGathered(h, g.segments.data(), DWORD(g.segments.size()), &n);
  DWORD error = GetLastError();
  CloseHandle(h);
  if (ok) return 12;
  if (error != ERROR_DISK_FULL) return 13;
  return n == 4096 ? 0 : 14;
}

TEST_F(Files, GatheredWriteOnAFullDiskReportsWhatWentOut) {
  pid_t pid = tv::test::StartChild("gathered_size_limited_writer", {Path("limited")});
  EXPECT_EQ(tv::test::WaitChild(pid), 0);
  // The parent builds the same segments again to know which bytes the child wrote up to the limit.
  EXPECT_EQ(ReadText(Path("limited")), Gather(40).whole.substr(0, 4096));
}

// Refused gathered writes write nothing and leave the file pointer where it was.
struct GatherRefusal {
  const char* label;
  DWORD access, flags;
  std::vector<tv::win32::WriteSegment> segments;
  DWORD error;
};

class GatheredWriteRefusal : public Files, public ::testing::WithParamInterface<GatherRefusal> {};

TEST_P(GatheredWriteRefusal, WritesNothing) {
  const GatherRefusal& c = GetParam();
  Put("file", "old");
  HANDLE h =
      CreateFileW(WPath("file").c_str(), c.access, 0, nullptr, OPEN_EXISTING, c.flags, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // Starts at 99 so that the 0 below shows a refusal clearing the count.
  DWORD n = 99;
  EXPECT_FALSE(tv::win32::WriteFileGathered(h, c.segments.data(), DWORD(c.segments.size()), &n));
  EXPECT_EQ(GetLastError(), c.error);
  EXPECT_EQ(n, 0u);
  CloseHandle(h);
  EXPECT_EQ(ReadText(Path("file")), "old");
}

// Has static storage because the table rows keep pointers to it until their tests run.
const char kSome[] = "new";

// Each row is refused before its first byte goes out. In NullBufferWithALength the first segment
// is usable and must still not be written, so the whole row has to be checked first. In
// TotalBeyondADword the lengths add up to 0x100000000, which cut to 32 bits would be 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, GatheredWriteRefusal,
    ::testing::Values(
        GatherRefusal{"ReadOnlyHandle", GENERIC_READ, 0, {{kSome, 3}}, ERROR_ACCESS_DENIED},
        GatherRefusal{"OverlappedHandle",
                      GENERIC_WRITE,
                      FILE_FLAG_OVERLAPPED,
                      {{kSome, 3}},
                      ERROR_INVALID_PARAMETER},
        // Two halves of 4 GiB: the total does not fit the count (never read).
        GatherRefusal{"TotalBeyondADword",
                      GENERIC_WRITE,
                      0,
                      {{kSome, 0x80000000u}, {kSome, 0x80000000u}},
                      ERROR_INVALID_PARAMETER},
        GatherRefusal{
            "NullBufferWithALength", GENERIC_WRITE, 0, {{kSome, 3}, {nullptr, 1}}, ERROR_NOACCESS}),
    [](const auto& i) { return std::string(i.param.label); });

// Opens nothing and answers through the last error: ERROR_ACCESS_DENIED for the one exact name,
// ERROR_BAD_NETPATH for other paths. Neither is what a device path gives with no opener set, so a
// test can tell that this function was called.
HANDLE RecordingOpener(LPCWSTR path, DWORD, DWORD, DWORD) {
  SetLastError(std::u16string(path) == u"\\\\.\\TVEX0" ? ERROR_ACCESS_DENIED : ERROR_BAD_NETPATH);
  return INVALID_HANDLE_VALUE;
}

TEST(FilePaths, DevicePathsGoToTheDeviceOpenerOnly) {
  EXPECT_EQ(CreateFileW(u"\\\\.\\TVEX0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  tv::win32::SetDeviceOpener(RecordingOpener);
  CreateFileW(u"\\\\.\\TVEX0", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
  // Forward slashes and a question mark in the prefix also make a device path, and the narrow call
  // reaches the same opener.
  CreateFileA("//?/other", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_NETPATH));
  tv::win32::SetDeviceOpener(nullptr);
}

// Three modules push openers that each serve one name and pass the rest on; they
// leave in another order than they came, and every path still reaches an opener
// that is in place.
template <char16_t Name>
HANDLE ChainedOpener(LPCWSTR path, DWORD access, DWORD share, DWORD flags) {
  // The prefix takes four characters, so the name starts at index 4, and a zero at index 5 means
  // it is exactly one character long. The path must have at least those four characters.
  if (path[4] == Name && path[5] == 0) {
    // Gives each opener an error of its own: with ERROR_ALREADY_EXISTS at 183, 'A' (65) answers
    // 248 and 'C' (67) answers 250.
    SetLastError(ERROR_ALREADY_EXISTS + Name);
    return INVALID_HANDLE_VALUE;
  }
  // Looks up its successor by its own address on each call instead of storing it, so it follows
  // the chain even after a neighbour has been removed. Each instantiation of the template has a
  // different address.
  tv::win32::DeviceOpenFn next = tv::win32::NextDeviceOpener(&ChainedOpener<Name>);
  if (!next) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  return next(path, access, share, flags);
}

// Does not look at the handle, so it is meant for paths whose open fails; a handle from a
// successful open would never be closed.
DWORD OpenError(const char16_t* path) {
  CreateFileW(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  return GetLastError();
}

TEST(FilePaths, PushedOpenersLeaveTheChainInAnyOrder) {
  tv::win32::SetDeviceOpener(RecordingOpener);
  tv::win32::PushDeviceOpener(&ChainedOpener<u'A'>);
  tv::win32::PushDeviceOpener(&ChainedOpener<u'B'>);
  tv::win32::PushDeviceOpener(&ChainedOpener<u'B'>);  // already in
  tv::win32::PushDeviceOpener(&ChainedOpener<u'C'>);
  EXPECT_EQ(OpenError(u"\\\\.\\A"), DWORD(ERROR_ALREADY_EXISTS + u'A'));
  EXPECT_EQ(OpenError(u"\\\\.\\C"), DWORD(ERROR_ALREADY_EXISTS + u'C'));
  // The name has more than one character, so C, B and A each pass it on and RecordingOpener
  // answers.
  EXPECT_EQ(OpenError(u"\\\\.\\TVEX0"), DWORD(ERROR_ACCESS_DENIED)) << "down to the base";

  tv::win32::RemoveDeviceOpener(&ChainedOpener<u'B'>);  // from the middle
  // A directly follows C after one removal, so the second push of B added no second entry.
  EXPECT_EQ(tv::win32::NextDeviceOpener(&ChainedOpener<u'C'>), &ChainedOpener<u'A'>);
  // With B gone its name passes through C and A to the base, which answers ERROR_BAD_NETPATH for
  // it.
  EXPECT_EQ(OpenError(u"\\\\.\\B"), DWORD(ERROR_BAD_NETPATH));
  EXPECT_EQ(OpenError(u"\\\\.\\A"), DWORD(ERROR_ALREADY_EXISTS + u'A'));
  tv::win32::RemoveDeviceOpener(&ChainedOpener<u'C'>);  // the current one
  EXPECT_EQ(tv::win32::GetDeviceOpener(), &ChainedOpener<u'A'>);
  tv::win32::RemoveDeviceOpener(&ChainedOpener<u'A'>);
  EXPECT_EQ(tv::win32::GetDeviceOpener(), &RecordingOpener);
  // An opener that has left the chain has no successor.
  EXPECT_EQ(tv::win32::NextDeviceOpener(&ChainedOpener<u'A'>), nullptr);
  tv::win32::SetDeviceOpener(nullptr);
}

TEST(FilePaths, DriveLettersMapIntoTheStateDirectoryAndBothSeparatorsWork) {
  // The drive letter becomes a lower-case directory under the state directory, while the rest of
  // the path keeps its case.
  EXPECT_EQ(tv::win32::HostPath(std::string_view("C:\\Logs\\a.txt")),
            tv::StateDir() + "/c/Logs/a.txt");
  EXPECT_EQ(tv::win32::HostPath(std::u16string_view(u"\\??\\c:\\x")), tv::StateDir() + "/c/x");
  // A relative path stays relative; only its separators change.
  EXPECT_EQ(tv::win32::HostPath(std::string_view("rel\\dir/f")), "rel/dir/f");
  ASSERT_TRUE(CreateDirectoryW(u"c:\\Logs", nullptr));
  // The other spelling has to reach the directory just made, hence ERROR_ALREADY_EXISTS.
  EXPECT_FALSE(CreateDirectoryW(u"c:/Logs", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  // Missing parents are not created along the way.
  EXPECT_FALSE(CreateDirectoryA("c:\\missing\\Logs", nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
  HANDLE h = CreateFileW(u"c:\\Logs/a.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_EQ(GetFileAttributesW(u"C:\\Logs"), DWORD(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesA("c:/Logs/a.txt") & FILE_ATTRIBUTE_DIRECTORY, 0u);
  // The parent exists and only the last name is missing, so the error is ERROR_FILE_NOT_FOUND; two
  // lines on, the parent is missing and it is ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(GetFileAttributesW(u"c:\\Logs\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(GetFileAttributesW(u"c:\\nodir\\none"), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, MoveFileReplacesOnlyWhenAsked) {
  Put("a", "A");
  Put("b", "B");
  EXPECT_FALSE(MoveFileExW(WPath("a").c_str(), WPath("b").c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
  ASSERT_TRUE(MoveFileExW(WPath("a").c_str(), WPath("b").c_str(), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(ReadText(Path("b")), "A");
  ASSERT_TRUE(MoveFileW(WPath("b").c_str(), WPath("c").c_str()));
  // "b" was moved to "c" just before, so the source is missing.
  EXPECT_FALSE(MoveFileExW(WPath("b").c_str(), WPath("d").c_str(), 0));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(Files, FindEnumeratesMatchingNamesCaseInsensitivelyInOrder) {
  for (const char* name : {"b.TXT", "a.txt", "c.log", "noext"}) Put(name, "x");
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(WPath("*.txt").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  // FindFirstFileW has already delivered the first match, so the list starts with it; the count
  // below starts at 1 for the same reason.
  std::vector<std::u16string> names{fd.cFileName};
  while (FindNextFileW(h, &fd)) names.emplace_back(fd.cFileName);
  // ERROR_NO_MORE_FILES marks the normal end of a search. It is read before FindClose, which could
  // change it.
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
  EXPECT_TRUE(FindClose(h));
  EXPECT_EQ(names, (std::vector<std::u16string>{u"a.txt", u"b.TXT"}));
  // The failed last call left the data of "b.TXT" in place, whose one byte is the size seen here.
  EXPECT_EQ(fd.nFileSizeLow, 1u);
  EXPECT_EQ(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY, 0u);

  h = FindFirstFileW(WPath("*.*").c_str(), &fd);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  int count = 1;
  while (FindNextFileW(h, &fd)) ++count;
  FindClose(h);
  EXPECT_EQ(count, 6);  // ".", ".." and the four files, "noext" included

  // No match in an existing directory gives ERROR_FILE_NOT_FOUND; a missing directory gives
  // ERROR_PATH_NOT_FOUND.
  EXPECT_EQ(FindFirstFileW(WPath("*.bmp").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
  EXPECT_EQ(FindFirstFileW(WPath("none\\*").c_str(), &fd), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
}

TEST_F(Files, DirectoryQueriesFollowTheBufferSizeRules) {
  WCHAR small[2];
  // A buffer that is too small gets the size needed, terminating zero included. A successful call
  // returns the length without the zero, hence needed - 1 below.
  DWORD needed = GetCurrentDirectoryW(2, small);
  std::vector<WCHAR> buf(needed);
  EXPECT_EQ(GetCurrentDirectoryW(needed, buf.data()), needed - 1);
  EXPECT_EQ(std::char_traits<char16_t>::length(buf.data()), needed - 1);

  needed = GetTempPathW(0, nullptr);
  buf.assign(needed, 0);
  EXPECT_EQ(GetTempPathW(needed, buf.data()), needed - 1);
  // Index needed - 1 holds the terminating zero, so this is the last character: the temporary path
  // ends with a separator.
  EXPECT_EQ(buf[needed - 2], u'/');

  Put("tool.cfg", "x");
  // The search path is a list separated by semicolons; its second directory does not exist.
  std::u16string path = W(dir_) + u";" + W(dir_ + "/missing");
  WCHAR found[512];
  LPWSTR part = nullptr;
  // "tool" has no extension, so ".cfg" is added, and `part` ends up pointing at the file name
  // inside `found`.
  DWORD len = SearchPathW(path.c_str(), u"tool", u".cfg", 512, found, &part);
  ASSERT_GT(len, 0u);
  EXPECT_EQ(std::u16string(part), u"tool.cfg");
  // Four characters are too few, so the size needed is returned: the length and one for the
  // terminating zero.
  EXPECT_EQ(SearchPathW(path.c_str(), u"tool", u".cfg", 4, found, nullptr), len + 1);
  // A directory is found by name just like a file.
  mkdir(Path("logs").c_str(), 0700);
  len = SearchPathW(path.c_str(), u"logs", nullptr, 512, found, nullptr);
  EXPECT_EQ(std::u16string(found, len), W(Path("logs")));
  EXPECT_EQ(SearchPathW(path.c_str(), u"absent.cfg", nullptr, 512, found, nullptr), 0u);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

}  // namespace
