// Who may talk to the device host: only its own user, whatever the modes of the
// socket and its directory say, and only with a state directory nobody else can
// write.
#include <grp.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "hostile.h"
#include "win32/dirs.h"

namespace hostile {
namespace {

constexpr uid_t kOtherUser = 65534;  // "nobody": no files of its own anywhere here

// The type of the host's answer to a control command sent on a fresh connection
// (0 when the connection ends without one).
uint32_t ControlAnswerType(const std::string& command) {
  const std::string path = tv::test::RuntimeDir() + "/" + wire::kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  uint32_t type = 0;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    wire::ControlMsg m{wire::kControl, uint32_t(command.size())};
    // The refusal may close the connection before this arrives; the answer decides.
    tv::devclient::SendWithFd(fd, &m, sizeof m, command.data(), command.size(), -1);
    std::vector<uint8_t> reply;
    tv::devclient::ReceiveMessage(fd, &reply);
    memcpy(&type, reply.data(), std::min(reply.size(), sizeof type));
  }
  close(fd);
  return type;
}

// Child: becomes another user and tries the device and the control channel through
// the socket's path in args[0]. Exits 0 when both were refused for who it is, else
// a code naming what happened.
TV_CHILD_MAIN(foreign_peer) {
  if (setgroups(0, nullptr) != 0 || setgid(kOtherUser) != 0 || setuid(kOtherUser) != 0) return 10;
  setenv("TESSAVIEW_RUNTIME_DIR", args.at(0).c_str(), 1);
  {
    RawClient device;
    if (device.Opened()) return 11;
    // No answer at all: the file modes kept this user out, not the host.
    if (device.OpenStatus() == 0) return 12;
    if (device.OpenStatus() != STATUS_ACCESS_DENIED) return 13;
  }
  return ControlAnswerType("remove 0") == wire::kControlReply ? 14 : 0;
}

// True when every directory from `dir` up lets others pass.
bool OthersCanEnter(std::filesystem::path dir) {
  for (; !dir.empty() && dir != dir.root_path(); dir = dir.parent_path()) {
    struct stat st {};
    if (stat(dir.c_str(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
  }
  return true;
}

class ForeignPeerTest : public TestHostFixture {};

TEST_F(ForeignPeerTest, AnotherUserIsRefusedOnDataAndControlEvenWithTheSocketOpen) {
  if (geteuid() != 0)
    GTEST_SKIP() << "becoming another user needs root (running as uid " << geteuid() << ")";
  // Make the socket reachable by everyone, as a careless set-up would: a second name
  // for it in a directory others may enter (the runtime directory stays private; the
  // host closes it again whenever it is asked for), and the socket open to all.
  const std::string socketPath = tv::test::RuntimeDir() + "/" + wire::kSocketName;
  const std::filesystem::path testRoot = std::getenv("TV_TEST_TMPROOT");
  const std::string open = (testRoot.parent_path() / "tvpeer-XXXXXX").string();
  std::string openDir = open;
  ASSERT_NE(mkdtemp(openDir.data()), nullptr) << open;
  const std::string linked = openDir + "/" + wire::kSocketName;
  const bool reachable = chmod(openDir.c_str(), 0711) == 0 && OthersCanEnter(openDir) &&
                         link(socketPath.c_str(), linked.c_str()) == 0 &&
                         chmod(socketPath.c_str(), 0777) == 0;
  int exitCode = -1;
  if (reachable) {
    const pid_t child = tv::test::StartChild("foreign_peer", {openDir});
    exitCode = child > 0 ? tv::test::WaitChild(child, std::chrono::minutes(2)) : -1;
  }
  unlink(linked.c_str());
  rmdir(openDir.c_str());
  if (!reachable) GTEST_SKIP() << "no directory others can enter beside " << testRoot;
  EXPECT_EQ(exitCode, 0);
  EXPECT_EQ(host_.Control("list").find("removed"), std::string::npos) << host_.Control("list");
  // The same connections from the host's own user are served.
  EXPECT_TRUE(RawClient().Opened());
  EXPECT_EQ(ControlAnswerType("list"), uint32_t(wire::kControlReply));
}

struct StateDirCase {
  const char* name;
  mode_t mode;
  bool foreignOwner;
  bool listens;
  mode_t modeAfter;
};

class StateDirTest : public ::testing::TestWithParam<StateDirCase> {};

// The state directory is the one named in the environment; each row gets its own.
TEST_P(StateDirTest, HostListensOnlyWithAPrivateStateDirectory) {
  const StateDirCase& c = GetParam();
  if (c.foreignOwner && geteuid() != 0) GTEST_SKIP() << "giving a directory away needs root";
  const std::string state = tv::test::MakeTempDir("state");
  ASSERT_EQ(chmod(state.c_str(), c.mode), 0);
  if (c.foreignOwner) {
    ASSERT_EQ(chown(state.c_str(), kOtherUser, kOtherUser), 0);
  }
  const std::string saved = tv::StateDir();
  setenv("TESSAVIEW_STATE_DIR", state.c_str(), 1);
  tv::devhost::Host host;
  std::string error;
  const bool listened = host.Listen(&error);
  host.Stop();
  setenv("TESSAVIEW_STATE_DIR", saved.c_str(), 1);
  EXPECT_EQ(listened, c.listens) << error;
  if (!c.listens) {
    EXPECT_NE(error.find(state), std::string::npos) << error;
  }
  struct stat st {};
  ASSERT_EQ(stat(state.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, c.modeAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Directories, StateDirTest,
    ::testing::Values(StateDirCase{"PrivateAlready", 0700, false, true, 0700},
                      // Open to others but ours: closed, as the runtime directory is.
                      StateDirCase{"OpenToEveryone", 0777, false, true, 0700},
                      StateDirCase{"AnotherUsers", 0700, true, false, 0700},
                      StateDirCase{"AnotherUsersOpenToEveryone", 0777, true, false, 0777}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hostile
