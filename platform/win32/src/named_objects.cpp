// Named objects: one shared segment per runtime directory (so per user), a table
// of slots each holding a name and the object's state, and a table of the programs
// that use the segment, each record with the names its program holds. A program
// owns its record for as long as it holds an open file description lock on the
// record's byte of the segment file; the kernel drops that lock when the program
// ends, however it ends and in whatever PID namespace it runs, so a record whose
// byte nobody locks is an ended program's, and nothing else is. The lock is taken
// through a description of its own that is never mapped (a mapping would keep it,
// and the lock, alive in a forked child) and that a forked child closes at once;
// before every look the descriptor is checked to be still the segment's, since
// the program may have closed it and reused its number. A look that cannot be
// made counts as alive: no hold is ever dropped on a guess. A program holds at
// most kProgramNames names, so none can take the names the others need.
// A process-shared robust mutex guards the tables and a futex word wakes waiters in
// every process. A program killed inside that lock leaves at worst a name with no
// living holder, which the next call that meets it or needs a slot frees, and a
// wake-up owed, which the next locker gives. The holder writes its record into the
// table beside the lock, so a waiter can tell a living holder (a program stopped
// inside, a slow one) from a damaged lock word or an unknown holder: the first is
// waited for as long as it holds the lock, the others a bounded time, then an
// error, never a hang. A table that a living program holds a record of is never
// replaced.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "fork_locks.h"
#include "sync_internal.h"
#include "win32/dirs.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/thread.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace tv::win32 {
namespace {

constexpr uint32_t kMagic = 0x4F4E5654;  // "TVNO"
constexpr uint32_t kVersion = 4;
// Names of all the user's programs at once.
constexpr int kSlots = 1024;
// Programs with named objects open at once, and the names one of them may hold:
// past either, creating or opening fails with ERROR_NO_SYSTEM_RESOURCES, for that
// program alone.
constexpr int kPrograms = 2048;
constexpr int kProgramNames = 64;
constexpr size_t kNameMax = 3 * MAX_PATH + 4;

struct Hold {
  uint32_t slot;   // slot index + 1; 0: free
  uint32_t count;  // handles open in the program
};

struct Program {
  uint64_t token;  // the program's OwnerId::start; 0: never held or cleared
  int32_t pid;     // as the program sees itself, for whoever reads the table
  uint32_t reserved;
  Hold holds[kProgramNames];
};
static_assert(sizeof(Program) == 16 + 8 * kProgramNames);

struct Slot {
  SyncState state;  // type 0: free
  uint32_t reserved;
  char name[kNameMax];
};
static_assert(offsetof(Slot, name) == 52 && sizeof(Slot) == 840);

struct Header {
  uint32_t magic;
  uint32_t version;
  uint32_t slotCount;
  uint32_t generation;  // futex word, bumped on every change a waiter may care about
  char bootId[40];      // a segment from an earlier boot is stale as a whole
  pthread_mutex_t lock;
  uint32_t programsUsed;  // records from here on were never taken
  // The record (index + 1) and token of the program inside the lock: written by the
  // holder once it has the lock and a record, cleared before it lets go; 0: not known.
  uint32_t holder;
  uint64_t holderToken;
  uint32_t turns;  // moved by each taker of the lock: the lock changes hands
};
static_assert(offsetof(Header, bootId) == 16 && offsetof(Header, lock) == 56 &&
              offsetof(Header, holder) == 100 && offsetof(Header, holderToken) == 104 &&
              offsetof(Header, turns) == 112);

struct Layout {
  Header header;
  alignas(64) Slot slots[kSlots];
  alignas(64) Program programs[kPrograms];
};

}  // namespace

