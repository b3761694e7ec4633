// A save over an existing name: the new file takes the name at Commit, the old one
// loses its last name and is let go, whatever the name has come to hold meanwhile.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tv_test.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/profile.h"
#include "win32/registry.h"
#include "win32/thread.h"
#include "win32/winerror.h"

namespace {

std::u16string W(const std::string& s) {
  return std::u16string(s.begin(), s.end());
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Descriptors of this process that still hold a file of `dir` that has no name.
int UnnamedFilesHeldIn(const std::string& dir) {
  int held = 0;
  DIR* fds = opendir("/proc/self/fd");
  while (dirent* e = fds != nullptr ? readdir(fds) : nullptr) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, size_t(n));
    // Told by the file's links: a file made without a name and named later still
    // shows as deleted here.
    struct stat st {};
    if (t.rfind(dir + "/", 0) == 0 && stat(link.c_str(), &st) == 0 && st.st_nlink == 0) ++held;
  }
  if (fds != nullptr) closedir(fds);
  return held;
}

// What becomes of the name between the save's open and its Commit.
enum class Change { kNone, kRemoved, kAnotherFile, kFolder };

struct Row {
  const char* name;
  Change change;
  bool committed;  // a folder at the name is not replaced, as a rename would not
};

class SaveOverAName : public testing::TestWithParam<Row> {};

TEST_P(SaveOverAName, CommitPutsTheNewFileAtTheNameAndTheOldOneLosesIt) {
  const Row& row = GetParam();
  const std::string dir = tv::test::MakeTempDir("replace");
  const std::string path = dir + "/name";
  std::ofstream(path, std::ios::binary) << "old";
  const int old = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);

  tv::win32::FileSave save(W(path));
  ASSERT_NE(save.handle(), INVALID_HANDLE_VALUE);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(save.handle(), "newer", 5, &written, nullptr));
  switch (row.change) {
    case Change::kNone:
      break;
    case Change::kRemoved:
      ASSERT_EQ(unlink(path.c_str()), 0);
      break;
    case Change::kAnotherFile:
      std::ofstream(dir + "/other", std::ios::binary) << "other";
      ASSERT_EQ(rename((dir + "/other").c_str(), path.c_str()), 0);
      break;
    case Change::kFolder:
      ASSERT_EQ(unlink(path.c_str()), 0);
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      break;
  }
  EXPECT_EQ(save.Commit(), row.committed ? TRUE : FALSE);

  EXPECT_EQ(tv::test::DirectoryEntries(dir), std::vector<std::string>{"name"});
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  if (row.committed) {
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(ReadAll(path), "newer");
  } else {
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // The old file is whole for those who had it open, and has no name left.
  char bytes[8] = {};
  EXPECT_EQ(pread(old, bytes, sizeof bytes, 0), 3);
  EXPECT_EQ(std::string(bytes), "old");
  ASSERT_EQ(fstat(old, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);
  close(old);
}

INSTANTIATE_TEST_SUITE_P(Changes, SaveOverAName,
                         testing::Values(Row{"Unchanged", Change::kNone, true},
                                         Row{"Removed", Change::kRemoved, true},
                                         Row{"AnotherFile", Change::kAnotherFile, true},
                                         Row{"Folder", Change::kFolder, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// A series over one name holds no more than the file being replaced: by the time the
// next save has opened, the file the last one replaced is let go.
TEST(SaveOverAName, ASeriesHoldsNoOldFileOfTheSavesBefore) {
  const std::string dir = tv::test::MakeTempDir("series");
  const std::string path = dir + "/name";
  std::ofstream(path, std::ios::binary) << "first";
  for (int i = 0; i < 4; ++i) {
    tv::win32::FileSave save(W(path));
    ASSERT_NE(save.handle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(UnnamedFilesHeldIn(dir), 0) << "save " << i;
    const std::string bytes(1 << 16, char('a' + i));
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(save.handle(), bytes.data(), DWORD(bytes.size()), &written, nullptr));
    ASSERT_TRUE(save.Commit());
    EXPECT_EQ(ReadAll(path), bytes);
  }
  EXPECT_EQ(tv::test::DirectoryEntries(dir), std::vector<std::string>{"name"});
}

}  // namespace

namespace {

// Where a save replaces a file: the registry's hive, or a user's profile file.
struct AbandonedCase {
  const char* name;
  bool registry;
};

// The file a writer killed mid-save leaves beside its target.
std::string LeftBy(long pid, unsigned count) {
  return ".tv-save-" + std::to_string(pid) + "-" + std::to_string(count) + ".tmp";
}

// args: "registry", or the profile file. One save that replaces what is there.
TV_CHILD_MAIN(replacing_save) {
  if (args.at(0) == "registry") {
    DWORD v = 2;
    return RegSetValueExW(HKEY_CURRENT_USER, u"value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v),
                          4) == ERROR_SUCCESS
               ? 0
               : 1;
  }
  return WritePrivateProfileStringW(u"S", u"k", u"2", W(args[0]).c_str()) ? 0 : 1;
}

TV_CHILD_MAIN(gone_at_once) {
  return 0;
}

bool Exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

// A save held open: args {target, file made once it is open, file that says commit
// ("" for never), and "abandon" to give the save up there instead}. 0 when the
// commit succeeds or the save is given up; 100 + the error when the commit fails.
TV_CHILD_MAIN(held_save) {
  tv::win32::FileSave save(W(args.at(0)));
  DWORD written = 0;
  if (save.handle() == INVALID_HANDLE_VALUE ||
      !WriteFile(save.handle(), "new", 3, &written, nullptr))
    return 2;
  std::ofstream(args.at(1)) << "open";
  if (args.at(2).empty())
    for (;;) pause();
  while (!Exists(args.at(2))) Sleep(2);
  if (args.size() > 3 && args[3] == "abandon") return 0;  // without a commit
  return save.Commit() ? 0 : 100 + int(GetLastError());
}

// args: {target, content}. One whole save; 0 when it is told it succeeded.
TV_CHILD_MAIN(plain_save) {
  return tv::win32::SaveFileContents(W(args.at(0)), args.at(1)) == ERROR_SUCCESS ? 0 : 1;
}

// A save of a new name given up after another program saved that name: the other
// program's file stays, and nothing of the given-up save is left.
TEST(SaveOfANewName, GivenUpItLeavesTheSaveAnotherProgramMadeMeanwhile) {
  for (int run = 0; run < 3; ++run) {
    const std::string dir = tv::test::MakeTempDir("new-name");
    const std::string target = dir + "/name", open = dir + "-open", go = dir + "-go";
    const pid_t quitter = tv::test::StartChild("held_save", {target, open, go, "abandon"});
    ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(open); }));
    EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("plain_save", {target, "theirs"})), 0);
    std::ofstream(go) << "go";
    EXPECT_EQ(tv::test::WaitChild(quitter), 0);
    EXPECT_EQ(tv::test::DirectoryEntries(dir), std::vector<std::string>{"name"}) << "run " << run;
    EXPECT_EQ(ReadAll(target), "theirs") << "run " << run;
  }
}

