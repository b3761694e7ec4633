// The device host's socket server: one connection per open handle, one file
// object per connection; requests in, completions out in any order.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstring>
#include <deque>
#include <future>
#include <set>
#include <thread>

#include "com_bridge.h"
#include "device_client.h"
#include "host_impl.h"
#include "protocol.h"
#include "win32/clock.h"
#include "win32/dirs.h"
#include "win32/object.h"

namespace tv::devhost {

using namespace tv::kmdf;
using namespace tv::devwire;

namespace {

std::atomic<size_t> g_liveMappings{0};

// Client memory mapped into the host: a region of the client's or a request's
// bounce memory. Devices reach it only through IOMMU mappings, which keep it alive.
struct Mapping {
  uint8_t* base = nullptr;
  size_t size = 0;
  ~Mapping() {
    if (!base) return;
    TheIommu().Withdraw(base);
    munmap(base, size);
    --g_liveMappings;
  }
};

// Maps lent memory: only a memfd sealed against shrinking and large enough, so no
// client can cut pages from under the host's copies or the devices' writes (the
// access would end the host with SIGBUS). Null for anything else, with the status
// that refuses the request: a buffer the host will not take, or no room for it.
std::shared_ptr<Mapping> MapFd(int fd, uint64_t size, NTSTATUS* refusal) {
  *refusal = STATUS_INVALID_USER_BUFFER;
  if (size == 0 || size > kMaxBuffer * 2) return nullptr;
  int seals = fcntl(fd, F_GET_SEALS);
  struct statfs fs {};
  struct stat st {};
  if (seals < 0 || !(seals & F_SEAL_SHRINK) || fstatfs(fd, &fs) != 0 || fs.f_type != TMPFS_MAGIC ||
      fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || uint64_t(st.st_size) < size)
    return nullptr;
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    if (errno == ENOMEM) *refusal = STATUS_INSUFFICIENT_RESOURCES;
    return nullptr;
  }
  auto m = std::make_shared<Mapping>();
  m->base = static_cast<uint8_t*>(p);
  m->size = size;
  ++g_liveMappings;
  TheIommu().Lend(m->base, m->size, m);
  return m;
}

// Leaves bytes uninitialised on resize: a message buffer is written
// whole (by recvmsg, or by the answer it holds).
template <class T>
struct NoInitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInitAllocator<U>;
  };
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
};

// An answer waiting for its client's socket: the header (and the data, copied),
// or the header and data held in place.
struct Answer {
  std::vector<uint8_t, NoInitAllocator<uint8_t>> bytes;
  std::shared_ptr<const void> keep;
  const uint8_t* data = nullptr;  // held by `keep`
  size_t dataLength = 0;
  size_t Size() const { return bytes.size() + dataLength; }
};

// A client counts as one that does not read its answers when more than these wait
// for its socket (which itself holds a few hundred small ones besides) and in the
// last kStalledMs its socket took fewer answers than kMaxWaitingAnswers and fewer
// bytes than kMinTakenBytes: judged by what it takes over time, so one that takes
// a little now and then is no reader either. One that reads goes on however many
// its cancelled requests make at once; past the hard bounds it is cut all the same,
// and so is one with more than kMaxWaitingBytes waiting while all of its user's
// connections have more than kUserWaitingBytes.
constexpr size_t kMaxWaitingAnswers = 1024;
constexpr size_t kMaxWaitingBytes = size_t(4) << 20;
constexpr size_t kMinTakenBytes = size_t(1) << 20;
constexpr int kStalledMs = 1000;
// What may wait for a connection opened while its user owes answers its ended
// connections dropped unread: a program restarted in a loop otherwise has the host
// build a whole allowance of answers each time it comes back, only to throw them
// away. It is judged there as others are at the whole allowance. Four bytes read
// pay for one dropped (MemoryAccount::Read).
constexpr size_t kOwingWaitingBytes = size_t(128) << 10;
constexpr size_t kHardWaitingAnswers = 65536;
constexpr size_t kHardWaitingBytes = size_t(16) << 20;
constexpr size_t kUserWaitingBytes = size_t(64) << 20;
// How often a writer offers what waits when the socket did not say it has room: a
// SOCK_SEQPACKET socket says so only once most of what it holds was taken.
constexpr int kOfferMs = 100;
// Requests one connection may have in the driver at once: far more than a program
// keeps (the SDK at most 4095 frame buffers a port), few enough that cancelling
// them all when the connection ends holds the device only briefly.
constexpr size_t kMaxOutstandingRequests = 16384;
// Refused lendings a connection remembers (refused again with the resource error
// rather than as never lent, until the client lends the region again).
constexpr size_t kMaxRefusedRegions = 1024;
// A request whose message brings more than this is bulk: the connection's next
// message waits until the driver has taken it (completed or kept), or kBulkWaitMs.
constexpr size_t kBulkMessageBytes = 4096;
constexpr int kBulkWaitMs = 20;
// A connection must say what it is (its first message) within this, or it ends: a
// connection that never speaks holds a slot and a descriptor.
constexpr int kIdentifyMs = 3000;
// Connections of one user that have not spoken yet, besides the user's bound on
// connections: a new one past these ends the longest silent one.
constexpr size_t kMaxUnidentified = 64;
// Descriptors kept free for the connections the host serves (a request's lent
// memory, a reply channel, the driver's files): new connections are refused when
// fewer are free.
constexpr size_t kDescriptorReserve = 16;

// The name of a client's program, for the log.
std::string ProgramOf(pid_t pid) {
  char name[64] = {};
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  int f = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ssize_t n = f >= 0 ? read(f, name, sizeof name - 1) : -1;
  if (f >= 0) close(f);
  if (n <= 0) return "?";
  return std::string(name, size_t(n) - (name[n - 1] == '\n'));
}

}  // namespace