class NamedSegment {
 public:
  Layout* layout;
  std::string path;
  dev_t dev;
  ino_t ino;
  // This process's record and the descriptor whose lock holds it (never mapped,
  // opened by process fdPid); all changed under the segment's lock, or in a forked
  // child before it runs anything else. The child closes its parent's descriptor
  // at the fork and takes a record of its own when it needs one.
  int fd = -1;
  pid_t fdPid = 0;
  int program = -1;
  // A shared lock on the folder's lock file, held beside the record (and opened
  // with it): a program that would make the table anew finds it when the table
  // was removed under living programs.
  int presenceFd = -1;
  dev_t presenceDev = 0;
  ino_t presenceIno = 0;
  NamedSegment* next = nullptr;  // every segment of the process, walked at a fork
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

// How long a program waits for the table's lock, held by a program not known to
// live, before it answers an error: the lock is held for microseconds, so only a
// damaged lock word or a holder that died unseen makes anyone wait this long.
constexpr int64_t kTableLockBound = 5'000'000'000;
// A call with a time of its own gives up on a living holder once that time is spent,
// but never before this: a holder's ordinary turn on a loaded machine is no reason
// to answer a time-out.
constexpr int64_t kTableLockGrace = 1'000'000'000;
// The answer of a lock wait whose caller's own time ran out.
constexpr int kOwnTimeSpent = ETIME;

std::atomic<NamedWakeHook> g_wakeHook{nullptr};

// Moves the wake-up word and wakes every sleeper on it, in every process.
void WakeWaiters(Layout& l) {
  __atomic_add_fetch(&l.header.generation, 1, __ATOMIC_RELEASE);
  if (NamedWakeHook hook = g_wakeHook.load(std::memory_order_relaxed)) hook();
  syscall(SYS_futex, &l.header.generation, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

bool HolderLives(const NamedSegment& s);

int64_t ElapsedSince(const timespec& start) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - start.tv_sec) * 1'000'000'000 + (now.tv_nsec - start.tv_nsec);
}

// The lock's answer: 0, EOWNERDEAD, its error, ETIMEDOUT once `bound` nanoseconds
// passed without a holder known to live (always, without a segment to look in),
// or kOwnTimeSpent once the caller's `budget` (< 0: none) is spent. Waited in short
// turns against the wall clock, the one the process-shared lock knows, and
// bounded by the monotonic one.
int TakeTableLock(Layout& l, const NamedSegment* s, int64_t bound, int64_t budget) {
  constexpr int64_t kTurn = 100'000'000;
  if (const int r = pthread_mutex_trylock(&l.header.lock); r != EBUSY) return r;
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  int unknown = 0;  // looks in a row past the bound that found no living holder
  uint32_t turns = __atomic_load_n(&l.header.turns, __ATOMIC_RELAXED);
  for (;;) {
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += long(kTurn);
    if (until.tv_nsec >= 1'000'000'000) {
      ++until.tv_sec;
      until.tv_nsec -= 1'000'000'000;
    }
    const int r = pthread_mutex_timedlock(&l.header.lock, &until);
    if (r != ETIMEDOUT) return r;
    const int64_t elapsed = ElapsedSince(start);
    if (budget >= 0 && elapsed >= std::max(budget, kTableLockGrace)) return kOwnTimeSpent;
    if (elapsed < bound) continue;
    // A lock that changes hands works, whoever takes it (a program not yet
    // enrolled shows no holder): only a lock that stayed with a holder not known
    // to live for three looks in a row (damaged, or ended unseen) is given up on.
    const uint32_t now = __atomic_load_n(&l.header.turns, __ATOMIC_RELAXED);
    unknown = now != turns || (s && HolderLives(*s)) ? 0 : unknown + 1;
    turns = now;
    if (unknown >= 3 || !s) return ETIMEDOUT;
  }
}

// Whether the record lock of program `i` is held through a descriptor other than
// `fd`'s; true when the kernel cannot tell.
bool RecordLocked(int fd, off_t start, off_t length) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = start;
  fl.l_len = length;
  if (fd < 0 || fcntl(fd, F_OFD_GETLK, &fl) != 0) return true;
  return fl.l_type != F_UNLCK;
}

