// Named objects: one shared segment per runtime directory (so per user), a table
// of slots each holding a name and the object's state, and a table of holders:
// one record for each process that has an object open, shared by all objects, so
// an object serves any number of processes up to the table's 16384 holds in all.
// A process-shared robust mutex guards the table and a futex word wakes waiters in
// every process. A process that dies keeps no slot alive and holds no lock:
// holders are recorded by pid and start time and checked before reuse.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "sync_internal.h"
#include "win32/dirs.h"
#include "win32/lasterror.h"
#include "win32/thread.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

constexpr uint32_t kMagic = 0x4F4E5654;  // "TVNO"
constexpr uint32_t kVersion = 2;
constexpr int kSlots = 256;
// A user's programs with open handles to named objects, counted once per object
// and process: far beyond what any number of running programs needs (each holds
// a handful); past it, creating or opening fails with ERROR_NO_SYSTEM_RESOURCES.
constexpr int kHolders = 16384;
constexpr size_t kNameMax = 3 * MAX_PATH + 4;

struct Holder {
  int32_t pid;     // 0: free record
  uint32_t count;  // handles open in that process
  uint64_t start;
  int32_t slot;
  uint32_t reserved;
};
static_assert(sizeof(Holder) == 24 && offsetof(Holder, slot) == 16);

struct Slot {
  SyncState state;   // type 0: free
  uint32_t holders;  // records of the holder table naming this slot
  char name[kNameMax];
};
static_assert(offsetof(Slot, holders) == 48 && offsetof(Slot, name) == 52 && sizeof(Slot) == 840);

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t slotCount;
  uint32_t generation;  // futex word, bumped on every change a waiter may care about
  char bootId[40];      // a segment from an earlier boot is stale as a whole
  pthread_mutex_t lock;
};
static_assert(offsetof(Header, bootId) == 16 && offsetof(Header, lock) == 56);

struct Layout {
  Header header;
  alignas(64) Slot slots[kSlots];
  alignas(64) Holder holders[kHolders];
};

}  // namespace

class NamedSegment {
 public:
  Layout* layout;
};