// One connection: the client's file object, its requests, the regions it lent,
// and the answers waiting for its socket. Thread-safe.
//
// Completing a request never waits for the client: an answer goes out at once when
// the socket takes it, else it waits in the connection's queue, which a writer
// thread of the connection sends on as the socket takes them (started when the
// first answer has to wait, ended when none does). A client that lets the queue
// fill while its socket takes nothing does not read: it is disconnected, which
// ends its stream here as its death would (its requests cancelled, its file
// closed, what it claimed released), and the log names it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(int f, const ucred& peer, Host::Impl* h, std::shared_ptr<MemoryAccount> user)
      : fd(f),
        uid(peer.uid),
        pid(peer.pid),
        host(h),
        userMemory(std::move(user)),
        roomBytes_(userMemory->dropped.load() ? kOwingWaitingBytes : kMaxWaitingBytes) {}
  ~Connection() {
    if (fd >= 0) close(fd);
    if (replyFd >= 0) close(replyFd);
  }
  // Sends an answer, or lets it wait for the socket. `keep`, when given, holds
  // `data` where it is until the answer has gone: the device's thread, which
  // completes requests under the device lock, makes no copy of a client's output.
  void Send(const void* header, size_t headerLength, const void* data = nullptr,
            size_t dataLength = 0, std::shared_ptr<const void> keep = nullptr)
      TV_EXCLUDES(sendMutex_) {
    tv::MutexLock lock(sendMutex_);
    if (cut_) return;
    if (!waiting_.empty() && OfferFirstWaiting() == Offer::kGone) return;
    if (waiting_.empty()) {
      if (tv::devclient::SendWithFd(fd, header, headerLength, data, dataLength, -1, MSG_DONTWAIT)) {
        userMemory->Read(headerLength + dataLength);
        return;
      }
      // Gone: the end of its stream reaches the connection's thread.
      if (errno != EAGAIN && errno != EWOULDBLOCK) return;
      StartWindow();  // the wait starts here
    }
    const size_t length = headerLength + dataLength;
    if (waiting_.size() >= kHardWaitingAnswers || waitingBytes_ + length > kHardWaitingBytes ||
        Stalled() ||
        (waitingBytes_ > kMaxWaitingBytes &&
         userMemory->answers.load() + length > kUserWaitingBytes)) {
      Cut();
      return;
    }
    try {
      Answer answer;
      const size_t copied = keep ? headerLength : length;
      answer.bytes.resize(copied);
      memcpy(answer.bytes.data(), header, headerLength);
      if (keep) {
        answer.keep = std::move(keep);
        answer.data = static_cast<const uint8_t*>(data);
        answer.dataLength = dataLength;
      } else if (dataLength) {
        memcpy(answer.bytes.data() + headerLength, data, dataLength);
      }
      waiting_.push_back(std::move(answer));
      userMemory->answers += length;
    } catch (const std::bad_alloc&) {
      Cut();  // its answer cannot wait: the client learns of it as of a cut
      return;
    }
    waitingBytes_ += length;
    if (!writing_) StartWriter();
  }
  // The connection's thread's, before it takes the next message: a client whose
  // answers wait past the soft bounds gets no more of its requests served until its
  // socket takes them, or it is cut. What it sends meanwhile waits in its own
  // socket, so what it can make the host and the device do is what it reads.
  void WaitForRoom() TV_EXCLUDES(sendMutex_) {
    tv::MutexLock lock(sendMutex_);
    while (!cut_ && Behind()) room_.wait(lock.Native());
  }
  // The connection's thread's, after a bulk request: the next message waits until
  // the driver has completed or kept it, or kBulkWaitMs. A client streaming large
  // requests then sends them no faster than the device takes them, so they never
  // pile up before the other clients' ones; its small requests and those after a
  // request the driver keeps do not wait.
  template <class Buffers>
  void AwaitBulk(Buffers& b) TV_EXCLUDES(bulkMutex_) {
    tv::MutexLock lock(bulkMutex_);
    const int64_t deadline = tv::CurrentClock().Now() + int64_t(kBulkWaitMs) * 1000000;
    while (!b.taken.load() && tv::CurrentClock().Now() < deadline)
      tv::CurrentClock().WaitUntil(bulkCv_, lock.Native(), deadline);
  }
  template <class Buffers>
  void BulkTaken(Buffers& b) TV_EXCLUDES(bulkMutex_) {
    tv::MutexLock lock(bulkMutex_);
    b.taken = true;
    bulkCv_.notify_all();
  }
  // The answer to a request that asked for the reply channel. The client reads one
  // answer there before it sends the next such request, so the channel never fills;
  // a client that lets it fill gets the answer on the connection.
  void SendAnswer(const void* header, size_t headerLength, const void* data = nullptr,
                  size_t dataLength = 0, std::shared_ptr<const void> keep = nullptr) {
    if (tv::devclient::SendWithFd(replyFd, header, headerLength, data, dataLength, -1,
                                  MSG_DONTWAIT))
      userMemory->Read(headerLength + dataLength);
    else
      Send(header, headerLength, data, dataLength, std::move(keep));
  }

  int fd;
  // The client's reply channel (ReplyChannelMsg); set once by the connection's
  // thread before any request that uses it.
  int replyFd = -1;
  const uid_t uid;
  const pid_t pid;
  Host::Impl* const host;
  // Set once its first message came; until then it counts among the silent ones.
  std::atomic<bool> identified{false};
  const std::chrono::steady_clock::time_point accepted = std::chrono::steady_clock::now();
  // Host memory the connection's requests hold, and all of its user's.
  const std::shared_ptr<MemoryAccount> memory = std::make_shared<MemoryAccount>();
  const std::shared_ptr<MemoryAccount> userMemory;
  FxDevice* device = nullptr;
  std::shared_ptr<void> deviceUsers;  // keeps a removed device until this connection goes
  std::shared_ptr<FxFile> file;
  tv::Mutex mutex;
  std::map<uint64_t, std::weak_ptr<FxRequest>> requests TV_GUARDED_BY(mutex);
  // Regions the client lent, by identity, until it retires them; requests and
  // device mappings using one keep it mapped beyond that.
  std::map<uint64_t, std::shared_ptr<Mapping>> regions TV_GUARDED_BY(mutex);
  // Regions whose lending the host refused for want of resources, until the client
  // lends or retires them again (bounded: the oldest are forgotten first).
  std::set<uint64_t> refusedRegions TV_GUARDED_BY(mutex);

 private:
  void StartWriter() TV_REQUIRES(sendMutex_);
  // Past its allowance: its next message waits, and it is judged by what it reads.
  // One given the small allowance is judged there too, or a trickler that keeps
  // just under the whole allowance would never be.
  bool Behind() TV_REQUIRES(sendMutex_) {
    return waiting_.size() >= kMaxWaitingAnswers || waitingBytes_ > roomBytes_;
  }
  void StartWindow() TV_REQUIRES(sendMutex_) {
    windowStart_ = std::chrono::steady_clock::now();
    takenAnswers_ = 0;
    takenBytes_ = 0;
  }
  // Whether what waits is past the soft bounds while the socket took too little in
  // the window (which then starts again).
  bool Stalled() TV_REQUIRES(sendMutex_) {
    const bool many = waiting_.size() >= kMaxWaitingAnswers;
    const bool large = waitingBytes_ > roomBytes_;
    if (!(many || large) ||
        std::chrono::steady_clock::now() - windowStart_ < std::chrono::milliseconds(kStalledMs))
      return false;
    const bool slow = (many && takenAnswers_ == 0) || (large && takenBytes_ < kMinTakenBytes);
    StartWindow();
    return slow;
  }
  // The writer thread's, when the socket did not say it has room: offers what
  // waits, then judges.
  void CutWhenStalled() TV_EXCLUDES(sendMutex_) {
    tv::MutexLock lock(sendMutex_);
    while (!cut_ && !waiting_.empty() && OfferFirstWaiting() == Offer::kTaken) {
    }
    if (!cut_ && !waiting_.empty() && Stalled()) Cut();
  }
  void Drop() TV_REQUIRES(sendMutex_) {
    cut_ = true;
    userMemory->answers -= waitingBytes_;
    userMemory->dropped += waitingBytes_;
    // Up to kHardWaitingBytes of answers are freed on the passive thread: the
    // device's thread, which completes this client's requests, may be waiting for
    // this lock meanwhile.
    if (!waiting_.empty()) {
      auto dropped = std::make_shared<std::deque<Answer>>(std::move(waiting_));
      PostPassive([dropped] {});
      waiting_.clear();
      host->TrimWhenCalm();
    }
    waitingBytes_ = 0;
    room_.notify_all();
  }
  void Cut() TV_REQUIRES(sendMutex_) {
    Log("client %d (%s) does not read its answers (%zu waiting): disconnected", int(pid),
        ProgramOf(pid).c_str(), waiting_.size());
    Drop();
    shutdown(fd, SHUT_RDWR);
  }
  enum class Offer { kTaken, kNoRoom, kGone };
  // Offers the first waiting answer to the socket. Whether a client reads is told by
  // its socket, not by when the writer thread last ran: a loaded machine may hold
  // that thread back while answers keep coming. Once the client is gone nothing of
  // it is read any more.
  Offer OfferFirstWaiting() TV_REQUIRES(sendMutex_) {
    const Answer& next = waiting_.front();
    if (!tv::devclient::SendWithFd(fd, next.bytes.data(), next.bytes.size(), next.data,
                                   next.dataLength, -1, MSG_DONTWAIT)) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Offer::kNoRoom;
      Drop();
      return Offer::kGone;
    }
    const bool wasBehind = Behind();
    const size_t size = next.Size();
    waitingBytes_ -= size;
    userMemory->answers -= size;
    userMemory->Read(size);
    ++takenAnswers_;
    takenBytes_ += size;
    waiting_.pop_front();
    if (wasBehind && !Behind()) room_.notify_all();
    return Offer::kTaken;
  }
  // The writer thread's: sends what waits as the socket takes it; true once nothing
  // waits (or nothing more can go).
  bool SendWaiting() TV_EXCLUDES(sendMutex_) {
    tv::MutexLock lock(sendMutex_);
    while (!waiting_.empty() && !cut_) {
      const Offer offer = OfferFirstWaiting();
      // The writer waits for room; a client held back by what waits sends nothing
      // new to judge it by, so it is judged here.
      if (offer == Offer::kNoRoom && !(Behind() && Stalled())) return false;
      if (offer == Offer::kNoRoom) {
        Cut();
        break;
      }
      if (offer == Offer::kGone) break;
    }
    writing_ = false;
    return true;
  }

  tv::Mutex bulkMutex_;
  std::condition_variable bulkCv_;
  tv::Mutex sendMutex_;
  std::deque<Answer> waiting_ TV_GUARDED_BY(sendMutex_);
  size_t waitingBytes_ TV_GUARDED_BY(sendMutex_) = 0;
  bool writing_ TV_GUARDED_BY(sendMutex_) = false;  // a writer thread runs
  std::condition_variable room_;                    // answers fell below the bounds
  bool cut_ TV_GUARDED_BY(sendMutex_) = false;      // answers go nowhere any more
  const size_t roomBytes_;  // answers' bytes that may wait before its messages do
  // What the socket took since the window began (when answers began to wait, or
  // the last judgement).
  std::chrono::steady_clock::time_point windowStart_ TV_GUARDED_BY(sendMutex_);
  size_t takenAnswers_ TV_GUARDED_BY(sendMutex_) = 0;
  size_t takenBytes_ TV_GUARDED_BY(sendMutex_) = 0;
};