// Whether `fd` is open on the file `dev`/`ino`: the program may have closed a
// descriptor of ours and opened something else under its number.
bool IsFile(int fd, dev_t dev, ino_t ino) {
  struct stat st {};
  return fd >= 0 && fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
}

bool IsSegmentFile(const NamedSegment& s, int fd) {
  return IsFile(fd, s.dev, s.ino);
}

// Takes this process's shared lock on the folder's lock file when it does not
// hold it; a program that cannot goes on without (it only warns the others).
void HoldPresence(NamedSegment& s) {
  if (IsFile(s.presenceFd, s.presenceDev, s.presenceIno)) return;
  s.presenceFd = -1;
  const int fd = open((s.path + ".lock").c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st {};
  struct flock fl {};
  fl.l_type = F_RDLCK;
  fl.l_whence = SEEK_SET;
  fl.l_len = 1;
  if (fd < 0 || fstat(fd, &st) != 0 || fcntl(fd, F_OFD_SETLK, &fl) != 0) {
    if (fd >= 0) close(fd);
    return;
  }
  s.presenceFd = fd;
  s.presenceDev = st.st_dev;
  s.presenceIno = st.st_ino;
}

std::atomic<NamedSegment*> g_segments{nullptr};

// Whether the program inside the table's lock is known and lives: the kernel holds
// its record's lock exactly as long. Looked at through a description of its own,
// so that no field this process changes under the table's lock is read.
bool HolderLives(const NamedSegment& s) {
  const Header& h = s.layout->header;
  const uint32_t holder = __atomic_load_n(&h.holder, __ATOMIC_ACQUIRE);
  const uint64_t token = __atomic_load_n(&h.holderToken, __ATOMIC_ACQUIRE);
  if (holder == 0 || holder > uint32_t(kPrograms) || token == 0 ||
      __atomic_load_n(&s.layout->programs[holder - 1].token, __ATOMIC_ACQUIRE) != token)
    return false;
  const int fd = open(s.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  const bool lives = fd >= 0 && IsSegmentFile(s, fd) && RecordLocked(fd, off_t(holder - 1), 1);
  if (fd >= 0) close(fd);
  return lives;
}

// Written by the thread that has just taken the table's lock, once this process
// has its record.
void NoteHolder(Header& h, int program, uint64_t token) {
  __atomic_store_n(&h.holderToken, token, __ATOMIC_RELAXED);
  __atomic_store_n(&h.holder, uint32_t(program + 1), __ATOMIC_RELEASE);
}

// In a forked child, before it runs anything else: the parent's record lock stays
// the parent's, so that the parent's end ends it whatever the child does.
void ForgetParentRecords() {
  for (NamedSegment* s = g_segments.load(std::memory_order_acquire); s; s = s->next) {
    if (IsSegmentFile(*s, s->fd)) close(s->fd);
    if (IsFile(s->presenceFd, s->presenceDev, s->presenceIno)) close(s->presenceFd);
    s->presenceFd = -1;
    s->fd = -1;
    s->fdPid = 0;
    s->program = -1;
  }
}

// Segments are made under GetSegment's lock and never freed.
void ListSegment(NamedSegment* segment) {
  segment->next = g_segments.load(std::memory_order_relaxed);
  g_segments.store(segment, std::memory_order_release);
}

// Whether any program holds a lock on the file of `fd` (a record of the table, or
// its presence on the lock file); true when the kernel cannot tell.
bool AnyLock(int fd) {
  return RecordLocked(fd, 0, 0);
}

// Whether the table's lock can be had within a second; a holder that died in it
// is over and done with.
bool TableLockWorks(Layout& l) {
  switch (TakeTableLock(l, nullptr, 1'000'000'000, -1)) {
    case EOWNERDEAD:
      pthread_mutex_consistent(&l.header.lock);
      WakeWaiters(l);
      [[fallthrough]];
    case 0:
      pthread_mutex_unlock(&l.header.lock);
      return true;
    default:
      return false;
  }
}

// Opens the runtime directory's segment, creating it or replacing one that nobody
// holds and that is stale, of another build or damaged. One that a living program
// holds a record of is never replaced: the caller gets an error (errno EBUSY).
// The directory's lock file serialises this between processes.
NamedSegment* MapSegment(const std::string& dir) {
  std::string path = dir + "/named-objects";
  int lockFd = open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lockFd < 0) return nullptr;
  flock(lockFd, LOCK_EX);
  const std::string bootId = BootId();
  Layout* layout = nullptr;
  struct stat kept {};
  int error = 0;
  for (int attempt = 0; attempt < 2 && !layout && error == 0; ++attempt) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) break;
    struct stat st {};
    bool fresh = fstat(fd, &st) == 0 && st.st_size == 0;
    if (fresh && AnyLock(lockFd)) {
      // The table was removed while programs use it: a second one would give
      // them a second owner of each of their mutexes.
      unlink(path.c_str());
      close(fd);
      error = EBUSY;
      break;
    }
    bool usable = st.st_uid == geteuid() && (fresh || st.st_size == off_t(sizeof(Layout)));
    if (usable && fresh) usable = ftruncate(fd, sizeof(Layout)) == 0;
    void* p = usable ? mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                     : MAP_FAILED;
    auto* l = static_cast<Layout*>(p);
    const bool foreign =
        p == MAP_FAILED || (!fresh && (l->header.magic != kMagic || l->header.version != kVersion ||
                                       l->header.slotCount != kSlots));
    if (fresh) {
      InitLayout(l, bootId);
    } else if (foreign ||
               // Record locks do not outlive a boot: a segment some program holds
               // is this boot's, whatever boot id could (or could not) be read.
               (!bootId.empty() && bootId != l->header.bootId) || !TableLockWorks(*l)) {
      // Of another build, an earlier boot or damaged: replaced when nobody alive
      // uses it.
      const bool held = AnyLock(fd);
      if (p != MAP_FAILED) munmap(p, sizeof(Layout));
      if (held && foreign) {
        close(fd);
        error = EBUSY;
        break;
      }
      if (!held) {
        close(fd);
        unlink(path.c_str());
        continue;
      }
      // This boot's table whose lock is damaged, still held: its calls answer
      // an error after a bounded wait, for every program alike.
      p = mmap(nullptr, sizeof(Layout), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) {
        close(fd);
        break;
      }
      l = static_cast<Layout*>(p);
    }
    layout = l;
    kept = st;
    close(fd);  // the mapping keeps the file; locks are taken through another description
  }
  flock(lockFd, LOCK_UN);
  close(lockFd);
  if (!layout) {
    if (error != 0) errno = error;
    return nullptr;
  }
  auto* segment = new NamedSegment{layout, path, kept.st_dev, kept.st_ino};
  ListSegment(segment);
  return segment;
}

