// The transport against clients that lie about their memory, reuse and free
// regions by the thousand, send messages at the size limit, or flood the host.
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <thread>

#include "hostile.h"

namespace hostile {
namespace {

constexpr size_t kPage = 4096;

int SealedMemfd(size_t size, int seals = F_SEAL_SHRINK | F_SEAL_GROW) {
  int fd = memfd_create("hostile", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0 || ftruncate(fd, off_t(size)) != 0 || fcntl(fd, F_ADD_SEALS, seals) != 0) return -1;
  return fd;
}

// Memory a client may pass off as lendable; the host must refuse each.
struct Trick {
  const char* name;
  int (*make)(size_t declared);
};

const Trick kTricks[] = {
    {"UnsealedMemfd",
     [](size_t size) {
       int fd = memfd_create("hostile", MFD_CLOEXEC);
       return ftruncate(fd, off_t(size)) == 0 ? fd : -1;
     }},
    {"SealedButShorter", [](size_t size) { return SealedMemfd(size - kPage); }},
    {"WriteSealed", [](size_t size) { return SealedMemfd(size, F_SEAL_SHRINK | F_SEAL_WRITE); }},
    {"FileThatCanBeTruncated",
     [](size_t size) {
       std::string path = tv::test::PrivateFile("lent.bin");
       int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
       return ftruncate(fd, off_t(size)) == 0 ? fd : -1;
     }},
    {"Pipe",
     [](size_t) {
       int p[2];
       if (pipe2(p, O_CLOEXEC) != 0) return -1;
       close(p[1]);
       return p[0];
     }},
};

struct TrickCase {
  Trick trick;
  uint32_t kind;
};

class MemoryTrickTest : public TestHostFixture, public ::testing::WithParamInterface<TrickCase> {};

// Refused as a request (the handle stays usable), never mapped, nothing kept.
TEST_P(MemoryTrickTest, IsRefusedAndTheHostServesOn) {
  const size_t size = 4 * kPage;
  int fd = GetParam().trick.make(size);
  ASSERT_GE(fd, 0);
  size_t mappings = tv::devhost::Host::LentMappings();
  RawClient raw;
  ASSERT_TRUE(raw.Opened());
  wire::RequestMsg m{};
  m.major = wire::kDeviceControl;
  m.code = IOCTL_TEST_DIRECT;
  m.kind = GetParam().kind;
  m.outLength = size;
  m.regionId = 7;
  m.regionSize = size;
  uint64_t id = raw.Request(m, {}, fd);
  wire::Completion c = raw.Completion();
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.status, STATUS_INVALID_USER_BUFFER);
  // The client's trick, played now, reaches nothing of the host's.
  if (ftruncate(fd, 0) != 0) SUCCEED();
  close(fd);
  EXPECT_EQ(tv::devhost::Host::LentMappings(), mappings);
  EXPECT_EQ(Stats().kept, 0u);