void Connection::StartWriter() {
  writing_ = true;
  std::shared_ptr<Connection> self = shared_from_this();
  {
    tv::MutexLock lock(host->serverMutex);
    host->writers[this] = self;
  }
  try {
    std::thread([self]() mutable {
      while (!self->SendWaiting()) {
        pollfd room{self->fd, POLLOUT, 0};
        if (poll(&room, 1, kOfferMs) == 0) self->CutWhenStalled();
      }
      // The host may end once this thread is off its list: the connection must be
      // let go of before.
      Host::Impl* h = self->host;
      Connection* key = self.get();
      self.reset();
      tv::MutexLock lock(h->serverMutex);
      h->writers.erase(key);
      h->serverCv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    tv::MutexLock lock(host->serverMutex);
    host->writers.erase(this);
    Cut();
  }
}

namespace {

// One received message; reused from message to message of a connection.
struct Received {
  std::vector<uint8_t, NoInitAllocator<uint8_t>> data;
  std::vector<int> fds;
  // The message came whole but the host had no room for all of its descriptors:
  // none of them is taken.
  bool fdsLost = false;
  ~Received() { CloseFds(); }
  void CloseFds() {
    for (int f : fds) close(f);
    fds.clear();
  }
  int TakeFd() {
    if (fds.empty()) return -1;
    int f = fds.front();
    fds.erase(fds.begin());
    return f;
  }
};

// False at end of stream or on an error; a truncated message is an error. The
// control buffer holds something only after a receive that succeeded, and then
// only whole SCM_RIGHTS records count. Control data cut short (MSG_CTRUNC: more
// than the buffer's room, or no free descriptor in the host) loses the message's
// descriptors, which are closed; the message is kept, marked.
bool Receive(int fd, Received* r) {
  r->CloseFds();
  r->fdsLost = false;
  r->data.resize(kMaxMessage);
  constexpr size_t kRoom = 4;  // a message of the protocol brings one at most
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRoom)];
  iovec iov{r->data.data(), r->data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do n = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  const char* end = control + std::min<size_t>(msg.msg_controllen, sizeof control);
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    const char* at = reinterpret_cast<const char*>(c);
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS || c->cmsg_len < CMSG_LEN(0) ||
        c->cmsg_len > size_t(end - at))
      continue;
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; ++i) {
      int f;
      memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
      r->fds.push_back(f);
    }
  }
  if (n == 0 || (msg.msg_flags & MSG_TRUNC)) {
    r->CloseFds();
    return false;
  }
  if (msg.msg_flags & MSG_CTRUNC) {
    // More than the room: no message of the protocol. Fewer: the host was out of
    // descriptors.
    const bool tooMany = r->fds.size() >= kRoom;
    r->CloseFds();
    if (tooMany) return false;
    r->fdsLost = true;
  }
  r->data.resize(size_t(n));
  return true;
}

struct RequestBuffers {
  // Set once the driver completed or kept the request, for a connection thread that
  // waits for it.
  std::atomic<bool> taken{false};
  std::vector<uint8_t> system;
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;  // an inline direct buffer, lent to devices while pending
  std::shared_ptr<Mapping> mapping;
  // For a request answered on the reply channel: which of its completion and the
  // end of its dispatch came first (RequestRoute).
  std::atomic<int> route{0};
  // The host memory counted for the buffers above, in both accounts.
  size_t charged = 0;
  std::shared_ptr<MemoryAccount> connectionMemory, userMemory;
  ~RequestBuffers() {
    if (!output.empty()) TheIommu().Withdraw(output.data());
    if (charged) {
      connectionMemory->held -= charged;
      userMemory->held -= charged;
    }
  }
};