// The segments this process mapped, by runtime directory.
struct SegmentMap {
  tv::Mutex mutex;
  std::map<std::string, NamedSegment*> segments TV_GUARDED_BY(mutex);
};

SegmentMap& Segments() {
  static auto* map = new SegmentMap;  // outlives static destructors
  return *map;
}

NamedSegment* GetSegment() {
  std::string dir = tv::RuntimeDir();
  if (dir.empty()) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  SegmentMap& map = Segments();
  tv::MutexLock g(map.mutex);
  NamedSegment*& seg = map.segments[dir];
  errno = 0;
  if (!seg) seg = MapSegment(dir);
  if (!seg)
    SetLastError(errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES
                                                    : ERROR_ACCESS_DENIED);
  return seg;
}

uint64_t NewToken() {
  uint64_t token = 0;
  if (syscall(SYS_getrandom, &token, sizeof token, GRND_NONBLOCK) != long(sizeof token)) {
    // No entropy yet, so early in a boot: a mix of what differs between processes.
    timespec a{}, b{};
    clock_gettime(CLOCK_REALTIME, &a);
    clock_gettime(CLOCK_MONOTONIC, &b);
    token = uint64_t(a.tv_nsec) ^ (uint64_t(a.tv_sec) << 30) ^ (uint64_t(b.tv_nsec) << 17) ^
            (uint64_t(getpid()) << 40) ^ reinterpret_cast<uintptr_t>(&token);
    token ^= token >> 31;
    token *= 0x9E3779B97F4A7C15ull;
    token ^= token >> 29;
  }
  return token != 0 ? token : 1;
}