  // A refused region is unknown to the host from then on; the handle works.
  if (m.kind == wire::kRegion) {
    uint64_t again = raw.Request(m);
    c = raw.Completion();
    EXPECT_EQ(c.id, again);
    EXPECT_EQ(c.status, STATUS_INVALID_USER_BUFFER);
  }
  wire::RequestMsg echo{};
  echo.major = wire::kDeviceControl;
  echo.code = IOCTL_TEST_ECHO;
  echo.inLength = echo.outLength = 3;
  uint64_t echoId = raw.Request(echo, {1, 2, 3});
  std::vector<uint8_t> out;
  c = raw.Completion(&out);
  EXPECT_EQ(c.id, echoId);
  EXPECT_EQ(c.status, STATUS_SUCCESS);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_TRUE(Serves());
}

std::vector<TrickCase> AllTricks() {
  std::vector<TrickCase> cases;
  for (const Trick& t : kTricks)
    for (uint32_t kind : {uint32_t(wire::kRegion), uint32_t(wire::kBounce)})
      cases.push_back({t, kind});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Tricks, MemoryTrickTest, ::testing::ValuesIn(AllTricks()),
                         [](const auto& info) {
                           return std::string(info.param.trick.name) +
                                  (info.param.kind == wire::kRegion ? "Region" : "Bounce");
                         });

// Sealed memory a request holds cannot shrink, whatever the client tries while the
// device writes into it and the host copies back; holes punched in it read as zero.
TEST_F(TestHostFixture, LentMemoryCannotShrinkUnderAPendingRequest) {
  const size_t size = 4 * kPage;
  for (uint32_t kind : {uint32_t(wire::kRegion), uint32_t(wire::kBounce)}) {
    SCOPED_TRACE(kind);
    int fd = SealedMemfd(size);
    ASSERT_GE(fd, 0);
    auto* view =
        static_cast<uint8_t*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(view, MAP_FAILED);
    RawClient raw;
    ASSERT_TRUE(raw.Opened());
    wire::RequestMsg m{};
    m.major = wire::kDeviceControl;
    m.code = IOCTL_TEST_DIRECT;
    m.kind = kind;
    m.outLength = size;
    m.regionId = 1;
    m.regionSize = size;
    uint64_t id = raw.Request(m, {}, fd);
    ASSERT_TRUE(tv::test::WaitFor([] { return Stats().kept == 1; }));

    EXPECT_NE(ftruncate(fd, 0), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, off_t(size)), 0);
    HANDLE control = OpenDevice();
    uint32_t fill[3] = {kPage - 8, 100, 40};
    DWORD n;
    ASSERT_TRUE(
        DeviceIoControl(control, IOCTL_TEST_DMA_FILL, fill, sizeof fill, nullptr, 0, &n, nullptr));
    ASSERT_TRUE(
        DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(control);
    wire::Completion c = raw.Completion();
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.status, STATUS_SUCCESS);
    for (size_t i = 0; i < size; ++i) {
      uint8_t expected = i >= fill[0] && i < fill[0] + fill[1] ? uint8_t(40 + i - fill[0]) : 0;
      ASSERT_EQ(view[i], expected) << i;
    }
    munmap(view, size);
    close(fd);
  }
  EXPECT_TRUE(Serves());
}