// args: {target, rounds}. Each round starts writers that save the target over and
// over and kills them all at a moment drawn at random.
TV_CHILD_MAIN(killed_saves) {
  const std::string target = args.at(0);
  const int rounds = std::stoi(args.at(1));
  const std::string bytes(1 << 18, 'x');
  unsigned seed = unsigned(getpid());
  for (int round = 0; round < rounds; ++round) {
    pid_t writers[4];
    for (pid_t& writer : writers) {
      writer = fork();
      if (writer < 0) return 2;
      if (writer == 0)
        for (;;) tv::win32::SaveFileContents(W(target), bytes);
    }
    usleep(1000 + rand_r(&seed) % 20000);
    for (pid_t writer : writers) kill(writer, SIGKILL);
    for (pid_t writer : writers) waitpid(writer, nullptr, 0);
  }
  return 0;
}

// Writers killed at any point of their saves leave nothing that the next save in
// the folder does not remove, where the folder's files can carry the mark.
TEST(KilledSaves, LeaveNothingAfterTheNextSave) {
  const std::string dir = tv::test::MakeTempDir("storm");
  const std::string target = dir + "/name";
  std::ofstream(dir + "/probe") << "";
  if (setxattr((dir + "/probe").c_str(), "user.probe", "1", 1, 0) != 0)
    GTEST_SKIP() << "no extended attributes here";
  unlink((dir + "/probe").c_str());
  const int rounds = tv::test::kThreadSanitizer || tv::test::kAddressSanitizer ? 40 : 150;
  ASSERT_EQ(
      tv::test::WaitChild(tv::test::StartChild("killed_saves", {target, std::to_string(rounds)}),
                          tv::test::kHeavyChildTimeout),
      0);
  ASSERT_EQ(tv::test::WaitChild(tv::test::StartChild("plain_save", {target, "later"})), 0);
  const std::vector<std::string> left = tv::test::DirectoryEntries(dir);
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& n) { return n.rfind(".tv-save-", 0) == 0; }),
            0)
      << testing::PrintToString(left);
  EXPECT_EQ(ReadAll(target), "later");
}

class AbandonedSaves : public ::testing::TestWithParam<AbandonedCase> {};