// This process's token: one for each process, a forked child's its own.
std::atomic<uint64_t>& Token() {
  static auto* token = new std::atomic<uint64_t>(NewToken());
  return *token;
}

// The segment table's lock across a fork; in the child, before it runs anything
// else, the parent's records and token stay the parent's.
void SegmentsAtFork(ForkStep step) TV_NO_THREAD_SAFETY_ANALYSIS {
  SegmentMap& map = Segments();
  switch (step) {
    case ForkStep::kPrepare:
      Token();  // made by now, so the child only draws its own
      map.mutex.lock();
      return;
    case ForkStep::kParent:
      map.mutex.unlock();
      return;
    case ForkStep::kChild:
      ForgetParentRecords();
      Token().store(NewToken(), std::memory_order_relaxed);
      map.mutex.unlock();
      return;
  }
}

[[maybe_unused]] const bool g_segmentsForkHook =
    RegisterForkHook(ForkRank::kSegments, SegmentsAtFork);

bool EnrolledHere(const NamedSegment& s) {
  return s.program >= 0 && s.fdPid == getpid();
}

// Takes the lock of record `i` through this process's descriptor; false when a
// living program holds it, or when the kernel refuses (errno says which).
bool LockRecord(const NamedSegment& s, int i) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = i;
  fl.l_len = 1;
  return fcntl(s.fd, F_OFD_SETLK, &fl) == 0;
}

// Makes record `i`, whose lock this process has just taken, its own: whatever the
// record says is an ended program's.
void TakeRecord(NamedSegment& s, Layout& l, int i, uint64_t token) {
  Program& p = l.programs[i];
  if (l.header.programsUsed < uint32_t(i + 1)) l.header.programsUsed = uint32_t(i + 1);
  __atomic_store_n(&p.token, uint64_t{0}, __ATOMIC_RELAXED);
  std::memset(p.holds, 0, sizeof p.holds);
  p.pid = getpid();
  __atomic_store_n(&p.token, token, __ATOMIC_RELEASE);
  s.program = i;
  NoteHolder(l.header, i, token);
}