// Counts `bytes` of host memory for the request against its connection's and its
// user's bounds; false, nothing counted, when either would be passed. A connection
// holding less than kOwnMemory never meets its user's bound: a client of small
// requests is not refused for what the user's other clients hold.
constexpr size_t kOwnMemory = size_t(1) << 20;
bool Charge(const std::shared_ptr<Connection>& c, RequestBuffers& bufs, size_t bytes) {
  if (bytes == 0) return true;
  const size_t mine = c->memory->held.fetch_add(bytes) + bytes;
  if (mine > Host::kDefaultConnectionMemory) {
    c->memory->held -= bytes;
    return false;
  }
  if (c->userMemory->held.fetch_add(bytes) + bytes > Host::kDefaultUserMemory &&
      mine > kOwnMemory) {
    c->userMemory->held -= bytes;
    c->memory->held -= bytes;
    return false;
  }
  bufs.charged = bytes;
  bufs.connectionMemory = c->memory;
  bufs.userMemory = c->userMemory;
  return true;
}

enum class Outcome { kDispatched, kRefused, kMalformed };

enum RequestRoute : int {
  kDispatching = 0,
  kAnsweredOnChannel = 1,  // completed within its dispatch: the completion went there
  kKept = 2,               // the dispatch returned first: PendingMsg there, completion later
};

// Answers a request the host will not give the driver (its memory was refused).
Outcome Refuse(const std::shared_ptr<Connection>& c, uint64_t id, NTSTATUS status, bool onChannel,
               uint32_t flags = 0) {
  Completion reply{kCompletion, status, id, 0, 0, flags};
  if (onChannel)
    c->SendAnswer(&reply, sizeof reply);
  else
    c->Send(&reply, sizeof reply);
  return Outcome::kRefused;
}

void SetMdl(FxRequest& r, uint8_t* p, size_t length) {
  uintptr_t a = reinterpret_cast<uintptr_t>(p);
  r.outMdl = MDL{};
  r.outMdl.StartVa = reinterpret_cast<PVOID>(a & ~uintptr_t(PAGE_SIZE - 1));
  r.outMdl.ByteOffset = ULONG(a & (PAGE_SIZE - 1));
  r.outMdl.ByteCount = ULONG(length);
  r.outMdl.MappedSystemVa = p;
  r.outMdl.MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED;
  r.hasOutMdl = length > 0;
}

// The I/O manager probes and locks a direct buffer before the driver sees it: its
// pages are present, in the host's view too, when the device first writes a frame
// into them, instead of being faulted in page by page under the first frames (tens
// of milliseconds a frame on a busy machine). Best effort: a kernel without the
// advice faults them in as before.
void LockPages(uint8_t* p, size_t length, bool forWrite) {
  if (length == 0) return;
  const uintptr_t start = reinterpret_cast<uintptr_t>(p) & ~uintptr_t(PAGE_SIZE - 1);
  const uintptr_t end =
      (reinterpret_cast<uintptr_t>(p) + length + PAGE_SIZE - 1) & ~uintptr_t(PAGE_SIZE - 1);
  madvise(reinterpret_cast<void*>(start), end - start,
          forWrite ? MADV_POPULATE_WRITE : MADV_POPULATE_READ);
}

// Makes the request and its buffers; kDispatched once it may go to the driver.
Outcome Build(const std::shared_ptr<Connection>& c, Received& msg, const RequestMsg& m,
              bool onChannel, std::shared_ptr<FxRequest>* made,
              std::shared_ptr<RequestBuffers>* buffers);

// Builds and dispatches a request. Memory the host will not map, or cannot have
// for it, refuses the request; a message that breaks the protocol ends the
// connection.
Outcome HandleRequest(const std::shared_ptr<Connection>& c, Received& msg, bool bulk) {
  constexpr Outcome kMalformed = Outcome::kMalformed;
  if (msg.data.size() < sizeof(RequestMsg)) return kMalformed;
  RequestMsg m;
  memcpy(&m, msg.data.data(), sizeof m);
  if (m.major != kRead && m.major != kWrite && m.major != kDeviceControl) return kMalformed;
  if (m.inLength > kMaxBuffer || m.outLength > kMaxBuffer) return kMalformed;
  if (m.major == kRead && m.inLength) return kMalformed;
  if (m.major == kWrite && m.outLength) return kMalformed;
  const bool onChannel = (m.flags & kAnswerOnReplyChannel) && c->replyFd >= 0;
  std::shared_ptr<FxRequest> r;
  std::shared_ptr<RequestBuffers> bufs;
  Outcome built;
  bool full = false;
  try {
    built = Build(c, msg, m, onChannel, &r, &bufs);
    if (built == Outcome::kDispatched) {
      // Only a bulk request is waited for; the others cost the driver's return nothing.
      if (bulk) r->onServed = [c, bufs](FxRequest&) { c->BulkTaken(*bufs); };
      tv::MutexLock lock(c->mutex);
      if (c->requests.count(m.id)) return kMalformed;  // ids are unique per connection
      full = c->requests.size() >= kMaxOutstandingRequests;
      if (!full) c->requests[m.id] = r;
    }
  } catch (const std::bad_alloc&) {
    return Refuse(c, m.id, STATUS_INSUFFICIENT_RESOURCES, onChannel);
  }
  if (built != Outcome::kDispatched) return built;
  if (full) return Refuse(c, m.id, STATUS_INSUFFICIENT_RESOURCES, onChannel);
  Dispatch(c->device, r);
  int dispatching = kDispatching;
  if (onChannel && bufs->route.compare_exchange_strong(dispatching, kKept)) {
    PendingMsg kept{kPending, 0, m.id};
    c->SendAnswer(&kept, sizeof kept);
  }
  if (bulk) c->AwaitBulk(*bufs);
  return Outcome::kDispatched;
}

