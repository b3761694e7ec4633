// The user-mode side of the device transport, part of the Win32 layer: device
// paths open a connection to the device host; ReadFile, WriteFile,
// DeviceIoControl, CancelIo and CloseHandle on it become messages.
//
// The embedded host: a process that finds no host socket in its runtime directory
// starts `tessaview-devhost --embedded` (from TESSAVIEW_DEVHOST_PATH, else the one
// installed with this library, else next to the running program, else on PATH),
// unless TESSAVIEW_DEVHOST=off. That host serves the default simulated machine and
// exits a while after its last client.
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "device_client.h"
#include "fork_locks.h"
#include "protocol.h"
#include "win32/dirs.h"
#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/memory.h"
#include "win32/object.h"
#include "win32/scheduling.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::devclient {

using namespace tv::devwire;

namespace {

constexpr DWORD kFileFlagOverlapped = 0x40000000;
// What a request of a handle whose device host is gone ends with: the other end of
// the handle's connection closed (ERROR_BROKEN_PIPE). Not "no such device": the
// card is not known to be away, and it does not come back on this handle.
constexpr NTSTATUS kHostGone = STATUS_PIPE_BROKEN;

bool ConnectTo(const std::string& path, int* out) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return false;
  }
  *out = fd;
  return true;
}

std::string DirectoryOf(const std::string& path) {
  return path.substr(0, path.find_last_of('/'));
}

std::string HostProgram() {
  if (const char* p = getenv("TESSAVIEW_DEVHOST_PATH"); p && *p) return p;
  // The host that belongs to this library: bin/ of its install, or its place in the
  // build tree. A client program may live anywhere, so its own place comes after.
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&HostProgram), &info) != 0 && info.dli_fname != nullptr &&
      strchr(info.dli_fname, '/') != nullptr) {
    const std::string lib = DirectoryOf(info.dli_fname);
    for (const std::string& candidate :
         {lib + "/../bin/tessaview-devhost", lib + "/../kernel/tessaview-devhost"})
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = 0;
    std::string candidate = DirectoryOf(self) + "/tessaview-devhost";
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "tessaview-devhost";
}

// Starts the embedded host detached from this process (double fork, new session).
// Unless its debug output is asked for, the host's standard error comes back on a
// pipe, so that a host which cannot start says why to the program that started it;
// returns that pipe's reading end (-1 without one).
int StartEmbeddedHost() {
  std::string program = HostProgram();
  const bool debugOutput = getenv("TESSAVIEW_DEBUG_OUTPUT") != nullptr;
  int reason[2] = {-1, -1};
  if (!debugOutput && pipe2(reason, O_CLOEXEC) != 0) reason[0] = reason[1] = -1;
  pid_t pid = fork();
  if (pid < 0) {
    if (reason[0] >= 0) {
      close(reason[0]);
      close(reason[1]);
    }
    return -1;
  }
  if (pid == 0) {
    setsid();
    if (fork() != 0) _exit(0);
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, 0);
      dup2(null, 1);
      if (!debugOutput) dup2(reason[1] >= 0 ? reason[1] : null, 2);
    }
    execlp(program.c_str(), program.c_str(), "--embedded", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status;
  waitpid(pid, &status, 0);
  if (reason[1] >= 0) close(reason[1]);
  return reason[0];
}

// Reads what the starting host wrote so far into `text` (at most 4 KiB); false once
// the host has closed its standard error: it has ended.
bool ReadStartReason(int pipe, std::string* text) {
  pollfd p{pipe, POLLIN, 0};
  while (poll(&p, 1, 0) > 0) {
    char chunk[512];
    ssize_t n = read(pipe, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (text->size() < 4096) text->append(chunk, size_t(n));
  }
  return true;
}

}  // namespace