// What the Win32 layer lends is sealed: the client cannot shrink it either.
TEST(LentMemoryTest, VirtualAllocRegionsAreSealedAgainstShrinking) {
  void* p = VirtualAlloc(nullptr, 3 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  ASSERT_NE(p, nullptr);
  tv::win32::MemoryRegionRef ref{};
  ASSERT_TRUE(tv::win32::FindRegion(p, 1, &ref));
  EXPECT_TRUE(fcntl(ref.fd, F_GET_SEALS) & F_SEAL_SHRINK);
  EXPECT_NE(ftruncate(ref.fd, 0), 0);
  // Decommitting still works on sealed memory: the pages read as zero again.
  static_cast<uint8_t*>(p)[kPage] = 9;
  EXPECT_TRUE(VirtualFree(static_cast<uint8_t*>(p) + kPage, kPage, MEM_DECOMMIT));
  EXPECT_EQ(VirtualAlloc(static_cast<uint8_t*>(p) + kPage, kPage, MEM_COMMIT, PAGE_READWRITE),
            static_cast<uint8_t*>(p) + kPage);
  EXPECT_EQ(static_cast<uint8_t*>(p)[kPage], 0);
  EXPECT_TRUE(VirtualFree(p, 0, MEM_RELEASE));
}

// Regions allocated and freed a thousand times, each lent to a pending request
// and written by the device: every write lands in the region its request named,
// a region kept beside them is never touched, and the host maps no more than it
// did before.
TEST_F(TestHostFixture, RegionsReusedAThousandTimesGetOnlyTheirOwnWrites) {
  HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
  HANDLE control = OpenDevice();
  const size_t keptSize = 2 * kPage;
  auto* kept = static_cast<uint8_t*>(
      VirtualAlloc(nullptr, keptSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(kept, nullptr);
  memset(kept, 0xA5, keptSize);
  // Lent once and kept mapped by the host: the region a confused host would reach.
  uint8_t same = 0xA5;
  DWORD echoed = 0;
  ASSERT_TRUE(DeviceIoControl(control, IOCTL_TEST_ECHO_OUT_DIRECT, &same, 1, kept, DWORD(keptSize),
                              &echoed, nullptr));
  EXPECT_EQ(echoed, 1u);
  size_t before = tv::devhost::Host::LentMappings();
  for (int i = 0; i < 1000; ++i) {
    // Sizes repeat so freed addresses come back for the next region.
    const size_t size = (1 + i % 3) * kPage;
    auto* region = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(region, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_FALSE(
        DeviceIoControl(h, IOCTL_TEST_DIRECT, nullptr, 0, region, DWORD(size), nullptr, &ov));
    ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    uint32_t fill[3] = {uint32_t(i % 512), 64, uint32_t(i)};
    DWORD n;
    // The fill fails until the driver holds the direct request.
    bool filled = false;
    for (int attempt = 0; attempt < 10000 && !filled; ++attempt)
      filled =
          DeviceIoControl(control, IOCTL_TEST_DMA_FILL, fill, sizeof fill, nullptr, 0, &n, nullptr);
    ASSERT_TRUE(filled) << i;
    std::vector<uint8_t> expected(size, 0);
    for (size_t b = 0; b < 64; ++b) expected[fill[0] + b] = uint8_t(i + b);
    ASSERT_EQ(memcmp(region, expected.data(), size), 0) << "cycle " << i;
    ASSERT_TRUE(
        DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &n, nullptr));
    ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
    CloseHandle(ov.hEvent);
    ASSERT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
  }
  EXPECT_EQ(std::vector<uint8_t>(kept, kept + keptSize), std::vector<uint8_t>(keptSize, 0xA5));
  // Retiring a region is a message the host takes after the last completion.
  EXPECT_TRUE(tv::test::WaitFor([&] { return tv::devhost::Host::LentMappings() <= before; }))
      << tv::devhost::Host::LentMappings() << " mappings, " << before << " before";
  VirtualFree(kept, 0, MEM_RELEASE);
  CloseHandle(control);
  CloseHandle(h);
}

// A region freed while its request is pending stays the host's until the request
// completes; the device's writes land in memory nobody else sees, never elsewhere.
TEST_F(TestHostFixture, RegionFreedUnderAPendingRequestIsUnmappedAfterIt) {
  HANDLE h = OpenDevice(FILE_FLAG_OVERLAPPED);
  HANDLE control = OpenDevice();
  size_t before = tv::devhost::Host::LentMappings();
  void* region = VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_FALSE(DeviceIoControl(h, IOCTL_TEST_DIRECT, nullptr, 0, region, kPage, nullptr, &ov));
  ASSERT_TRUE(tv::test::WaitFor([] { return Stats().kept == 1; }));
  ASSERT_TRUE(VirtualFree(region, 0, MEM_RELEASE));
  void* next = VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  uint32_t fill[3] = {0, 128, 1};
  DWORD n;
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_DMA_FILL, fill, sizeof fill, nullptr, 0, &n, nullptr));
  for (size_t b = 0; b < kPage; ++b) ASSERT_EQ(static_cast<uint8_t*>(next)[b], 0) << b;
  EXPECT_EQ(tv::devhost::Host::LentMappings(), before + 1);
  ASSERT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &n, nullptr));
  ASSERT_TRUE(GetOverlappedResult(h, &ov, &n, TRUE));
  EXPECT_TRUE(tv::test::WaitFor([&] { return tv::devhost::Host::LentMappings() == before; }));
  CloseHandle(ov.hEvent);
  VirtualFree(next, 0, MEM_RELEASE);
  CloseHandle(control);
  CloseHandle(h);
}

// Lending an identity the host already holds breaks the protocol: that connection
// ends, the host serves on. Retiring what was never lent changes nothing.
TEST_F(TestHostFixture, ReusedRegionIdentityEndsOnlyItsConnection) {
  RawClient raw;
  ASSERT_TRUE(raw.Opened());
  wire::RetireMsg retire{wire::kRetire, 0, 12345};
  ASSERT_TRUE(raw.Send(&retire, sizeof retire));
  wire::RequestMsg m{};
  m.major = wire::kDeviceControl;
  m.code = IOCTL_TEST_ECHO_OUT_DIRECT;
  m.kind = wire::kRegion;
  m.inLength = 1;
  m.outLength = 16;
  m.regionId = 3;
  m.regionSize = kPage;
  int first = SealedMemfd(kPage), second = SealedMemfd(kPage);
  raw.Request(m, {42}, first);
  EXPECT_EQ(raw.Completion().status, STATUS_SUCCESS);
  raw.Request(m, {42}, second);
  EXPECT_TRUE(raw.Closed());
  close(first);
  close(second);
  EXPECT_TRUE(Serves());
}