Outcome Build(const std::shared_ptr<Connection>& c, Received& msg, const RequestMsg& m,
              bool onChannel, std::shared_ptr<FxRequest>* made,
              std::shared_ptr<RequestBuffers>* buffers) {
  constexpr Outcome kMalformed = Outcome::kMalformed;
  const uint8_t* payload = msg.data.data() + sizeof m;
  size_t payloadLength = msg.data.size() - sizeof m;
  ULONG method = m.major == kDeviceControl ? (m.code & 3) : 0;
  bool direct = m.major == kDeviceControl && (method == 1 || method == 2);

  auto r = std::make_shared<FxRequest>();
  auto bufs = std::make_shared<RequestBuffers>();
  r->type = m.major == kRead    ? WdfRequestTypeRead
            : m.major == kWrite ? WdfRequestTypeWrite
                                : WdfRequestTypeDeviceControl;
  r->code = m.major == kDeviceControl ? m.code : 0;
  r->method = method;
  r->inLength = size_t(m.inLength);
  r->outLength = size_t(m.outLength);
  r->id = m.id;
  r->file = c->file;

  const uint8_t* inputSource = nullptr;
  uint8_t* directOut = nullptr;
  switch (m.kind) {
    case kInline: {
      size_t expected = size_t(m.inLength) + (direct ? size_t(m.outLength) : 0);
      if (payloadLength != expected || m.outLength > kMaxInline) return kMalformed;
      inputSource = payload;
      if (direct) {
        bufs->output.assign(payload + m.inLength, payload + m.inLength + m.outLength);
        directOut = bufs->output.data();
        if (!bufs->output.empty()) TheIommu().Lend(directOut, bufs->output.size(), bufs);
      }
      break;
    }
    case kBounce: {
      if (msg.fdsLost && payloadLength == 0)
        return Refuse(c, m.id, STATUS_INSUFFICIENT_RESOURCES, onChannel);
      int fd = msg.TakeFd();
      if (fd < 0 || payloadLength != 0) {
        if (fd >= 0) close(fd);
        return kMalformed;
      }
      if (m.inLength > m.regionSize || m.regionOffset > m.regionSize ||
          m.outLength > m.regionSize - m.regionOffset) {
        close(fd);
        return kMalformed;
      }
      NTSTATUS refusal;
      bufs->mapping = MapFd(fd, m.regionSize, &refusal);
      close(fd);
      if (!bufs->mapping) return Refuse(c, m.id, refusal, onChannel);
      inputSource = bufs->mapping->base;
      if (direct) directOut = bufs->mapping->base + m.regionOffset;
      break;
    }
    case kRegion: {
      if (!direct || payloadLength != m.inLength) return kMalformed;
      inputSource = payload;
      tv::MutexLock lock(c->mutex);
      if (m.hasFd) {
        auto notTaken = [&](NTSTATUS status) TV_REQUIRES(c->mutex) {
          if (c->refusedRegions.size() >= kMaxRefusedRegions)
            c->refusedRegions.erase(c->refusedRegions.begin());
          c->refusedRegions.insert(m.regionId);
          return Refuse(c, m.id, status, onChannel, kRegionNotTaken);
        };
        if (msg.fdsLost) return notTaken(STATUS_INSUFFICIENT_RESOURCES);
        int fd = msg.TakeFd();
        // Identities are never reused: lending a known one again breaks the protocol.
        if (fd < 0 || c->regions.count(m.regionId)) {
          if (fd >= 0) close(fd);
          return kMalformed;
        }
        NTSTATUS refusal;
        auto mapping = MapFd(fd, m.regionSize, &refusal);
        close(fd);
        if (!mapping && refusal == STATUS_INSUFFICIENT_RESOURCES) return notTaken(refusal);
        if (!mapping) return Refuse(c, m.id, refusal, onChannel);  // memory it may not lend
        c->refusedRegions.erase(m.regionId);
        c->regions[m.regionId] = mapping;
      }
      // Unknown: never lent, refused, or retired by a thread that released it.
      auto it = c->regions.find(m.regionId);
      if (it == c->regions.end())
        return Refuse(c, m.id,
                      c->refusedRegions.count(m.regionId) ? STATUS_INSUFFICIENT_RESOURCES
                                                          : STATUS_INVALID_USER_BUFFER,
                      onChannel);
      bufs->mapping = it->second;
      if (m.regionOffset > bufs->mapping->size ||
          m.outLength > bufs->mapping->size - m.regionOffset)
        return kMalformed;
      directOut = bufs->mapping->base + m.regionOffset;
      break;
    }
    default:
      return kMalformed;
  }

  // Buffers as the I/O manager lays them out for each method, made by the host
  // within its bounds. A read into lent memory is made there: the host never holds
  // more for a request than the driver takes of it.
  const bool readInPlace = r->type == WdfRequestTypeRead && m.kind == kBounce;
  size_t cost = bufs->output.size();
  if (r->type == WdfRequestTypeRead)
    cost += readInPlace ? 0 : r->outLength;
  else if (r->type == WdfRequestTypeWrite || direct)
    cost += r->inLength;
  else if (method == 0)
    cost += std::max(r->inLength, r->outLength);
  else
    cost += r->inLength + r->outLength;
  if (!Charge(c, *bufs, cost)) return Refuse(c, m.id, STATUS_INSUFFICIENT_RESOURCES, onChannel);
  if (readInPlace) {
    r->output = {bufs->mapping->base + m.regionOffset, r->outLength};
  } else if (r->type == WdfRequestTypeRead) {
    bufs->system.assign(r->outLength, 0);
    r->output = {bufs->system.data(), r->outLength};
  } else if (r->type == WdfRequestTypeWrite) {
    bufs->system.assign(inputSource, inputSource + r->inLength);
    r->input = {bufs->system.data(), r->inLength};
  } else if (method == 0) {
    bufs->system.assign(std::max(r->inLength, r->outLength), 0);
    if (r->inLength) memcpy(bufs->system.data(), inputSource, r->inLength);
    r->system = {bufs->system.data(), bufs->system.size()};
    r->input = {bufs->system.data(), r->inLength};
    r->output = {bufs->system.data(), r->outLength};
  } else if (direct) {
    bufs->input.assign(inputSource, inputSource + r->inLength);
    r->input = {bufs->input.data(), r->inLength};
    r->output = {directOut, r->outLength};
    SetMdl(*r, directOut, r->outLength);
    if (bufs->mapping) LockPages(directOut, r->outLength, method == 2);
  } else {
    bufs->input.assign(inputSource, inputSource + r->inLength);
    bufs->system.assign(r->outLength, 0);
    r->input = {bufs->input.data(), r->inLength};
    r->output = {bufs->system.data(), r->outLength};
  }
  if (r->inLength == 0) r->input = {};
  if (r->outLength == 0) r->output = {};

  uint32_t kind = m.kind;
  uint64_t outOffset = m.regionOffset;
  std::shared_ptr<Connection> conn = c;
  r->keepAlive = bufs;
  r->onComplete = [conn, bufs, kind, direct, outOffset, onChannel](FxRequest& done, NTSTATUS status,
                                                                   ULONG_PTR information) {
    Completion reply{kCompletion, status, done.id, information, 0, 0};
    const uint8_t* data = nullptr;
    size_t length = 0;
    if (done.type != WdfRequestTypeWrite && done.outLength) {
      size_t produced = std::min<size_t>(information, done.outLength);
      if (direct) {
        // Direct I/O wrote in place; an inline copy goes back whole.
        if (kind == kInline) {
          data = bufs->output.data();
          length = bufs->output.size();
        }
      } else if (kind == kBounce) {
        uint8_t* to = bufs->mapping->base + outOffset;
        if (done.output.data != to) memcpy(to, done.output.data, produced);
      } else {
        data = done.output.data;
        length = produced;
      }
    }
    reply.dataLength = uint32_t(length);
    int dispatching = kDispatching;
    if (conn) conn->BulkTaken(*bufs);
    if (conn) {
      {
        tv::MutexLock lock(conn->mutex);
        conn->requests.erase(done.id);
      }
      // The output stays in the request's buffers until its answer has gone.
      std::shared_ptr<const void> keep = length ? bufs : nullptr;
      if (onChannel && bufs->route.compare_exchange_strong(dispatching, kAnsweredOnChannel))
        conn->SendAnswer(&reply, sizeof reply, data, length, std::move(keep));
      else
        conn->Send(&reply, sizeof reply, data, length, std::move(keep));
    }
  };
  *made = std::move(r);
  *buffers = std::move(bufs);
  return Outcome::kDispatched;
}

void HandleCancel(const std::shared_ptr<Connection>& c, const Received& msg) {
  if (msg.data.size() != sizeof(CancelMsg)) return;
  CancelMsg m;
  memcpy(&m, msg.data.data(), sizeof m);
  std::shared_ptr<FxRequest> r;
  {
    tv::MutexLock lock(c->mutex);
    auto it = c->requests.find(m.id);
    if (it != c->requests.end()) r = it->second.lock();
  }
  if (r) Cancel(r);
}