bool ConnectHost(int* fd, DWORD* refusal) {
  std::string dir = tv::RuntimeDir();
  if (dir.empty()) {
    const DWORD error = GetLastError();
    if (refusal) *refusal = error;
    // Without this line a user would read "no card" in what the program reports.
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      const std::string folder = tv::RuntimeDirChoice();
      if (error == ERROR_ACCESS_DENIED)
        fprintf(stderr,
                "tessaview: the runtime folder %s is not this user's own: no card can be "
                "reached (set XDG_RUNTIME_DIR or TESSAVIEW_RUNTIME_DIR to a folder of the "
                "user's)\n",
                folder.c_str());
      else
        fprintf(stderr, "tessaview: the runtime folder %s cannot be made (error %u)\n",
                folder.c_str(), unsigned(error));
    }
    SetLastError(error);
    return false;
  }
  std::string path = dir + "/" + kSocketName;
  if (ConnectTo(path, fd)) return true;
  const char* mode = getenv("TESSAVIEW_DEVHOST");
  if (mode && strcmp(mode, "off") == 0) return false;
  // One start at a time, and the last reason a start that failed gave.
  static struct {
    tv::Mutex mutex;
    std::string told TV_GUARDED_BY(mutex);
  } starts;
  tv::MutexLock lock(starts.mutex);
  if (ConnectTo(path, fd)) return true;
  const int reasonPipe = StartEmbeddedHost();
  std::string reason;
  // A host that ended may have lost the socket to one another program started at
  // the same moment: that one gets a second to come up. One still starting gets 20 s:
  // a loaded machine (or a sanitizer's build) has been seen to take more than 5.
  int left = 2000;
  for (bool running = reasonPipe >= 0; left > 0; --left) {
    if (ConnectTo(path, fd)) {
      // From here on the host's messages go nowhere, as a detached daemon's do.
      if (reasonPipe >= 0) close(reasonPipe);
      return true;
    }
    if (running && !ReadStartReason(reasonPipe, &reason)) {
      running = false;
      left = std::min(left, 100);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reasonPipe >= 0) close(reasonPipe);
  // The program's user sees why no card could be opened (a bad machine.ini, say)
  // without turning on debug output; once, though each open of the program tries.
  if (!reason.empty() && reason != starts.told) {
    starts.told = reason;
    if (reason.back() != '\n') reason += '\n';
    fputs(reason.c_str(), stderr);
  }
  return false;
}

bool FirstExchange(const void* head, size_t headLength, const void* tail, size_t tailLength,
                   int* fd, std::vector<uint8_t>* reply, ssize_t* replied, DWORD* refusal) {
  for (int attempt = 0;; ++attempt) {
    if (!ConnectHost(fd, refusal)) return false;
    // A host that turns the connection away answers before it reads, and may have
    // closed its side already: its answer is read even when the message could not
    // be sent.
    SendWithFd(*fd, head, headLength, tail, tailLength, -1);
    *replied = ReceiveMessage(*fd, reply);
    if (*replied > 0 || attempt == 3) return true;
    close(*fd);
  }
}