TEST_P(AbandonedSaves, TheNextSaveThereRemovesThoseWhoseWriterIsGone) {
  std::string folder, target;
  if (GetParam().registry) {
    DWORD v = 1;
    ASSERT_EQ(
        RegSetValueExW(HKEY_CURRENT_USER, u"value", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
        ERROR_SUCCESS);
    folder = tv::win32::RegistryDirectory();
    target = "registry";
  } else {
    folder = tv::test::MakeTempDir("profile");
    target = folder + "/user.ini";
    ASSERT_TRUE(WritePrivateProfileStringW(u"S", u"k", u"1", W(target).c_str()));
  }
  // A writer killed in the middle of its save leaves its new file.
  const std::string other = folder + "/other.txt";
  std::ofstream(other) << "old";
  const std::string open = tv::test::PrivateFile(std::string("open-") + GetParam().name);
  const pid_t killed = tv::test::StartChild("held_save", {other, open, ""});
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(open); }));
  tv::test::KillChild(killed);
  std::vector<std::string> removed;
  for (const std::string& name : tv::test::DirectoryEntries(folder))
    if (name.rfind(".tv-save-" + std::to_string(killed) + "-", 0) == 0) removed.push_back(name);
  ASSERT_EQ(removed.size(), 1u);
  // Files of the user's that look like a save's (of a program gone and of this
  // living one), and names of another form.
  const pid_t gone = tv::test::StartChild("gone_at_once");
  ASSERT_EQ(tv::test::WaitChild(gone), 0);
  const std::vector<std::string> kept = {LeftBy(gone, 0),          LeftBy(gone, 7),
                                         LeftBy(getpid(), 999),    ".tv-save-x-1.tmp",
                                         LeftBy(gone, 3) + ".old", LeftBy(4000000, 7)};
  for (const std::string& name : kept) std::ofstream(folder + "/" + name) << "my notes";
  ASSERT_EQ(tv::test::WaitChild(tv::test::StartChild("replacing_save", {target})), 0);
  const std::vector<std::string> left = tv::test::DirectoryEntries(folder);
  for (const std::string& name : removed)
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 0) << name;
  for (const std::string& name : kept) {
    EXPECT_EQ(std::count(left.begin(), left.end(), name), 1) << name;
    EXPECT_EQ(ReadAll(folder + "/" + name), "my notes") << name;
  }
  EXPECT_EQ(ReadAll(other), "old");
}

INSTANTIATE_TEST_SUITE_P(Folders, AbandonedSaves,
                         ::testing::Values(AbandonedCase{"RegistryHive", true},
                                           AbandonedCase{"UsersFile", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WriterCase {
  const char* name;
  bool writerThere;   // the held save runs in a PID namespace of its own
  bool cleanerThere;  // the other program's first save there does
};

class LivingWriters : public ::testing::TestWithParam<WriterCase> {};

// A save held open while another program makes its first save in the same folder,
// one of them in a container's PID namespace: the living writer's save commits.
TEST_P(LivingWriters, SaveCommitsWhateverNamespaceTheOtherSaverIsIn) {
  const WriterCase& c = GetParam();
  if ((c.writerThere || c.cleanerThere) && !tv::test::CanUnsharePidNamespace())
    GTEST_SKIP() << "no PID namespace of its own can be made here";
  const std::string folder = tv::test::MakeTempDir("living");
  const std::string held = folder + "/held.txt", other = folder + "/other.txt";
  std::ofstream(held) << "old";
  std::ofstream(other) << "old";
  const std::string open = tv::test::PrivateFile(std::string("open-") + c.name),
                    go = tv::test::PrivateFile(std::string("go-") + c.name);
  // There, the writer has a pid no process here has.
  pid_t pidThere = 30000;
  while (kill(pidThere, 0) == 0 || errno != ESRCH) ++pidThere;
  const std::vector<std::string> args{held, open, go};
  const pid_t writer = c.writerThere
                           ? tv::test::StartChildInPidNamespace("held_save", args, pidThere)
                           : tv::test::StartChild("held_save", args);
  ASSERT_TRUE(tv::test::WaitFor([&] { return Exists(open); }));
  const pid_t cleaner = c.cleanerThere
                            ? tv::test::StartChildInPidNamespace("replacing_save", {other})
                            : tv::test::StartChild("replacing_save", {other});
  EXPECT_EQ(tv::test::WaitChild(cleaner), 0);
  std::ofstream(go) << "go";
  EXPECT_EQ(tv::test::WaitChild(writer), 0);
  EXPECT_EQ(ReadAll(held), "new");
}

INSTANTIATE_TEST_SUITE_P(Namespaces, LivingWriters,
                         ::testing::Values(WriterCase{"BothHere", false, false},
                                           WriterCase{"CleanerInAnother", false, true},
                                           WriterCase{"WriterInAnother", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