// The reply channel a client lends: the answer to a request that asks for it comes
// there (its completion when the driver completed it within its dispatch, else a
// pending notice and the completion later on the connection); nothing else does.
struct ChannelCase {
  const char* name;
  DWORD code;
  bool asks;            // the request carries kAnswerOnReplyChannel
  bool refusedMemory;   // its output is memory the host will not map
  uint32_t onChannel;   // the message the channel gets (0: none)
  NTSTATUS status;      // of the completion, wherever it comes
  bool completedLater;  // the driver keeps it until told to complete it
};

class ReplyChannelTest : public TestHostFixture,
                         public ::testing::WithParamInterface<ChannelCase> {};

// The next message of a socket, waiting at most 10 s; empty when none came.
std::vector<uint8_t> NextMessage(int fd, int waitMs = 10000) {
  pollfd ready{fd, POLLIN, 0};
  std::vector<uint8_t> m(wire::kMaxMessage);
  if (poll(&ready, 1, waitMs) != 1) return {};
  ssize_t n = recv(fd, m.data(), m.size(), MSG_DONTWAIT);
  m.resize(n > 0 ? size_t(n) : 0);
  return m;
}

TEST_P(ReplyChannelTest, AnswersOnlyWhatAskedThere) {
  const ChannelCase& row = GetParam();
  RawClient raw;
  ASSERT_TRUE(raw.Opened());
  int channel[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, channel), 0);
  wire::ReplyChannelMsg lend{wire::kReplyChannel, 0};
  ASSERT_TRUE(raw.Send(&lend, sizeof lend, nullptr, 0, channel[1]));
  close(channel[1]);

  wire::RequestMsg m{};
  m.major = wire::kDeviceControl;
  m.code = row.code;
  m.flags = row.asks ? uint32_t(wire::kAnswerOnReplyChannel) : 0u;
  int memory = -1;
  std::vector<uint8_t> payload;
  if (row.refusedMemory) {
    memory = memfd_create("unsealed", MFD_CLOEXEC);
    ASSERT_EQ(ftruncate(memory, kPage), 0);
    m.kind = wire::kRegion;
    m.outLength = m.regionSize = kPage;
    m.regionId = 9;
  } else {
    m.inLength = m.outLength = 4;
    payload = {1, 2, 3, 4};
  }
  uint64_t id = raw.Request(m, payload, memory);
  if (memory >= 0) close(memory);

  wire::Completion c{};
  if (row.onChannel != 0) {
    std::vector<uint8_t> answer = NextMessage(channel[0]);
    ASSERT_GE(answer.size(), sizeof(wire::PendingMsg));
    uint32_t type;
    memcpy(&type, answer.data(), sizeof type);
    ASSERT_EQ(type, row.onChannel);
    if (type == wire::kPending) {
      wire::PendingMsg kept;
      memcpy(&kept, answer.data(), sizeof kept);
      EXPECT_EQ(kept.id, id);
    } else {
      ASSERT_GE(answer.size(), sizeof c);
      memcpy(&c, answer.data(), sizeof c);
    }
  }
  if (row.completedLater) {
    HANDLE control = OpenDevice();
    DWORD n;
    ASSERT_TRUE(
        DeviceIoControl(control, IOCTL_TEST_COMPLETE_PENDING, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(control);
  }
  if (row.onChannel != wire::kCompletion) c = raw.Completion();
  EXPECT_EQ(c.id, id);
  EXPECT_EQ(c.status, row.status);
  // Nothing more on either: an echo asked on the connection comes back next there.
  wire::RequestMsg echo{};
  echo.major = wire::kDeviceControl;
  echo.code = IOCTL_TEST_ECHO;
  echo.inLength = echo.outLength = 1;
  uint64_t echoId = raw.Request(echo, {5});
  EXPECT_EQ(raw.Completion().id, echoId);
  EXPECT_TRUE(NextMessage(channel[0], 0).empty());
  close(channel[0]);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ReplyChannelTest,
    ::testing::Values(ChannelCase{"CompletedAtOnce", IOCTL_TEST_ECHO, true, false,
                                  wire::kCompletion, STATUS_SUCCESS, false},
                      ChannelCase{"KeptByTheDriver", IOCTL_TEST_PENDING, true, false,
                                  wire::kPending, STATUS_SUCCESS, true},
                      ChannelCase{"RefusedMemory", IOCTL_TEST_DIRECT, true, true, wire::kCompletion,
                                  STATUS_INVALID_USER_BUFFER, false},
                      ChannelCase{"NotAsked", IOCTL_TEST_ECHO, false, false, 0, STATUS_SUCCESS,
                                  false}),
    [](const auto& info) { return std::string(info.param.name); });

// A channel that is no local packet socket, or a second one, breaks the protocol:
// that connection ends, the host serves on.
struct BadChannel {
  const char* name;
  int (*make)();  // the descriptor lent, -1 for none
  bool second;    // lent after a good channel
};

int PacketSocket() {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  close(pair[0]);
  return pair[1];
}

class BadChannelTest : public TestHostFixture, public ::testing::WithParamInterface<BadChannel> {};

TEST_P(BadChannelTest, EndsOnlyItsConnection) {
  RawClient raw;
  ASSERT_TRUE(raw.Opened());
  wire::ReplyChannelMsg lend{wire::kReplyChannel, 0};
  if (GetParam().second) {
    int good = PacketSocket();
    ASSERT_TRUE(raw.Send(&lend, sizeof lend, nullptr, 0, good));
    close(good);
  }
  int fd = GetParam().make();
  ASSERT_TRUE(raw.Send(&lend, sizeof lend, nullptr, 0, fd));
  if (fd >= 0) close(fd);
  EXPECT_TRUE(raw.Closed());
  EXPECT_TRUE(Serves());
}

INSTANTIATE_TEST_SUITE_P(
    Channels, BadChannelTest,
    ::testing::Values(BadChannel{"NoDescriptor", [] { return -1; }, false},
                      BadChannel{"Memory", [] { return SealedMemfd(kPage); }, false},
                      BadChannel{"StreamSocket",
                                 [] {
                                   int pair[2];
                                   if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair))
                                     return -1;
                                   close(pair[0]);
                                   return pair[1];
                                 },
                                 false},
                      BadChannel{"SecondChannel", PacketSocket, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Inline data is sized with the header counted: every size around the message
// limit goes through (inline or in lent memory) and comes back whole.
struct MethodCase {
  const char* name;
  DWORD code;
};

class InlineLimitTest : public TestHostFixture, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(InlineLimitTest, EverySizeAroundTheLimitEchoes) {
  HANDLE h = OpenDevice();
  const size_t limit = tv::devwire::kMaxInline;
  // Both sides of the inline limit, of half of it (a direct request carries its
  // output inline too) and of the message size itself.
  std::vector<size_t> sizes;
  for (size_t centre : {limit / 2, size_t(limit), size_t(tv::devwire::kMaxMessage)})
    for (size_t s = centre - 16; s <= centre + 16; ++s) sizes.push_back(s);
  // The sizes that once overran a message with their header.
  for (size_t s = 65465; s <= 65472; ++s) sizes.push_back(s);
  for (size_t size : sizes) {
    std::vector<uint8_t> in(size), out(size, 0);
    for (size_t i = 0; i < size; ++i) in[i] = uint8_t(i * 7 + size);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(h, GetParam().code, in.data(), DWORD(size), out.data(), DWORD(size),
                                &n, nullptr))
        << size << " bytes, error " << GetLastError();
    ASSERT_EQ(n, size);
    ASSERT_EQ(out, in) << size;
  }
  CloseHandle(h);
}

INSTANTIATE_TEST_SUITE_P(Methods, InlineLimitTest,
                         ::testing::Values(MethodCase{"Buffered", IOCTL_TEST_ECHO},
                                           MethodCase{"InDirect", IOCTL_TEST_ECHO_IN_DIRECT},
                                           MethodCase{"OutDirect", IOCTL_TEST_ECHO_OUT_DIRECT},
                                           MethodCase{"Neither", IOCTL_TEST_ECHO_NEITHER}),
                         [](const auto& info) { return std::string(info.param.name); });

// A user's connections past the cap are refused with a status that says so; one
// closed makes room again.
TEST_F(TestHostFixture, ConnectionsPastTheCapAreRefusedClearly) {
  host_.SetConnectionLimit(4);
  std::vector<HANDLE> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(OpenDevice());
    ASSERT_NE(held.back(), INVALID_HANDLE_VALUE) << i;
  }
  EXPECT_EQ(OpenDevice(), INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), DWORD(ERROR_TOO_MANY_OPEN_FILES));
  CloseHandle(held.back());
  held.pop_back();
  ASSERT_TRUE(tv::test::WaitFor([&] { return host_.ConnectionCount() == 3; }));
  EXPECT_TRUE(Serves());
  for (HANDLE h : held) CloseHandle(h);
}