bool SendWithFd(int sock, const void* a, size_t aLength, const void* b, size_t bLength, int fd,
                int flags) {
  iovec iov[2] = {{const_cast<void*>(a), aLength}, {const_cast<void*>(b), bLength}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = bLength ? 2 : 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  ssize_t n;
  do n = sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
  while (n < 0 && errno == EINTR);
  return n == ssize_t(aLength + bLength);
}

ssize_t ReceiveMessage(int sock, std::vector<uint8_t>* data) {
  data->resize(kMaxMessage);
  ssize_t n;
  do n = recv(sock, data->data(), data->size(), 0);
  while (n < 0 && errno == EINTR);
  data->resize(n > 0 ? size_t(n) : 0);
  return n;
}

namespace {

class DeviceConnection;

// Open connections, so a released region is taken back from every host mapping
// it. Thread-safe.
struct Connections {
  tv::Mutex mutex;
  std::map<DeviceConnection*, std::weak_ptr<DeviceConnection>> open TV_GUARDED_BY(mutex);
};
Connections& OpenConnections() {
  static Connections* c = new Connections;  // outlives static destructors
  return *c;
}

// The list's lock across a fork. A forked child's connections are its own: it
// forgets its parent's, so that nothing it frees is retired through its parent's
// sockets.
void ConnectionsAtFork(tv::win32::ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
  Connections& c = OpenConnections();
  if (step == tv::win32::ForkStep::kPrepare) {
    c.mutex.lock();
    return;
  }
  if (step == tv::win32::ForkStep::kChild) c.open.clear();
  c.mutex.unlock();
}

[[maybe_unused]] const bool g_connectionsForkHook =
    tv::win32::RegisterForkHook(tv::win32::ForkRank::kConnections, ConnectionsAtFork);

// One open device handle. Thread-safe.
//
// Replies are read by whichever thread holds the reading role: a thread waiting for
// its own request takes it when it is free and reads its reply itself (no thread
// hand-off on a synchronous request), passing on any other completion it meets;
// the connection's reader thread takes it only while requests no caller waits for
// (overlapped ones) are outstanding, or while the handle closes.
//
// An overlapped request returns as on the system: completed when the driver
// completed it within its dispatch, else pending. Its sender learns which on the
// connection's reply channel, a socket of its own that one sender at a time reads
// (the others, while it is taken, return pending at once): the answer wakes no
// other thread, whatever the reader thread waits for.
class DeviceConnection : public tv::win32::IoObject {
 public:
  DeviceConnection(int fd, bool overlapped) : fd_(fd), overlapped_(overlapped) {}
  ~DeviceConnection() override {
    {
      Connections& c = OpenConnections();
      tv::MutexLock lock(c.mutex);
      c.open.erase(this);
    }
    close(fd_);
    if (replyFd_ >= 0) close(replyFd_);
  }

  void StartReader() {
    auto self = std::static_pointer_cast<DeviceConnection>(shared_from_this());
    {
      Connections& c = OpenConnections();
      tv::MutexLock lock(c.mutex);
      c.open[this] = self;
    }
    std::thread([self] { self->ReaderThread(); }).detach();
  }

  // The application released the region: the host drops its mapping once no
  // request of this handle uses it any more.
  void Retire(uint64_t regionId) {
    tv::MutexLock lock(sendMutex_);
    if (!sentRegions_.erase(regionId) || dead_) return;
    RetireMsg m{kRetire, 0, regionId};
    SendWithFd(fd_, &m, sizeof m, nullptr, 0, -1);
  }

  BOOL Read(LPVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) override {
    return Submit(kRead, 0, nullptr, 0, buffer, length, transferred, ov);
  }
  BOOL Write(LPCVOID buffer, DWORD length, LPDWORD transferred, LPOVERLAPPED ov) override {
    return Submit(kWrite, 0, buffer, length, nullptr, 0, transferred, ov);
  }
  BOOL DeviceIoControl(DWORD code, LPVOID in, DWORD inLength, LPVOID out, DWORD outLength,
                       LPDWORD returned, LPOVERLAPPED ov) override {
    return Submit(kDeviceControl, code, in, inLength, out, outLength, returned, ov);
  }

  BOOL CancelIo(LPOVERLAPPED ov, bool anyThread) override {
    std::vector<uint64_t> ids;
    {
      tv::MutexLock lock(mutex_);
      for (auto& [id, p] : pending_) {
        if (ov ? p.ov == ov : (anyThread || p.thread == std::this_thread::get_id()))
          ids.push_back(id);
      }
    }
    for (uint64_t id : ids) {
      CancelMsg m{kCancel, 0, id};
      SendWithFd(fd_, &m, sizeof m, nullptr, 0, -1);
    }
    if (ov && ids.empty()) {
      SetLastError(ERROR_NOT_FOUND);
      return FALSE;
    }
    return TRUE;
  }

  void WaitForCompletion(LPOVERLAPPED ov) override {
    tv::MutexLock lock(mutex_);
    for (;;) {
      while (!Done(ov) && (reading_ || readerEnded_)) cv_.wait(lock.Native());
      if (Done(ov)) return;
      ReadOneAsReader();
    }
  }

  void OnLastHandleClosed() override {
    // The host sees the end of the stream, cancels what is pending, and closes its
    // side once every request has completed and the driver has closed the file; the
    // reader ends with it. As a handle's close on the system this stands for, the
    // call returns only then: what the file held is free for the next client. A
    // request the driver keeps past its cancellation holds only the file's close,
    // not this call.
    shutdown(fd_, SHUT_WR);
    tv::MutexLock lock(mutex_);
    closing_ = true;
    readerCv_.notify_one();
    while (!readerEnded_ && !cleanedUp_) cv_.wait(lock.Native());
  }

 private:
  struct Pending {
    LPOVERLAPPED ov = nullptr;
    uint8_t* out = nullptr;
    size_t outLength = 0;
    bool direct = false;
    uint32_t kind = kInline;
    uint8_t* bounce = nullptr;
    size_t bounceSize = 0;
    size_t bounceOut = 0;
    bool async = false;       // no caller waits for it: the reader thread reads its reply
    bool kept = false;        // answered on the reply channel: the driver keeps it
    uint64_t lentRegion = 0;  // the region whose memfd went with it
    std::thread::id thread;
  };

  static bool Done(LPOVERLAPPED ov) {
    return __atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) != ULONG_PTR(STATUS_PENDING);
  }

  BOOL Submit(uint32_t major, DWORD code, LPCVOID in, DWORD inLength, LPVOID out, DWORD outLength,
              LPDWORD returned, LPOVERLAPPED userOv) {
    if ((inLength && !in) || (outLength && !out)) {
      SetLastError(ERROR_INVALID_USER_BUFFER);
      return FALSE;
    }
    bool async = overlapped_ && userOv;
    if (overlapped_ && !userOv) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    OVERLAPPED local{};
    LPOVERLAPPED ov = async ? userOv : &local;
    uint32_t method = major == kDeviceControl ? (code & 3) : 0;
    bool direct = major == kDeviceControl && (method == 1 || method == 2);

    RequestMsg m{};
    m.type = kRequest;
    m.major = major;
    m.code = code;
    m.inLength = inLength;
    m.outLength = outLength;
    Pending p;
    p.ov = ov;
    p.out = static_cast<uint8_t*>(out);
    p.outLength = outLength;
    p.direct = direct;
    p.async = async;
    p.thread = std::this_thread::get_id();
    std::vector<uint8_t> payload;
    int passFd = -1, ownFd = -1;

    tv::win32::MemoryRegionRef region{};
    const tv::win32::RegionFit fit = direct && outLength
                                         ? tv::win32::FitRegions(out, outLength, &region)
                                         : tv::win32::RegionFit::kNone;
    // Pages the program reserved but never committed (or decommitted), or a buffer
    // running out of VirtualAlloc memory into memory of another kind or none: no
    // device can lock reserved pages, and a copy of what may not be there could
    // fault in this process.
    if (fit == tv::win32::RegionFit::kNotCommitted) {
      SetLastError(ERROR_NOACCESS);
      return FALSE;
    }
    if (fit == tv::win32::RegionFit::kOneRegion) {
      m.kind = kRegion;
      m.regionId = region.id;
      m.regionSize = region.size;
      m.regionOffset = region.offset;
      if (inLength)
        payload.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
    } else if (size_t(inLength) + (direct ? outLength : 0) <= kMaxInline &&
               outLength <= kMaxInline) {
      m.kind = kInline;
      payload.reserve(inLength + (direct ? outLength : 0));
      if (inLength)
        payload.assign(static_cast<const uint8_t*>(in), static_cast<const uint8_t*>(in) + inLength);
      if (direct && outLength) payload.insert(payload.end(), p.out, p.out + outLength);
    } else {
      // A buffer the host cannot map: a memfd lent for the request, copied back at completion.
      size_t outOffset = (size_t(inLength) + 4095) & ~size_t(4095);
      size_t size = outOffset + outLength;
      ownFd = memfd_create("tv-bounce", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      void* map = MAP_FAILED;
      if (ownFd >= 0 && ftruncate(ownFd, off_t(size ? size : 1)) == 0 &&
          fcntl(ownFd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) == 0)
        map = mmap(nullptr, size ? size : 1, PROT_READ | PROT_WRITE, MAP_SHARED, ownFd, 0);
      if (map == MAP_FAILED) {
        if (ownFd >= 0) close(ownFd);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
      }
      p.bounce = static_cast<uint8_t*>(map);
      p.bounceSize = size ? size : 1;
      p.bounceOut = outOffset;
      if (inLength) memcpy(p.bounce, in, inLength);
      if (direct && outLength) memcpy(p.bounce + outOffset, out, outLength);
      m.kind = kBounce;
      m.regionSize = p.bounceSize;
      m.regionOffset = outOffset;
      m.hasFd = 1;
      passFd = ownFd;
    }
    p.kind = m.kind;

    // The send lock orders a region's first use (which lends its descriptor) before
    // every later use and before its retirement.
    tv::MutexLock sendLock(sendMutex_);
    if (m.kind == kRegion) {
      tv::MutexLock lock(mutex_);
      for (uint64_t id : notTaken_) sentRegions_.erase(id);
      notTaken_.clear();
    }
    if (m.kind == kRegion && !sentRegions_.count(m.regionId)) {
      ownFd = tv::win32::DupRegionFd(m.regionId);
      if (ownFd < 0) {  // released by another thread since it was looked up
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
      }
      m.hasFd = 1;
      passFd = ownFd;
      p.lentRegion = m.regionId;
    }
    if (async && replyFd_ < 0 && !dead_) OpenReplyChannel();
    // A request that never leaves leaves the caller's OVERLAPPED as it found it.
    const ULONG_PTR internalBefore = __atomic_load_n(&ov->Internal, __ATOMIC_RELAXED);
    const ULONG_PTR informationBefore = __atomic_load_n(&ov->InternalHigh, __ATOMIC_RELAXED);
    __atomic_store_n(&ov->InternalHigh, ULONG_PTR(0), __ATOMIC_RELAXED);
    __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELEASE);
    bool answerHere = false;  // this thread reads its answer on the reply channel
    {
      tv::MutexLock lock(mutex_);
      m.id = nextId_++;
      if (async && replyFd_ >= 0 && !replyTaken_ && !readerEnded_) {
        answerHere = replyTaken_ = true;
        m.flags = kAnswerOnReplyChannel;
        p.async = false;  // until the driver keeps it
      }
      pending_[m.id] = p;
      if (p.async && asyncPending_++ == 0 && !reading_) readerCv_.notify_one();
    }
    bool sent = !dead_ && SendWithFd(fd_, &m, sizeof m, payload.data(), payload.size(), passFd);
    if (sent && m.kind == kRegion) sentRegions_.insert(m.regionId);
    sendLock.Unlock();
    if (ownFd >= 0) close(ownFd);
    if (answerHere) {
      if (sent) AwaitAnswer(m.id, ov);
      tv::MutexLock lock(mutex_);
      replyTaken_ = false;
    }
    if (!sent) {
      Pending gone;
      bool taken = false;  // else the reader ended it as the host went: it is completed
      {
        tv::MutexLock lock(mutex_);
        auto it = pending_.find(m.id);
        if (it != pending_.end()) {
          gone = it->second;
          asyncPending_ -= gone.async;
          pending_.erase(it);
          taken = true;
        }
      }
      if (gone.bounce) munmap(gone.bounce, gone.bounceSize);
      // No completion comes for it and its event stays as it was: the caller must
      // not take it for a request that was sent.
      if (taken) {
        __atomic_store_n(&ov->InternalHigh, informationBefore, __ATOMIC_RELAXED);
        __atomic_store_n(&ov->Internal, internalBefore, __ATOMIC_RELEASE);
      }
      SetLastError(RtlNtStatusToDosError(kHostGone));
      return FALSE;
    }
    if (async) {
      // A request the driver completed at once answers as it would synchronously.
      if (__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE) == ULONG_PTR(STATUS_PENDING)) {
        SetLastError(ERROR_IO_PENDING);
        return FALSE;
      }
    } else {
      WaitForCompletion(ov);
    }
    NTSTATUS status = NTSTATUS(__atomic_load_n(&ov->Internal, __ATOMIC_ACQUIRE));
    if (returned) *returned = DWORD(__atomic_load_n(&ov->InternalHigh, __ATOMIC_ACQUIRE));
    if (status < 0) {
      SetLastError(RtlNtStatusToDosError(status));
      return FALSE;
    }
    return TRUE;
  }

  // A socket pair: the host gets one end; a failure leaves the connection without
  // a channel, its requests answered as before.
  void OpenReplyChannel() TV_REQUIRES(sendMutex_) {
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return;
    ReplyChannelMsg m{kReplyChannel, 0};
    if (SendWithFd(fd_, &m, sizeof m, nullptr, 0, pair[1])) {
      replyFd_ = pair[0];
      replyBuffer_.reset(new uint8_t[kMaxMessage]);
    } else {
      close(pair[0]);
    }
    close(pair[1]);
  }

  // Reads the reply channel until the host says the driver completed or kept
  // request `id`; the caller holds the channel (replyTaken_).
  void AwaitAnswer(uint64_t id, LPOVERLAPPED ov) {
    for (;;) {
      ssize_t n;
      do n = recv(replyFd_, replyBuffer_.get(), kMaxMessage, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) break;
      Handle(replyBuffer_.get(), size_t(n));
      tv::MutexLock lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end() || it->second.kept || Done(ov)) return;
    }
    // The host is gone: the connection's reader learns it and ends the request.
    KeepPending(id);
  }

  // The driver keeps request `id`: from now on the reader thread reads its reply.
  void KeepPending(uint64_t id) {
    tv::MutexLock lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.async) return;
    it->second.kept = it->second.async = true;
    if (asyncPending_++ == 0 && !reading_) readerCv_.notify_one();
  }

  void Complete(uint64_t id, NTSTATUS status, uint64_t information, const uint8_t* data,
                size_t dataLength) {
    Pending p;
    {
      tv::MutexLock lock(mutex_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;
      p = it->second;
      asyncPending_ -= p.async;
      pending_.erase(it);
    }
    size_t produced = std::min<uint64_t>(information, p.outLength);
    if (p.kind == kInline && data && p.out) memcpy(p.out, data, std::min(dataLength, p.outLength));
    if (p.kind == kBounce) {
      if (p.out) memcpy(p.out, p.bounce + p.bounceOut, p.direct ? p.outLength : produced);
      munmap(p.bounce, p.bounceSize);
    }
    LPOVERLAPPED ov = p.ov;
    HANDLE event = ov->hEvent;
    {
      tv::MutexLock lock(mutex_);
      __atomic_store_n(&ov->InternalHigh, ULONG_PTR(information), __ATOMIC_RELAXED);
      __atomic_store_n(&ov->Internal, ULONG_PTR(uint32_t(status)), __ATOMIC_RELEASE);
      cv_.notify_all();
    }
    if (event) SetEvent(event);
  }

  // Reads and handles one message with the reading role, which the caller takes
  // here and gives back before it returns; mutex_ is let go of meanwhile.
  void ReadOneAsReader() TV_REQUIRES(mutex_) {
    reading_ = true;
    mutex_.unlock();
    ssize_t n;
    do n = recv(fd_, buffer_.get(), kMaxMessage, 0);
    while (n < 0 && errno == EINTR);
    if (n > 0)
      Handle(buffer_.get(), size_t(n));
    else
      HostGone();
    mutex_.lock();
    reading_ = false;
    cv_.notify_all();
    if (asyncPending_ > 0 || closing_) readerCv_.notify_one();
  }

  void Handle(const uint8_t* msg, size_t size) {
    uint32_t type = 0;
    if (size >= sizeof type) memcpy(&type, msg, sizeof type);
    if (type == kCleanedUp && size == sizeof(CleanedUpMsg)) {
      tv::MutexLock lock(mutex_);
      cleanedUp_ = true;
      cv_.notify_all();
      return;
    }
    if (type == kPending && size == sizeof(PendingMsg)) {
      PendingMsg kept;
      memcpy(&kept, msg, sizeof kept);
      KeepPending(kept.id);
      return;
    }
    if (size < sizeof(Completion)) return;
    Completion c;
    memcpy(&c, msg, sizeof c);
    if (c.type != kCompletion || c.dataLength != size - sizeof c) return;
    if (c.flags & kRegionNotTaken) {
      tv::MutexLock lock(mutex_);
      auto it = pending_.find(c.id);
      if (it != pending_.end() && it->second.lentRegion) notTaken_.push_back(it->second.lentRegion);
    }
    Complete(c.id, c.status, c.information, msg + sizeof c, c.dataLength);
  }

  // The host is gone: what is still pending will never be answered.
  void HostGone() {
    dead_ = true;
    std::vector<uint64_t> ids;
    {
      tv::MutexLock lock(mutex_);
      for (auto& [id, p] : pending_) ids.push_back(id);
    }
    for (uint64_t id : ids) Complete(id, kHostGone, 0, nullptr, 0);
    tv::MutexLock lock(mutex_);
    readerEnded_ = true;
    cv_.notify_all();
    readerCv_.notify_one();
  }

  void ReaderThread() {
    // It stands for the kernel completing a request, which no program's thread
    // holds up: the highest ordinary level.
    tv::ScheduleThreadAtPriority(0, 15);
    tv::MutexLock lock(mutex_);
    for (;;) {
      while (!readerEnded_ && (reading_ || (asyncPending_ == 0 && !closing_)))
        readerCv_.wait(lock.Native());
      if (readerEnded_) return;
      ReadOneAsReader();
    }
  }

  int fd_;
  bool overlapped_;
  std::atomic<bool> dead_{false};
  // Taken after sendMutex_ where both are held.
  tv::Mutex mutex_;
  std::condition_variable cv_;        // completions, the role's release, the end
  std::condition_variable readerCv_;  // the reader thread's: it is needed, or the end
  std::map<uint64_t, Pending> pending_ TV_GUARDED_BY(mutex_);
  uint64_t nextId_ TV_GUARDED_BY(mutex_) = 1;
  size_t asyncPending_ TV_GUARDED_BY(mutex_) = 0;  // pending requests no caller waits for
  // A thread holds the reading role (is in or about to recv).
  bool reading_ TV_GUARDED_BY(mutex_) = false;
  bool closing_ TV_GUARDED_BY(mutex_) = false;
  bool readerEnded_ TV_GUARDED_BY(mutex_) = false;  // the host closed the connection, or died
  bool cleanedUp_ TV_GUARDED_BY(mutex_) = false;
  bool replyTaken_ TV_GUARDED_BY(mutex_) = false;  // a sender waits on the reply channel
  // Read into by the holder of the reading role only.
  std::unique_ptr<uint8_t[]> buffer_{new uint8_t[kMaxMessage]};
  tv::Mutex sendMutex_;                                       // held across each message sent
  std::set<uint64_t> sentRegions_ TV_GUARDED_BY(sendMutex_);  // their descriptors are the host's
  // Lent, but the host could not take them: lent again on their next use.
  std::vector<uint64_t> notTaken_ TV_GUARDED_BY(mutex_);
  // The reply channel: set once under sendMutex_, read by the thread that holds it.
  int replyFd_ = -1;
  std::unique_ptr<uint8_t[]> replyBuffer_;
};