// False for a message that breaks the protocol: a second channel, or anything but
// a local SOCK_SEQPACKET socket.
bool TakeReplyChannel(const std::shared_ptr<Connection>& c, Received& msg) {
  int fd = msg.TakeFd();
  auto option = [fd](int name) {
    int value = -1;
    socklen_t length = sizeof value;
    return getsockopt(fd, SOL_SOCKET, name, &value, &length) == 0 ? value : -1;
  };
  bool ok = fd >= 0 && msg.data.size() == sizeof(ReplyChannelMsg) && c->replyFd < 0 &&
            option(SO_TYPE) == SOCK_SEQPACKET && option(SO_DOMAIN) == AF_UNIX;
  if (ok)
    c->replyFd = fd;
  else if (fd >= 0)
    close(fd);
  return ok;
}

void HandleRetire(const std::shared_ptr<Connection>& c, const Received& msg) {
  if (msg.data.size() != sizeof(RetireMsg)) return;
  RetireMsg m;
  memcpy(&m, msg.data.data(), sizeof m);
  std::shared_ptr<Mapping> last;  // unmapped (when nothing else uses it) after the lock
  tv::MutexLock lock(c->mutex);
  c->refusedRegions.erase(m.regionId);
  auto it = c->regions.find(m.regionId);
  if (it == c->regions.end()) return;
  last = std::move(it->second);
  c->regions.erase(it);
}

NTSTATUS OpenFile(const std::shared_ptr<Connection>& c, const Received& msg) {
  OpenMsg m;
  memcpy(&m, msg.data.data(), sizeof m);
  if (m.pathChars == 0 || m.pathChars > 2048 ||
      msg.data.size() != sizeof m + size_t(m.pathChars) * 2)
    return STATUS_OBJECT_NAME_INVALID;
  std::u16string path(m.pathChars, 0);
  memcpy(path.data(), msg.data.data() + sizeof m, size_t(m.pathChars) * 2);
  std::u16string fileName;
  std::shared_ptr<void> users;
  FxDevice* d = ResolvePath(path, &fileName, &users);
  if (!d) return STATUS_OBJECT_NAME_NOT_FOUND;
  auto f = std::make_shared<FxFile>();
  f->device = d;
  f->name = fileName;
  f->unicodeName.Buffer = f->name.data();
  f->unicodeName.Length = USHORT(f->name.size() * 2);
  f->unicodeName.MaximumLength = f->unicodeName.Length;
  if (d->hasFileAttributes) f->ApplyAttributes(&d->fileAttributes);
  if (auto create = d->fileConfig.EvtDeviceFileCreate) {
    auto r = std::make_shared<FxRequest>();
    r->type = WdfRequestTypeCreate;
    r->file = f;
    r->device = d;
    {
      tv::MutexLock lock(r->device->state);
      r->state = RequestState::Presented;
    }
    std::promise<NTSTATUS> done;
    auto result = done.get_future();
    r->onComplete = [&done](FxRequest&, NTSTATUS status, ULONG_PTR) { done.set_value(status); };
    create(d->Handle(), r->Handle(), f->Handle());
    NTSTATUS s = result.get();
    r->file = nullptr;
    if (!NT_SUCCESS(s)) {
      f->Delete();
      return s;
    }
  }
  c->device = d;
  c->deviceUsers = std::move(users);
  c->file = f;
  // Holds the file object until its close callback has run (the closure is moved
  // out of the file when it runs, which ends the cycle). It holds the connection as
  // well: the client sees its socket end only after the driver let go of the file,
  // so whatever the file claimed is free when the client's CloseHandle returns.
  tv::MutexLock lock(f->device->state);
  f->onClosed = [d, f, c] {
    FxFile* raw = f.get();
    if (d->fileConfig.EvtFileCleanup) d->fileConfig.EvtFileCleanup(raw->Handle());
    if (d->fileConfig.EvtFileClose) d->fileConfig.EvtFileClose(raw->Handle());
    raw->Delete();
  };
  return STATUS_SUCCESS;
}

}  // namespace

void Host::Impl::ServeConnection(std::shared_ptr<Connection> c) {
  // A client's work (its messages, copies, requests presented here with the device
  // lock held) runs at a raised ordinary level with the shortest slice, never in
  // real time: real-time threads of one level take no turns, so one client's stream
  // would hold a processor from the others' and from every ordinary program, and a
  // long copy would trip the real-time guard, which demotes the interrupt-side
  // threads for good. The DPC and the card's threads are real-time and pre-empt
  // this thread; a queue gives the device lock up to them after each callback.
  KeSetPriorityThread(KeGetCurrentThread(), 12);
  Received first;
  pollfd speaks{c->fd, POLLIN, 0};
  int ready;
  do ready = poll(&speaks, 1, kIdentifyMs);
  while (ready < 0 && errno == EINTR);
  if (ready == 0)
    Log("client %d (%s) said nothing within %d ms: disconnected", int(c->pid),
        ProgramOf(c->pid).c_str(), kIdentifyMs);
  bool ok = ready > 0 && Receive(c->fd, &first) && first.data.size() >= 8;
  c->identified = true;
  uint32_t type = 0;
  if (ok) memcpy(&type, first.data.data(), 4);
  if (ok && type == kOpen && first.data.size() >= sizeof(OpenMsg)) {
    NTSTATUS s = OpenFile(c, first);
    OpenReply reply{kOpenReply, s};
    c->Send(&reply, sizeof reply);
    if (NT_SUCCESS(s)) {
      OpenMsg m;
      memcpy(&m, first.data.data(), sizeof m);
      NoteDeviceProgram(m.program);
      Received msg;
      for (;;) {
        c->WaitForRoom();
        if (!Receive(c->fd, &msg) || msg.data.size() < 4) break;
        memcpy(&type, msg.data.data(), 4);
        if (type == kRequest) {
          // A client streaming large requests gets one taken at a time: they never
          // pile up before the device ahead of the other clients' ones, and the
          // copies made for them come no faster than the device takes them.
          const bool bulk = msg.data.size() > kBulkMessageBytes;
          if (HandleRequest(c, msg, bulk) == Outcome::kMalformed) break;
        } else if (type == kCancel) {
          HandleCancel(c, msg);
        } else if (type == kRetire) {
          HandleRetire(c, msg);
        } else if (type == kReplyChannel) {
          // Without room for it, the connection goes on without a channel: its
          // answers come on the connection.
          if (!msg.fdsLost && !TakeReplyChannel(c, msg)) break;
        } else {
          break;  // malformed: this connection ends, the host goes on
        }
      }
      // Completions of the cancelled requests still go out: the socket closes when
      // the last of them has (the requests hold the connection).
      if (!CloseFile(c->device, c->file)) {
        CleanedUpMsg held{kCleanedUp, 0};
        c->Send(&held, sizeof held);
      }
    }
  } else if (ok && type == kList && first.data.size() == sizeof(ListMsg)) {
    ListMsg m;
    memcpy(&m, first.data.data(), sizeof m);
    GUID g;
    memcpy(&g, m.guid, sizeof g);
    auto list = ListInterfaces(g);
    std::vector<uint8_t> out(sizeof(ListReply));
    ListReply header{kListReply, uint32_t(list.size())};
    memcpy(out.data(), &header, sizeof header);
    for (auto& s : list) {
      uint32_t chars = uint32_t(s.size());
      size_t at = out.size();
      out.resize(at + 4 + chars * 2);
      memcpy(out.data() + at, &chars, 4);
      memcpy(out.data() + at + 4, s.data(), chars * 2);
    }
    c->Send(out.data(), std::min<size_t>(out.size(), kMaxMessage));
  } else if (ok && type == kControl && first.data.size() >= sizeof(ControlMsg)) {
    ControlMsg m;
    memcpy(&m, first.data.data(), sizeof m);
    std::string command;
    if (m.length == first.data.size() - sizeof m)
      command.assign(reinterpret_cast<const char*>(first.data.data() + sizeof m), m.length);
    std::string answer = self->Control(command);
    ControlMsg reply{kControlReply, uint32_t(std::min<size_t>(answer.size(), kMaxInline))};
    c->Send(&reply, sizeof reply, answer.data(), reply.length);
  }
  tv::MutexLock lock(serverMutex);
  connections.erase(c.get());
  if (connections.empty()) idleSince = tv::CurrentClock().Now();
  serverCv.notify_all();
}

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  flockfile(stderr);
  fputs("tessaview-devhost: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  funlockfile(stderr);
  va_end(args);
}