// Takes this process's record in the segment on its first need, and again when the
// program closed the descriptor that held it; the error otherwise. The caller
// holds the segment's lock.
DWORD Enrol(NamedSegment& s, Layout& l) {
  const pid_t pid = getpid();
  const uint64_t token = CurrentOwner().start;
  int kept = -1;  // the record this process held before it lost its descriptor
  if (s.fdPid == pid && IsSegmentFile(s, s.fd)) {
    if (s.program >= 0) return ERROR_SUCCESS;
  } else {
    // A number this process did not open, or no longer the segment's: whatever it
    // is now is someone else's, and is left alone.
    if (s.fdPid == pid) kept = s.program;
    const int fd = open(s.path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
      return errno == EMFILE || errno == ENFILE ? ERROR_TOO_MANY_OPEN_FILES : ERROR_ACCESS_DENIED;
    if (!IsSegmentFile(s, fd)) {
      close(fd);  // replaced since: this process's objects live in the one it maps
      return ERROR_ACCESS_DENIED;
    }
    s.fd = fd;
    s.fdPid = pid;
    s.program = -1;
    HoldPresence(s);
  }
  // The record held before comes back whole if nobody took it meanwhile.
  if (kept >= 0 && LockRecord(s, kept)) {
    if (__atomic_load_n(&l.programs[kept].token, __ATOMIC_ACQUIRE) == token) {
      s.program = kept;
      NoteHolder(l.header, kept, token);
      return ERROR_SUCCESS;
    }
    TakeRecord(s, l, kept, token);
    return ERROR_SUCCESS;
  }
  for (int i = 0; i < kPrograms; ++i) {
    if (LockRecord(s, i)) {
      TakeRecord(s, l, i, token);
      return ERROR_SUCCESS;
    }
    if (errno != EAGAIN && errno != EACCES) return ERROR_NO_SYSTEM_RESOURCES;
    // a living program's
  }
  return ERROR_NO_SYSTEM_RESOURCES;
}

int ProgramsUsed(const Layout& l) {
  return int(std::min<uint32_t>(l.header.programsUsed, kPrograms));
}

// Whether the program of record `i` lives: the kernel holds its lock exactly as
// long. Asked of an enrolled process only.
bool ProgramAlive(const NamedSegment& s, const Layout& l, int i) {
  if (i == s.program) return true;
  if (__atomic_load_n(&l.programs[i].token, __ATOMIC_ACQUIRE) == 0) return false;
  // Asked of another file the answer would mean nothing: no look, so alive.
  return !IsSegmentFile(s, s.fd) || RecordLocked(s.fd, i, 1);
}

bool HoldsSlot(const Program& p, int slot) {
  for (const Hold& h : p.holds)
    if (h.slot == uint32_t(slot + 1)) return true;
  return false;
}

// Whether a living program holds `slot`.
bool SlotHeld(const NamedSegment& s, const Layout& l, int slot) {
  for (int i = 0, used = ProgramsUsed(l); i < used; ++i)
    if (l.programs[i].token != 0 && HoldsSlot(l.programs[i], slot) && ProgramAlive(s, l, i))
      return true;
  return false;
}

// A free slot shows type 0 first, so one left half cleared is free.
void FreeSlot(Slot& slot) {
  __atomic_store_n(&slot.state.type, uint32_t{0}, __ATOMIC_RELEASE);
  std::memset(&slot, 0, sizeof slot);
}

// Frees the names no living program holds and clears the records of ended ones.
void ReclaimSlots(const NamedSegment& s, Layout& l) {
  std::vector<bool> held(kSlots);
  for (int i = 0, used = ProgramsUsed(l); i < used; ++i) {
    Program& p = l.programs[i];
    if (p.token == 0) continue;
    if (!ProgramAlive(s, l, i)) {
      __atomic_store_n(&p.token, uint64_t{0}, __ATOMIC_RELEASE);
      continue;
    }
    for (const Hold& h : p.holds)
      if (h.slot != 0 && h.slot <= uint32_t(kSlots)) held[h.slot - 1] = true;
  }
  for (int i = 0; i < kSlots; ++i)
    if (l.slots[i].state.type != 0 && !held[i]) FreeSlot(l.slots[i]);
}

int FindName(const Layout& l, const std::string& name) {
  for (int i = 0; i < kSlots; ++i)
    if (l.slots[i].state.type != 0 && name == l.slots[i].name) return i;
  return -1;
}

int FreeSlotIndex(const Layout& l) {
  for (int i = 0; i < kSlots; ++i)
    if (l.slots[i].state.type == 0) return i;
  return -1;
}

// This process's hold of `slot`, or a free hold when `orFree`; nullptr if none.
Hold* FindHold(Program& me, int slot, bool orFree) {
  Hold* free = nullptr;
  for (Hold& h : me.holds) {
    if (h.slot == uint32_t(slot + 1)) return &h;
    if (!free && h.slot == 0) free = &h;
  }
  return orFree ? free : nullptr;
}

void AddHold(Hold& h, int slot) {
  if (h.slot != 0) {
    ++h.count;
    return;
  }
  h.count = 1;
  __atomic_store_n(&h.slot, uint32_t(slot + 1), __ATOMIC_RELEASE);
}

class SegmentGuard {
 public:
  explicit SegmentGuard(NamedSegment* s) : s_(s), locked_(LockSegment(s_)) {}
  ~SegmentGuard() {
    if (locked_) UnlockSegment(s_);
  }
  bool locked() const { return locked_; }

 private:
  NamedSegment* s_;
  bool locked_;
};

}  // namespace