// Whether a descriptor number of this process is held by a call that has not put a
// descriptor under it yet: a thread waiting in accept holds the lowest number free
// when it began to wait, unseen (and refused to dup3) until a connection comes.
bool ANumberIsHeldUnseen() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (probe < 0) return false;
  bool held = false;
  for (int n = 0; n < int(std::min<rlim_t>(limit.rlim_cur, 1024)) && !held; ++n) {
    if (fcntl(n, F_GETFD) >= 0) continue;
    // Not open, yet no new descriptor may take it.
    const int taken = fcntl(probe, F_DUPFD_CLOEXEC, n);
    held = taken != n;
    if (taken >= 0) close(taken);
  }
  close(probe);
  return held;
}

// A receive that fails reads no control data: a client that closes with an answer
// unread makes the host's next receive fail (ECONNRESET) right after a message that
// carried a descriptor, and the number that descriptor had, since taken by another
// owner of this process, stays open.
TEST_F(TestHostFixture, AFailedReceiveClosesNoDescriptorOfAnyoneElse) {
  auto raw = std::make_unique<RawClient>();
  ASSERT_TRUE(raw->Opened());
  // The host's accept thread, past this connection, waits for the next one: the
  // number it holds meanwhile is taken before the numbers below are chosen, so it is
  // none of them.
  ASSERT_TRUE(tv::test::WaitFor(ANumberIsHeldUnseen));
  int lent[2], mine[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, lent), 0);
  ASSERT_EQ(pipe2(mine, O_CLOEXEC), 0);
  wire::RequestMsg echo{};
  echo.major = wire::kDeviceControl;
  echo.code = IOCTL_TEST_ECHO;
  echo.inLength = echo.outLength = 1;
  raw->Request(echo, {7});
  pollfd answer{raw->Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, 60000), 1);  // left unread
  // The host installs the lent end under the lowest free number, which is this one,
  // or the number of this process's own copy when that is closed first.
  const int lowest = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(lowest);
  const int ownCopy = lent[0];
  const wire::CancelMsg cancel{wire::kCancel, 0, 99};  // of no request: ignored
  ASSERT_TRUE(raw->Send(&cancel, sizeof cancel, nullptr, 0, lent[0]));
  close(lent[0]);
  // The host closes the lent end as it waits for the next message.
  pollfd gone{lent[1], POLLRDHUP, 0};
  ASSERT_EQ(poll(&gone, 1, 60000), 1);
  // Someone else's descriptors under either number.
  for (int number : {lowest, ownCopy}) ASSERT_EQ(dup3(mine[1], number, O_CLOEXEC), number);
  raw.reset();
  ASSERT_TRUE(tv::test::WaitFor([&] { return host_.ConnectionCount() == 0; }));
  for (int number : {lowest, ownCopy}) {
    EXPECT_EQ(write(number, "x", 1), 1) << "the host closed descriptor " << number;
    close(number);
  }
  for (int fd : {lent[1], mine[0], mine[1]}) close(fd);
  EXPECT_TRUE(Serves());
}