size_t Host::LentMappings() {
  return g_liveMappings.load();
}

namespace {

// Descriptors the process may still open.
size_t FreeDescriptors() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return 0;  // not even one for the listing
  size_t open = 0;
  while (dirent* e = readdir(dir)) open += e->d_name[0] != '.';
  closedir(dir);
  --open;  // the listing's own
  return open >= limit.rlim_cur ? 0 : size_t(limit.rlim_cur) - open;
}

// Turns a client away with an answer it can read, whatever it asked.
void RefuseConnection(int fd, NTSTATUS status) {
  OpenReply reply{kOpenReply, status};
  send(fd, &reply, sizeof reply, MSG_NOSIGNAL | MSG_DONTWAIT);
  // A socket closed with the client's message unread resets the client, which
  // would then lose the answer: nothing more may come in, and what came is read.
  shutdown(fd, SHUT_RD);
  char discard[256];
  while (recv(fd, discard, sizeof discard, MSG_DONTWAIT) > 0) {
  }
  close(fd);
}

void Pause() {
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace

void Host::Impl::AcceptLoop() {
  // A spare descriptor: when the process runs out, giving it up makes room to
  // accept and refuse the waiting client instead of leaving it in the backlog.
  int spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  for (;;) {
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (stopping) {
      if (fd >= 0) close(fd);
      break;
    }
    if (fd < 0) {
      // Every failure here is transient for a listening socket: keep serving.
      if (errno == EMFILE || errno == ENFILE) {
        if (spare >= 0) {
          close(spare);
          int refused = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
          if (refused >= 0) RefuseConnection(refused, STATUS_TOO_MANY_OPENED_FILES);
          spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        } else {
          Pause();
          spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
      } else if (errno != EINTR && errno != ECONNABORTED) {
        Pause();
      }
      continue;
    }
    ucred peer{};
    socklen_t peerLength = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &peerLength) != 0) {
      close(fd);
      continue;
    }
    // The socket's mode keeps others out only while nobody widens it: every
    // connection, to a device or to the control channel, must be the host's user.
    if (peer.uid != geteuid()) {
      RefuseConnection(fd, STATUS_ACCESS_DENIED);
      continue;
    }
    // The reserve is for the clients already served.
    if (FreeDescriptors() < kDescriptorReserve) {
      RefuseConnection(fd, STATUS_TOO_MANY_OPENED_FILES);
      continue;
    }
    std::shared_ptr<Connection> c;
    {
      tv::MutexLock lock(serverMutex);
      std::shared_ptr<MemoryAccount>& user = userMemory[peer.uid];
      if (!user) user = std::make_shared<MemoryAccount>();
      c = std::make_shared<Connection>(fd, peer, this, user);
      size_t mine = 0;
      std::vector<Connection*> silent;
      for (auto& [raw, other] : connections) {
        if (other->uid != peer.uid) continue;
        if (other->identified)
          ++mine;
        else
          silent.push_back(raw);
      }
      if (mine >= connectionLimit) {
        c->fd = -1;
        RefuseConnection(fd, STATUS_TOO_MANY_OPENED_FILES);
        continue;
      }
      if (silent.size() >= kMaxUnidentified) {
        // The longest silent one that has nothing to say yet makes room; one whose
        // first message waits is about to be served.
        std::sort(silent.begin(), silent.end(),
                  [](Connection* a, Connection* b) { return a->accepted < b->accepted; });
        auto quiet = std::find_if(silent.begin(), silent.end(), [](Connection* s) {
          pollfd p{s->fd, POLLIN, 0};
          return poll(&p, 1, 0) == 0;
        });
        if (quiet == silent.end()) {
          c->fd = -1;
          RefuseConnection(fd, STATUS_TOO_MANY_OPENED_FILES);
          continue;
        }
        shutdown((*quiet)->fd, SHUT_RDWR);
        // Ends on its own thread; it no longer counts.
        (*quiet)->identified = true;
      }
      connections[c.get()] = c;
    }
    std::thread([this, c] { ServeConnection(c); }).detach();
  }
  if (spare >= 0) close(spare);
}

void Host::SetConnectionLimit(size_t perUser) {
  tv::MutexLock lock(impl_->serverMutex);
  impl_->connectionLimit = perUser;
}

bool Host::Listen(std::string* error, bool serve) {
  std::string dir = tv::RuntimeDir();
  if (dir.empty()) {
    if (error) *error = "no private runtime directory";
    return false;
  }
  // The drivers' registry keys and kernel files come from the state directory:
  // another user who could write there could steer the host.
  if (tv::PrivateStateDir().empty()) {
    if (error) *error = "the state directory " + tv::StateDir() + " is not private to this user";
    return false;
  }
  std::string path = dir + "/" + kSocketName;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    if (error) *error = "runtime directory path too long";
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // A live host answers on the socket; a stale file from a dead one is replaced.
  int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (probe >= 0 && connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    close(probe);
    if (error) *error = "another device host is running";
    return false;
  }
  if (probe >= 0) close(probe);
  // Made under a name of its own and renamed into place once it listens with its
  // mode: a client that finds the socket never meets one that refuses it ("no
  // device host running") nor one open to others.
  const std::string made = path + "." + std::to_string(getpid());
  sockaddr_un madeAddr = addr;
  if (made.size() >= sizeof madeAddr.sun_path) {
    if (error) *error = "runtime directory path too long";
    return false;
  }
  memcpy(madeAddr.sun_path, made.c_str(), made.size() + 1);
  unlink(made.c_str());
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&madeAddr), sizeof madeAddr) != 0 ||
      chmod(made.c_str(), 0600) != 0 || listen(fd, 64) != 0 ||
      rename(made.c_str(), path.c_str()) != 0) {
    if (error) *error = std::string("cannot listen: ") + strerror(errno);
    if (fd >= 0) close(fd);
    unlink(made.c_str());
    return false;
  }
  impl_->listenFd = fd;
  impl_->socketPath = path;
  impl_->stopping = false;
  {
    tv::MutexLock lock(impl_->serverMutex);
    impl_->idleSince = tv::CurrentClock().Now();
  }
  StartComBridges();
  if (serve) Serve();
  return true;
}