OwnerId CurrentOwner() {
  return OwnerId{int32_t(::GetCurrentProcessId()), int32_t(::GetCurrentThreadId()),
                 Token().load(std::memory_order_relaxed)};
}

bool EnrolInSegment(NamedSegment* segment) {
  const DWORD error = Enrol(*segment, *segment->layout);
  if (error != ERROR_SUCCESS) SetLastError(error);
  return error == ERROR_SUCCESS;
}

bool OwnerAlive(NamedSegment* segment, const OwnerId& owner) {
  Layout& l = *segment->layout;
  if (Enrol(*segment, l) != ERROR_SUCCESS) return true;  // cannot look
  if (owner.start == CurrentOwner().start) return true;
  for (int i = 0, used = ProgramsUsed(l); i < used; ++i)
    if (__atomic_load_n(&l.programs[i].token, __ATOMIC_ACQUIRE) == owner.start)
      return ProgramAlive(*segment, l, i);
  // Its record was taken by another program, which its end alone allows.
  return false;
}

SyncObject::SyncObject(NamedSegment* segment, int slot)
    : state_(&segment->layout->slots[slot].state),
      segment_(segment),
      slot_(slot),
      holder_(CurrentOwner().start) {}

SyncObject::~SyncObject() {
  if (!segment_) return;
  SegmentGuard g(segment_);
  if (!g.locked()) return;  // the hold stays until the program ends
  NamedSegment& s = *segment_;
  // A handle a forked child inherited is its parent's hold, not the child's.
  if (holder_ != CurrentOwner().start || !EnrolledHere(s)) return;
  Layout& l = *s.layout;
  Hold* h = FindHold(l.programs[s.program], slot_, false);
  if (!h || --h->count > 0) return;
  __atomic_store_n(&h->slot, uint32_t{0}, __ATOMIC_RELEASE);
  if (!SlotHeld(s, l, slot_)) FreeSlot(l.slots[slot_]);
}