// More descriptors than a message may bring: the host closes every one that
// arrived and ends only that connection.
TEST_F(TestHostFixture, DescriptorsCutShortEndTheConnectionAndAreClosed) {
  RawClient raw;
  ASSERT_TRUE(raw.Opened());
  constexpr int kLent = 8;
  int ends[kLent][2];
  for (auto& pair : ends) ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  const wire::CancelMsg cancel{wire::kCancel, 0, 99};
  iovec iov{const_cast<wire::CancelMsg*>(&cancel), sizeof cancel};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kLent)] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int) * kLent);
  for (int i = 0; i < kLent; ++i) memcpy(CMSG_DATA(c) + i * sizeof(int), &ends[i][0], sizeof(int));
  ASSERT_EQ(sendmsg(raw.Fd(), &msg, MSG_NOSIGNAL), ssize_t(sizeof cancel));
  for (auto& pair : ends) close(pair[0]);
  EXPECT_TRUE(raw.Closed());
  for (auto& pair : ends) {
    pollfd gone{pair[1], POLLRDHUP, 0};
    EXPECT_EQ(poll(&gone, 1, 60000), 1) << "a lent descriptor stayed open in the host";
    close(pair[1]);
  }
  EXPECT_TRUE(Serves());
}

// A connection that keeps sending requests the driver holds is refused past a
// bound, with a status that says why; nothing it has in the driver ends.
TEST_F(TestHostFixture, RequestsPastTheBoundAreRefusedForResources) {
  RawClient raw;
  ASSERT_TRUE(raw.Opened());
  constexpr int kBound = 16384;
  wire::RequestMsg queued{};  // held in a sequential queue until released
  queued.major = wire::kDeviceControl;
  queued.code = IOCTL_TEST_SEQ;
  for (int i = 0; i < kBound; ++i) raw.Request(queued);
  const uint64_t refused = raw.Request(queued);
  pollfd answer{raw.Fd(), POLLIN, 0};
  ASSERT_EQ(poll(&answer, 1, 60000), 1) << "the request past the bound was kept";
  wire::Completion c = raw.Completion();
  EXPECT_EQ(c.id, refused);
  EXPECT_EQ(c.status, STATUS_INSUFFICIENT_RESOURCES);
  // The end of the stream cancels what waits in the queue; the one the queue gave
  // the driver is the driver's to finish.
  shutdown(raw.Fd(), SHUT_WR);
  for (;;) {
    std::vector<uint8_t> m = raw.Receive();
    ASSERT_GE(m.size(), sizeof(uint32_t));
    if (m[0] == wire::kCleanedUp) break;
  }
  HANDLE control = OpenDevice();
  DWORD n = 0;
  EXPECT_TRUE(
      DeviceIoControl(control, IOCTL_TEST_SEQ_RELEASE, nullptr, 0, nullptr, 0, &n, nullptr));
  CloseHandle(control);
  EXPECT_EQ(raw.Completion().status, STATUS_SUCCESS);
  EXPECT_TRUE(raw.Closed());
}