namespace {

std::string BootId() {
  char buf[40] = {};
  FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re");
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s = buf;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

void InitLayout(Layout* l, const std::string& bootId) {
  std::memset(l, 0, sizeof *l);
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(&l->header.lock, &attr);
  pthread_mutexattr_destroy(&attr);
  std::snprintf(l->header.bootId, sizeof l->header.bootId, "%s", bootId.c_str());
  l->header.slotCount = kSlots;
  l->header.version = kVersion;
  __atomic_store_n(&l->header.magic, kMagic, __ATOMIC_RELEASE);
}

// Opens the runtime directory's segment, creating it or replacing a stale one.
// The directory's lock file serialises this between processes.
NamedSegment* MapSegment(const std::string& dir) {
  std::string path = dir + "/named-objects";
  int lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return nullptr;
  flock(lockFd, LOCK_EX);
  const std::string bootId = BootId();
  Layout* layout = nullptr;
  for (int attempt = 0; attempt < 2 && !layout; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) break;
    struct stat st {};
    bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
    bool usable = st.st_uid == geteuid() && (fresh || st.st_size == off_t(sizeof(Layout)));
    if (usable && fresh) usable = ftruncate(fd, sizeof(Layout)) == 0;
    void* p = usable ? mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    close(fd);
    if (p == MAP_FAILED) {
      unlink(path.c_str());
      continue;
    }
    auto* l = static_cast<Layout*>(p);
    if (fresh) {
      InitLayout(l, bootId);
    } else if (l->header.magic != kMagic || l->header.version != kVersion ||
               l->header.slotCount != kSlots || bootId != l->header.bootId) {
      // Left by another build or an earlier boot: nobody alive can be using it.
      munmap(p, sizeof(Layout));
      unlink(path.c_str());
      continue;
    }
    layout = l;
  }
  flock(lockFd, LOCK_UN);
  close(lockFd);
  if (!layout) return nullptr;
  return new NamedSegment{layout};
}

NamedSegment* GetSegment() {
  static tv::Mutex mutex;
  static auto* segments TV_PT_GUARDED_BY(mutex) = new std::map<std::string, NamedSegment*>;
  std::string dir = tv::RuntimeDir();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  tv::MutexLock g(mutex);
  NamedSegment*& seg = (*segments)[dir];
  if (!seg) seg = MapSegment(dir);
  if (!seg) SetLastError(ERROR_ACCESS_DENIED);
  return seg;
}

bool HolderAlive(const Holder& h, const OwnerId& me) {
  if (h.pid == 0) return false;
  if (h.pid == me.pid) return h.start == me.start;
  return ProcessStartTime(h.pid) == h.start;
}

// Gives up a hold; the slot is free when its last holder goes.
void DropHolder(Layout& l, Holder& h) {
  Slot& slot = l.slots[h.slot];
  h = Holder{};
  if (slot.holders > 0) --slot.holders;
  if (slot.holders == 0) std::memset(&slot, 0, sizeof slot);
}

// Drops the holds of processes that are gone, of one slot or (-1) of all.
// A process holding several objects is looked up once.
void PurgeDead(Layout& l, const OwnerId& me, int onlySlot) {
  std::map<std::pair<int32_t, uint64_t>, bool> alive;
  for (Holder& h : l.holders) {
    if (h.pid == 0 || (onlySlot >= 0 && h.slot != onlySlot)) continue;
    auto [at, fresh] = alive.try_emplace({h.pid, h.start}, false);
    if (fresh) at->second = HolderAlive(h, me);
    if (!at->second) DropHolder(l, h);
  }
}

bool AddHolder(Layout& l, int slot, const OwnerId& me) {
  Holder* free = nullptr;
  for (Holder& h : l.holders) {
    if (h.pid == me.pid && h.start == me.start && h.slot == slot) {
      ++h.count;
      return true;
    }
    if (!free && h.pid == 0) free = &h;
  }
  if (!free) return false;
  *free = Holder{me.pid, 1, me.start, slot, 0};
  ++l.slots[slot].holders;
  return true;
}

class SegmentGuard {
 public:
  explicit SegmentGuard(NamedSegment* s) : s_(s) { LockSegment(s_); }
  ~SegmentGuard() { UnlockSegment(s_); }

 private:
  NamedSegment* s_;
};

}  // namespace

uint64_t ProcessStartTime(int pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
  FILE* f = std::fopen(path, "re");
  if (!f) return 0;
  char buf[1024];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');
  if (!p) return 0;
  ++p;
  // Fields after the command: state is field 3, start time field 22.
  char state = 0;
  unsigned long long start = 0;
  int field = 2;
  for (const char* tok = p; *tok;) {
    while (*tok == ' ') ++tok;
    if (!*tok) break;
    ++field;
    if (field == 3) state = *tok;
    if (field == 22) {
      start = std::strtoull(tok, nullptr, 10);
      break;
    }
    while (*tok && *tok != ' ') ++tok;
  }
  if (state == 'Z' || state == 'X') return 0;
  return start;
}

OwnerId CurrentOwner() {
  static std::atomic<int> cachedPid{0};
  static std::atomic<uint64_t> cachedStart{0};
  int pid = int(::GetCurrentProcessId());
  if (cachedPid.load(std::memory_order_acquire) != pid) {
    cachedStart.store(ProcessStartTime(pid), std::memory_order_relaxed);
    cachedPid.store(pid, std::memory_order_release);
  }
  return OwnerId{pid, int32_t(::GetCurrentThreadId()), cachedStart.load(std::memory_order_relaxed)};
}

bool OwnerAlive(const OwnerId& owner) {
  uint64_t start = ProcessStartTime(owner.pid);
  return start != 0 && start == owner.start;
}

SyncObject::SyncObject(NamedSegment* segment, int slot)
    : state_(&segment->layout->slots[slot].state), segment_(segment), slot_(slot) {}