std::shared_ptr<SyncObject> CreateNamed(const std::string& name, const SyncState& initial,
                                        bool* existed) {
  NamedSegment* seg = GetSegment();
  if (!seg) return nullptr;
  SegmentGuard g(seg);
  if (!g.locked()) return nullptr;
  Layout& l = *seg->layout;
  if (DWORD error = Enrol(*seg, l); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  Program& me = l.programs[seg->program];
  int slot = FindName(l, name);
  if (slot >= 0 && !SlotHeld(*seg, l, slot)) {
    FreeSlot(l.slots[slot]);  // its holders ended: the name is free
    slot = -1;
  }
  if (slot >= 0) {
    if (l.slots[slot].state.type != initial.type) {
      SetLastError(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    Hold* h = FindHold(me, slot, true);
    if (!h) {
      SetLastError(ERROR_NO_SYSTEM_RESOURCES);
      return nullptr;
    }
    AddHold(*h, slot);
    *existed = true;
    return std::make_shared<SyncObject>(seg, slot);
  }
  slot = FreeSlotIndex(l);
  if (slot < 0) {
    ReclaimSlots(*seg, l);
    slot = FreeSlotIndex(l);
  }
  Hold* h = slot >= 0 ? FindHold(me, slot, true) : nullptr;
  if (!h) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  // The type last: a slot left half made by a program killed here stays free.
  Slot& made = l.slots[slot];
  std::snprintf(made.name, sizeof made.name, "%s", name.c_str());
  SyncState state = initial;
  state.type = 0;
  made.state = state;
  __atomic_store_n(&made.state.type, initial.type, __ATOMIC_RELEASE);
  AddHold(*h, slot);
  *existed = false;
  return std::make_shared<SyncObject>(seg, slot);
}

std::shared_ptr<SyncObject> OpenNamed(const std::string& name, uint32_t type) {
  NamedSegment* seg = GetSegment();
  if (!seg) return nullptr;
  SegmentGuard g(seg);
  if (!g.locked()) return nullptr;
  Layout& l = *seg->layout;
  if (DWORD error = Enrol(*seg, l); error != ERROR_SUCCESS) {
    SetLastError(error);
    return nullptr;
  }
  int slot = FindName(l, name);
  if (slot >= 0 && !SlotHeld(*seg, l, slot)) {
    FreeSlot(l.slots[slot]);
    slot = -1;
  }
  if (slot < 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  if (l.slots[slot].state.type != type) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  Hold* h = FindHold(l.programs[seg->program], slot, true);
  if (!h) {
    SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  AddHold(*h, slot);
  return std::make_shared<SyncObject>(seg, slot);
}

std::vector<uint64_t> NamedHoldersElsewhere(const std::string& name) {
  std::vector<uint64_t> holders;
  NamedSegment* seg = GetSegment();
  if (!seg) return holders;
  SegmentGuard g(seg);
  if (!g.locked()) return holders;
  Layout& l = *seg->layout;
  if (Enrol(*seg, l) != ERROR_SUCCESS) return holders;
  const int slot = FindName(l, name);
  if (slot < 0) return holders;
  for (int i = 0, used = ProgramsUsed(l); i < used; ++i) {
    const Program& p = l.programs[i];
    if (i != seg->program && p.token != 0 && HoldsSlot(p, slot) && ProgramAlive(*seg, l, i))
      holders.push_back(p.token);
  }
  return holders;
}

TableLock LockSegmentFor(NamedSegment* segment, int64_t budgetNs) {
  Layout& l = *segment->layout;
  // A holder that died inside the lock left the table between two consistent
  // states only where a change is a single store; carry on. It may have died
  // owing the sleepers their wake-up: they get it now.
  switch (TakeTableLock(l, segment, kTableLockBound, budgetNs)) {
    case 0:
      break;
    case EOWNERDEAD:
      pthread_mutex_consistent(&l.header.lock);
      WakeSegment(segment);
      break;
    case kOwnTimeSpent:
      return TableLock::kTimedOut;
    default:
      SetLastError(ERROR_ACCESS_DENIED);
      return TableLock::kRefused;
  }
  __atomic_add_fetch(&l.header.turns, 1, __ATOMIC_RELAXED);
  if (EnrolledHere(*segment))
    NoteHolder(l.header, segment->program, Token().load(std::memory_order_relaxed));
  else
    __atomic_store_n(&l.header.holder, uint32_t{0}, __ATOMIC_RELEASE);
  return TableLock::kTaken;
}

bool LockSegment(NamedSegment* segment) {
  return LockSegmentFor(segment, -1) == TableLock::kTaken;
}

void UnlockSegment(NamedSegment* segment) {
  __atomic_store_n(&segment->layout->header.holder, uint32_t{0}, __ATOMIC_RELEASE);
  pthread_mutex_unlock(&segment->layout->header.lock);
}

uint32_t SegmentGeneration(NamedSegment* segment) {
  return __atomic_load_n(&segment->layout->header.generation, __ATOMIC_ACQUIRE);
}

void SetNamedWakeHook(NamedWakeHook hook) {
  g_wakeHook.store(hook);
}

void WakeSegment(NamedSegment* segment) {
  WakeWaiters(*segment->layout);
}

void WaitSegment(NamedSegment* segment, uint32_t generation, int64_t timeoutNs) {
  if (timeoutNs <= 0) return;
  timespec ts{time_t(timeoutNs / 1'000'000'000), long(timeoutNs % 1'000'000'000)};
  syscall(SYS_futex, &segment->layout->header.generation, FUTEX_WAIT, generation, &ts, nullptr, 0);
}

}  // namespace tv::win32