// A host that ran out of descriptors goes on accepting once they are back.
TV_CHILD_MAIN(host_with_few_descriptors) {
  rlimit limit{48, 48};
  if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
  tv::devhost::Host host;
  std::string error;
  if (!host.LoadDriver(TV_TEST_DRIVER, &error)) return 3;
  host.AddDevice(std::make_shared<TestDevice>(0x0042));
  if (!host.Listen(&error)) return 4;
  // Serves until the parent kills it.
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

TEST(DescriptorFloodTest, HostOutOfDescriptorsKeepsAcceptingAfterwards) {
  pid_t child = tv::test::StartChild("host_with_few_descriptors");
  ASSERT_GT(child, 0);
  std::string socketPath = tv::test::RuntimeDir() + "/" + wire::kSocketName;
  ASSERT_TRUE(tv::test::WaitFor([&] { return Serves(); }));
  // Under clang's undefined-behaviour checks a type check the host meets for the
  // first time probes memory through a pipe, which fails in a process with no
  // descriptor free and reads as a corrupt object. A few handles opened and closed
  // first take the host through what it does out of descriptors, so every check it
  // makes then is a known one.
  {
    std::vector<std::unique_ptr<RawClient>> few;
    for (int i = 0; i < 4; ++i) few.push_back(std::make_unique<RawClient>());
  }
  // All closed but the handle that asks.
  ASSERT_TRUE(tv::test::WaitFor([&] {
    TestStats s = Stats();
    return s.creates == s.closes + 1;
  }));
  // Far more connections than the host has descriptors: those it cannot take are
  // refused, not left waiting.
  int refused = 0, opened = 0;
  {
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 80; ++i) {
      flood.push_back(std::make_unique<RawClient>());
      if (flood.back()->Opened())
        ++opened;
      else if (flood.back()->OpenStatus() == STATUS_TOO_MANY_OPENED_FILES)
        ++refused;
    }
  }
  EXPECT_GT(opened, 0);
  EXPECT_GT(refused, 0);
  EXPECT_TRUE(tv::test::WaitFor([&] { return Serves(); }));
  tv::test::KillChild(child);
}