void Host::Serve() {
  if (impl_->listenFd < 0 || impl_->acceptThread.joinable()) return;
  {
    // The time spent setting up before serving (loading the driver, adding the
    // devices) is not idleness: a client that started this host waits in the
    // listen queue meanwhile.
    tv::MutexLock lock(impl_->serverMutex);
    impl_->idleSince = tv::CurrentClock().Now();
  }
  impl_->trimThread = std::thread([this] { impl_->TrimLoop(); });
  impl_->acceptThread = std::thread([this] { impl_->AcceptLoop(); });
}

// Clients calm this long after answers were dropped: the host gives the memory back.
constexpr int64_t kCalmMs = 2000;

void Host::Impl::TrimWhenCalm() {
  tv::MutexLock lock(trimMutex);
  trimDueMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::steady_clock::now().time_since_epoch())
                  .count() +
              kCalmMs;
  trimCv.notify_all();
}

void Host::Impl::TrimLoop() {
  tv::MutexLock lock(trimMutex);
  while (!trimEnd) {
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    if (trimDueMs == 0) {
      trimCv.wait(lock.Native());
    } else if (now < trimDueMs) {
      trimCv.wait_for(lock.Native(), std::chrono::milliseconds(trimDueMs - now));
    } else {
      trimDueMs = 0;
      lock.Unlock();
      malloc_trim(0);
      lock.Lock();
    }
  }
}

void Host::Impl::StopServer() {
  if (listenFd < 0) return;
  // The bridges are clients of this server: they let their ports go first.
  StopComBridges();
  stopping = true;
  // The name goes while the socket still listens: a host started once it stopped
  // listening takes the name as a dead host's, and must keep the one it makes.
  unlink(socketPath.c_str());
  shutdown(listenFd, SHUT_RDWR);
  if (acceptThread.joinable()) acceptThread.join();
  close(listenFd);
  listenFd = -1;
  // Writers wait for clients that may never read: their sockets end as well. A
  // connection this may hold last is let go of outside the lock (its end closes
  // the file, which completions reach with the device lock held).
  std::vector<std::shared_ptr<Connection>> writing;
  tv::MutexLock lock(serverMutex);
  for (auto& [p, c] : connections) shutdown(c->fd, SHUT_RDWR);
  for (auto& [p, weak] : writers)
    if (auto c = weak.lock()) {
      shutdown(c->fd, SHUT_RDWR);
      writing.push_back(std::move(c));
    }
  lock.Unlock();
  writing.clear();
  lock.Lock();
  while (!connections.empty() || !writers.empty()) serverCv.wait(lock.Native());
  lock.Unlock();
  {
    tv::MutexLock trim(trimMutex);
    trimEnd = true;
    trimCv.notify_all();
  }
  if (trimThread.joinable()) trimThread.join();
}

size_t Host::ConnectionCount() const {
  tv::MutexLock lock(impl_->serverMutex);
  return impl_->connections.size();
}

void Host::Impl::NoteDeviceProgram(uint64_t program) {
  tv::MutexLock lock(serverMutex);
  if (devicePrograms.size() >= 1024) {
    // Those that hold none of the events now are let go of: a program that waits
    // for its card holds them for as long as it waits.
    std::set<uint64_t> holding;
    for (const std::u16string& name : tv::kmdf::NamedEventNames())
      for (uint64_t holder : tv::win32::NamedObjectHoldingPrograms(name.c_str()))
        holding.insert(holder);
    std::erase_if(devicePrograms, [&](uint64_t p) { return holding.count(p) == 0; });
  }
  devicePrograms.insert(program);
}

// A program of this host that waits on an event its driver made by name (the
// arrival of a card that was pulled) is a client as much as one with a device
// open: the host that leaves takes the card, and the event, with it. A program
// that never opened a device here (one whose host ended before this one started)
// waits for nothing this host will do.
bool Host::Impl::DriverEventHeld() const {
  for (const std::u16string& name : tv::kmdf::NamedEventNames())
    for (uint64_t holder : tv::win32::NamedObjectHoldingPrograms(name.c_str()))
      if (devicePrograms.count(holder) != 0) return true;
  return false;
}

int64_t Host::IdleMilliseconds() const {
  // A virtual COM port is in use for as long as it exists: its path must lead
  // somewhere.
  if (AnyComBridge()) return -1;
  tv::MutexLock lock(impl_->serverMutex);
  if (!impl_->connections.empty() || impl_->DriverEventHeld()) return -1;
  return (tv::CurrentClock().Now() - impl_->idleSince) / 1000000;
}

namespace {

bool ConnectionWaiting(int listenFd) {
  if (listenFd < 0) return false;
  pollfd p{listenFd, POLLIN, 0};
  int n;
  do n = poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & POLLIN) != 0;
}

}  // namespace

void Host::WaitForEnd(int64_t idleLimitMs) {
  int64_t limit = 0;
  if (idleLimitMs >= 0 && __builtin_mul_overflow(idleLimitMs, int64_t{1000000}, &limit))
    idleLimitMs = -1;  // longer than the clock can count: never
  // A virtual COM port, or a program holding a driver's named event, keeps the host
  // (IdleMilliseconds); their end wakes nobody here, so such a host looks again a
  // limit later, and not more often than this.
  const int64_t lookAgain = std::max<int64_t>(limit, 100000000);
  for (;;) {
    const bool bridged = idleLimitMs >= 0 && AnyComBridge();
    tv::MutexLock lock(impl_->serverMutex);
    if (impl_->endWait) return;
    int64_t deadline = INT64_MAX;
    if (idleLimitMs >= 0 && impl_->connections.empty()) {
      const int64_t now = tv::CurrentClock().Now();
      const int64_t from = bridged ? now : impl_->idleSince;
      if (__builtin_add_overflow(from, bridged ? lookAgain : limit, &deadline))
        deadline = INT64_MAX;
      if (!bridged && now >= deadline) {
        // A client still in the listen queue is not yet counted, but it is no less a
        // client: the accept loop takes it as soon as it runs.
        if (ConnectionWaiting(impl_->listenFd)) {
          impl_->idleSince = now;
          continue;
        }
        if (!impl_->DriverEventHeld()) return;
        // Idle from the last look that found the program holding it.
        impl_->idleSince = now;
        if (__builtin_add_overflow(now, lookAgain, &deadline)) deadline = INT64_MAX;
      }
    }
    // The last connection's end notifies; nothing else can make the host idle.
    tv::CurrentClock().WaitUntil(impl_->serverCv, lock.Native(), deadline);
  }
}

void Host::EndWait() {
  tv::MutexLock lock(impl_->serverMutex);
  impl_->endWait = true;
  impl_->serverCv.notify_all();
}

}  // namespace tv::devhost