void RetireEverywhere(uint64_t regionId) {
  std::vector<std::shared_ptr<DeviceConnection>> live;
  {
    Connections& c = OpenConnections();
    tv::MutexLock lock(c.mutex);
    for (auto& [raw, weak] : c.open)
      if (auto strong = weak.lock()) live.push_back(std::move(strong));
  }
  for (auto& connection : live) connection->Retire(regionId);
}

HANDLE OpenDevice(LPCWSTR path, DWORD access, DWORD share, DWORD flags) {
  size_t chars = 0;
  while (path[chars]) ++chars;
  if (chars == 0 || chars > 2048) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  int fd;
  DWORD refusal = 0;
  OpenMsg m{kOpen,
            access,
            share,
            flags,
            uint32_t(chars),
            uint32_t(getpid()),
            tv::win32::NamedObjectProgram()};
  std::vector<uint8_t> reply;
  ssize_t replied = 0;
  if (!FirstExchange(&m, sizeof m, path, chars * 2, &fd, &reply, &replied, &refusal)) {
    SetLastError(refusal ? refusal : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  OpenReply r{};
  if (replied != sizeof(OpenReply)) {
    close(fd);
    SetLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  memcpy(&r, reply.data(), sizeof r);
  if (r.type != kOpenReply || r.status < 0) {
    close(fd);
    SetLastError(r.type == kOpenReply ? RtlNtStatusToDosError(r.status) : ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  auto object = std::make_shared<DeviceConnection>(fd, (flags & kFileFlagOverlapped) != 0);
  object->StartReader();
  return tv::win32::InsertHandle(object);
}

struct InstallOpener {
  InstallOpener() {
    tv::win32::SetDeviceOpener(&OpenDevice);
    tv::win32::SetRegionReleasedHook(&RetireEverywhere);
  }
} g_installOpener;

}  // namespace

std::string HostControl(const std::string& command, bool* ok) {
  *ok = false;
  int fd;
  std::string dir = tv::RuntimeDir();
  if (dir.empty() || !ConnectTo(dir + "/" + kSocketName, &fd))
    return "error: no device host running\n";
  ControlMsg m{kControl, uint32_t(std::min<size_t>(command.size(), kMaxInline))};
  std::vector<uint8_t> reply;
  std::string answer;
  if (SendWithFd(fd, &m, sizeof m, command.data(), m.length, -1) &&
      ReceiveMessage(fd, &reply) >= 8) {
    ControlMsg r;
    memcpy(&r, reply.data(), sizeof r);
    if (r.type == kControlReply && r.length == reply.size() - sizeof r) {
      answer.assign(reinterpret_cast<const char*>(reply.data() + sizeof r), r.length);
      *ok = true;
    } else if (r.type == kOpenReply && reply.size() == sizeof(OpenReply)) {
      OpenReply refused;
      memcpy(&refused, reply.data(), sizeof refused);
      answer = refused.status == STATUS_ACCESS_DENIED
                   ? "error: the device host serves another user\n"
                   : "error: the device host refused the connection\n";
    }
  }
  close(fd);
  if (*ok || !answer.empty()) return answer;
  return "error: no answer from the device host\n";
}

}  // namespace tv::devclient