SyncObject::~SyncObject() {
  if (!segment_) return;
  OwnerId me = CurrentOwner();
  SegmentGuard g(segment_);
  Layout& l = *segment_->layout;
  for (Holder& h : l.holders) {
    if (h.pid == me.pid && h.start == me.start && h.slot == slot_) {
      if (--h.count == 0) DropHolder(l, h);
      return;
    }
  }
}

std::shared_ptr<SyncObject> CreateNamed(const std::string& name, const SyncState& initial,
                                        bool* existed) {
  NamedSegment* seg = GetSegment();
  if (!seg) return nullptr;
  OwnerId me = CurrentOwner();
  SegmentGuard g(seg);
  Layout& l = *seg->layout;
  Slot* slots = l.slots;
  PurgeDead(l, me, -1);
  int free = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].state.type == 0) {
      if (free < 0) free = i;
      continue;
    }
    if (name != slots[i].name) continue;
    if (slots[i].state.type != initial.type) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!AddHolder(l, i, me)) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    *existed = true;
    return std::make_shared<SyncObject>(seg, i);
  }
  if (free < 0) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  Slot& slot = slots[free];
  slot.state = initial;
  std::snprintf(slot.name, sizeof slot.name, "%s", name.c_str());
  if (!AddHolder(l, free, me)) {
    std::memset(&slot, 0, sizeof slot);
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  *existed = false;
  return std::make_shared<SyncObject>(seg, free);
}

std::shared_ptr<SyncObject> OpenNamed(const std::string& name, uint32_t type) {
  NamedSegment* seg = GetSegment();
  if (!seg) return nullptr;
  OwnerId me = CurrentOwner();
  SegmentGuard g(seg);
  Layout& l = *seg->layout;
  Slot* slots = l.slots;
  for (int i = 0; i < kSlots; ++i) {
    if (slots[i].state.type == 0 || name != slots[i].name) continue;
    PurgeDead(l, me, i);
    if (slots[i].state.type == 0) break;
    if (slots[i].state.type != type) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!AddHolder(l, i, me)) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    return std::make_shared<SyncObject>(seg, i);
  }
  SetLastError(ERROR_FILE_NOT_FOUND);
  return nullptr;
}

std::vector<DWORD> NamedHoldersElsewhere(const std::string& name) {
  std::vector<DWORD> holders;
  NamedSegment* seg = GetSegment();
  if (!seg) return holders;
  OwnerId me = CurrentOwner();
  SegmentGuard g(seg);
  Layout& l = *seg->layout;
  for (int i = 0; i < kSlots; ++i) {
    if (l.slots[i].state.type == 0 || name != l.slots[i].name) continue;
    // A process that died holding it let go of it.
    PurgeDead(l, me, i);
    for (const Holder& h : l.holders)
      if (h.pid != 0 && h.slot == i && (h.pid != me.pid || h.start != me.start))
        holders.push_back(DWORD(h.pid));
    break;
  }
  return holders;
}

void LockSegment(NamedSegment* segment) {
  // A holder that died inside the lock left the table between two consistent
  // states only where a change is a single store; carry on.
  if (pthread_mutex_lock(&segment->layout->header.lock) == EOWNERDEAD)
    pthread_mutex_consistent(&segment->layout->header.lock);
}

void UnlockSegment(NamedSegment* segment) {
  pthread_mutex_unlock(&segment->layout->header.lock);
}

uint32_t SegmentGeneration(NamedSegment* segment) {
  return __atomic_load_n(&segment->layout->header.generation, __ATOMIC_ACQUIRE);
}

void WakeSegment(NamedSegment* segment) {
  __atomic_add_fetch(&segment->layout->header.generation, 1, __ATOMIC_RELEASE);
  syscall(SYS_futex, &segment->layout->header.generation, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

void WaitSegment(NamedSegment* segment, uint32_t generation, int64_t timeoutNs) {
  if (timeoutNs <= 0) return;
  timespec ts{time_t(timeoutNs / 1'000'000'000), long(timeoutNs % 1'000'000'000)};
  syscall(SYS_futex, &segment->layout->header.generation, FUTEX_WAIT, generation, &ts, nullptr, 0);
}

}  // namespace tv::win32