// A request whose memory the host had no descriptor to take is refused for
// resources, and the connection stays; once descriptors are back the same memory
// serves the next request (lent again, not taken for a region the host refused).
TEST(DescriptorFloodTest, MemoryRefusedForWantOfDescriptorsServesOnceTheyAreBack) {
  pid_t child = tv::test::StartChild("host_with_few_descriptors");
  ASSERT_GT(child, 0);
  struct Killer {
    pid_t pid;
    ~Killer() { tv::test::KillChild(pid); }
  } killer{child};
  ASSERT_TRUE(tv::test::WaitFor([&] { return Serves(); }));
  HANDLE h = OpenDevice();
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  constexpr size_t kSize = 2 * 4096;
  auto* out =
      static_cast<uint8_t*>(VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
  ASSERT_NE(out, nullptr);
  const char in[] = "lent again";
  DWORD n = 0;
  // The host's first pass through these paths made with descriptors to spare (see
  // HostOutOfDescriptorsKeepsAcceptingAfterwards): another region served, and a
  // connection with a reply channel.
  {
    auto* other = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(other, nullptr);
    EXPECT_TRUE(DeviceIoControl(h, IOCTL_TEST_ECHO_OUT_DIRECT, const_cast<char*>(in), sizeof in,
                                other, kSize, &n, nullptr));
    VirtualFree(other, 0, MEM_RELEASE);
  }
  auto withChannel = [](RawClient& raw) {
    int pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const wire::ReplyChannelMsg m{wire::kReplyChannel, 0};
    raw.Send(&m, sizeof m, nullptr, 0, pair[1]);
    close(pair[1]);
    close(pair[0]);
    // Answered once the host has dealt with the channel.
    wire::RequestMsg echo{};
    echo.major = wire::kDeviceControl;
    echo.code = IOCTL_TEST_ECHO;
    echo.inLength = echo.outLength = 1;
    const uint64_t id = raw.Request(echo, {0x5A});
    ASSERT_EQ(raw.Completion().id, id);
  };
  {
    RawClient raw;
    ASSERT_TRUE(raw.Opened());
    withChannel(raw);
    // And a request refused before the driver sees it.
    wire::RequestMsg unknown{};
    unknown.major = wire::kDeviceControl;
    unknown.code = IOCTL_TEST_ECHO_OUT_DIRECT;
    unknown.kind = wire::kRegion;
    unknown.outLength = unknown.regionSize = kSize;
    unknown.regionId = 12345;
    const uint64_t id = raw.Request(unknown);
    const wire::Completion c = raw.Completion();
    EXPECT_EQ(c.id, id);
    EXPECT_EQ(c.status, STATUS_INVALID_USER_BUFFER);
  }
  {
    // Connections up to the host's reserve, then each with a reply channel (which
    // the reserve does not hold back, and which the host goes without when it has no
    // room): the host has no descriptor left.
    std::vector<std::unique_ptr<RawClient>> flood;
    for (int i = 0; i < 64; ++i) {
      flood.push_back(std::make_unique<RawClient>());
      if (!flood.back()->Opened()) {
        flood.pop_back();
        break;
      }
    }
    for (auto& raw : flood) ASSERT_NO_FATAL_FAILURE(withChannel(*raw));
    EXPECT_FALSE(DeviceIoControl(h, IOCTL_TEST_ECHO_OUT_DIRECT, const_cast<char*>(in), sizeof in,
                                 out, kSize, &n, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NO_SYSTEM_RESOURCES));
  }
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    served = DeviceIoControl(h, IOCTL_TEST_ECHO_OUT_DIRECT, const_cast<char*>(in), sizeof in, out,
                             kSize, &n, nullptr);
    if (!served) {
      ASSERT_EQ(GetLastError(), DWORD(ERROR_NO_SYSTEM_RESOURCES)) << "refused for another reason";
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(n, sizeof in);
  EXPECT_STREQ(reinterpret_cast<const char*>(out), in);
  CloseHandle(h);
  VirtualFree(out, 0, MEM_RELEASE);
}

}  // namespace
}  // namespace hostile
