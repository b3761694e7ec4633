// The owning types of the layer: ComPtr (one COM reference), UniqueHandle (one
// kernel handle) and MutexHold (a mutex's ownership for a block).
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "win32/com_ptr.h"
#include "win32/file.h"
#include "win32/mutex_hold.h"
#include "win32/unique_handle.h"

namespace {

// {6C1B7F10-2D4E-4F0A-9E51-3A7C2B1D0E01}
constexpr IID IID_IShape = {
    0x6C1B7F10, 0x2D4E, 0x4F0A, {0x9E, 0x51, 0x3A, 0x7C, 0x2B, 0x1D, 0x0E, 0x01}};

struct IShape : public IUnknown {
  STDMETHOD_(int, Sides)() PURE;
};

// Counts its references and says when it is gone; answers IUnknown and IShape.
class Square final : public IShape {
 public:
  explicit Square(bool* gone) : gone_(gone) {}
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (riid != IID_IUnknown && riid != IID_IShape) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IShape*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  // Out of line: inlined into several pointers' destructors in one scope, GCC at -O2
  // follows the deleting branch it cannot rule out and reports a use after free that
  // the reference counts exclude.
  [[gnu::noinline]] STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs;
    if (left == 0) {
      *gone_ = true;
      delete this;
    }
    return left;
  }
  STDMETHODIMP_(int) Sides() override { return 4; }
  ULONG refs = 1;  // the creator's

 private:
  ~Square() = default;
  bool* gone_;
};

TEST(ComPtr, CopiesAddAReferenceMovesHandItOver) {
  bool gone = false;
  auto* raw = new Square(&gone);
  {
    ComPtr<IShape> a(raw);  // its own reference beside the creator's
    EXPECT_EQ(raw->refs, 2u);
    ComPtr<IShape> b = a;
    EXPECT_EQ(raw->refs, 3u);
    ComPtr<IShape> c = std::move(b);
    EXPECT_FALSE(b);
    EXPECT_EQ(raw->refs, 3u);
    ComPtr<IUnknown> base = c;  // to a base interface, as a pointer converts
    EXPECT_EQ(raw->refs, 4u);
    ComPtr<IShape>& same = c;
    c = same;  // assigning to itself must not drop the last reference first
    EXPECT_EQ(raw->refs, 4u);
    a = nullptr;
    EXPECT_EQ(raw->refs, 3u);
    EXPECT_EQ(c->Sides(), 4);
  }
  EXPECT_EQ(raw->refs, 1u);
  raw->Release();
  EXPECT_TRUE(gone);
}

TEST(ComPtr, AttachAdoptsDetachHandsOut) {
  bool goneFirst = false, goneSecond = false;
  ComPtr<IShape> p;
  p.Attach(new Square(&goneFirst));  // the creator's reference, no AddRef
  EXPECT_EQ(static_cast<Square*>(p.Get())->refs, 1u);
  p.Attach(new Square(&goneSecond));  // the first is released
  EXPECT_TRUE(goneFirst);
  // Adopting a second reference on the object it holds keeps one for itself.
  p->AddRef();
  p.Attach(p.Get());
  EXPECT_EQ(static_cast<Square*>(p.Get())->refs, 1u);
  IShape* out = p.Detach();
  EXPECT_FALSE(p);
  EXPECT_FALSE(goneSecond);
  out->Release();
  EXPECT_TRUE(goneSecond);
}

TEST(ComPtr, OutParametersReleaseWhatWasHeld) {
  bool goneOld = false, goneNew = false;
  ComPtr<IShape> p;
  p.Attach(new Square(&goneOld));
  IShape** slot = p.ReleaseAndGetAddressOf();
  EXPECT_TRUE(goneOld);
  EXPECT_EQ(*slot, nullptr);
  *slot = new Square(&goneNew);  // as a creating call fills it
  IShape* copy = nullptr;
  EXPECT_EQ(p.CopyTo(&copy), S_OK);
  EXPECT_EQ(copy, p.Get());
  EXPECT_EQ(static_cast<Square*>(copy)->refs, 2u);
  copy->Release();
  EXPECT_EQ(p.CopyTo(nullptr), E_POINTER);
  p.Reset();
  EXPECT_TRUE(goneNew);
}

TEST(ComPtr, AsQueriesAndEmptiesTheTargetOnRefusal) {
  bool gone = false;
  ComPtr<IUnknown> unk;
  unk.Attach(new Square(&gone));
  ComPtr<IShape> shape;
  ASSERT_EQ(unk.As(IID_IShape, &shape), S_OK);
  EXPECT_EQ(shape->Sides(), 4);
  EXPECT_EQ(static_cast<Square*>(shape.Get())->refs, 2u);
  // A refused interface leaves the target empty, its old reference released.
  EXPECT_EQ(unk.As(GUID_NULL, &shape), E_NOINTERFACE);
  EXPECT_FALSE(shape);
  ComPtr<IUnknown> none;
  EXPECT_EQ(none.As(IID_IShape, &shape), E_POINTER);
  unk.Reset();
  EXPECT_TRUE(gone);
}

// A handle is closed when CloseHandle on it is refused afterwards.
bool IsClosed(HANDLE h) {
  SetLastError(0);
  return !CloseHandle(h) && GetLastError() == DWORD(ERROR_INVALID_HANDLE);
}

TEST(UniqueHandle, ClosesOnceWhereverItEnds) {
  HANDLE a = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE b = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  {
    UniqueHandle first(a);
    UniqueHandle second = std::move(first);  // moved: closed once, by `second`
    EXPECT_FALSE(first);
    EXPECT_EQ(second.Get(), a);
    second.Attach(b);  // closes a
    EXPECT_TRUE(IsClosed(a));
    UniqueHandle third(b);
    EXPECT_EQ(third.Detach(), b);  // handed out: third closes nothing
  }
  EXPECT_TRUE(IsClosed(b));
}

TEST(UniqueHandle, NullAndInvalidValueHoldNothing) {
  for (HANDLE none : {HANDLE(nullptr), INVALID_HANDLE_VALUE}) {
    UniqueHandle h(none);
    EXPECT_FALSE(h);
    EXPECT_EQ(h.Get(), nullptr);
    EXPECT_TRUE(h.Close());
  }
  HANDLE file =
      CreateFileW(u"/nonexistent-dir/x", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  UniqueHandle failed(file);  // a failed CreateFile, taken as it comes
  EXPECT_FALSE(failed);
}

// Records what the guard reports.
struct Recorded {
  static inline std::vector<std::string> lines;
  static void Locking(HANDLE) { lines.push_back("locking"); }
  static void LockFailed(HANDLE, DWORD result, DWORD error) {
    lines.push_back("failed " + std::to_string(result) + " " + std::to_string(error));
  }
  static void Locked(HANDLE) { lines.push_back("locked"); }
  static void Unlocked(HANDLE) { lines.push_back("unlocked"); }
};
using RecordedHold = BasicMutexHold<Recorded>;

// A wait on a guard that the lock analysis counts as holding (a second lock):
// what these tests try on purpose.
template <class Hold>
bool LockAgain(Hold& hold, DWORD milliseconds) TV_NO_THREAD_SAFETY_ANALYSIS {
  return hold.TryLock(milliseconds);
}

// A wait that gives no mutex is never a hold, and the guard releases nothing
// that another thread owns.
TEST(MutexHold, AMissedWaitIsNoHold) {
  HANDLE owned = CreateMutexW(nullptr, FALSE, nullptr);
  HANDLE closed = CreateMutexW(nullptr, FALSE, nullptr);
  CloseHandle(closed);
  HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr),
         done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread owner([&] {
    WaitForSingleObject(owned, INFINITE);
    SetEvent(taken);
    WaitForSingleObject(done, INFINITE);
    ReleaseMutex(owned);
  });
  WaitForSingleObject(taken, INFINITE);
  struct Row {
    const char* name;
    HANDLE mutex;
    DWORD ms;
    std::vector<std::string> attempt;  // what one Lock reports
  };
  const std::string invalid = std::to_string(ERROR_INVALID_HANDLE);
  const Row rows[] = {
      {"null: no wait at all", nullptr, INFINITE, {"locking"}},
      {"closed handle",
       closed,
       INFINITE,
       {"locking", "failed " + std::to_string(WAIT_FAILED) + " " + invalid}},
      {"held elsewhere, time-out",
       owned,
       10,
       {"locking", "failed " + std::to_string(WAIT_TIMEOUT) + " 0"}},
  };
  for (const Row& row : rows) {
    Recorded::lines.clear();
    SetLastError(0);
    {
      RecordedHold hold(row.mutex, std::defer_lock);
      const bool took = hold.TryLock(row.ms);
      EXPECT_FALSE(took) << row.name;
      EXPECT_FALSE(hold.IsLocked()) << row.name;
      const bool tookAgain = hold.TryLock(0);
      EXPECT_FALSE(tookAgain) << row.name << ": waits again, and misses again";
    }
    std::vector<std::string> expected = row.attempt;
    expected.insert(expected.end(), row.attempt.begin(), row.attempt.end());
    expected.push_back("unlocked");
    EXPECT_EQ(Recorded::lines, expected) << row.name;
  }
  // The owner still has its mutex: nobody else got it, nobody released it.
  std::thread([&] { EXPECT_EQ(WaitForSingleObject(owned, 0), WAIT_TIMEOUT); }).join();
  SetEvent(done);
  owner.join();
  for (HANDLE h : {owned, taken, done}) CloseHandle(h);
}

TEST(MutexHold, HoldsForItsScopeNestsAndTakesOverAnAbandonedMutex) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  std::thread([m] { ASSERT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0); }).join();  // abandoned
  {
    MutexHold outer(m);
    EXPECT_TRUE(outer.IsLocked());
    MutexHold inner(m);
    EXPECT_TRUE(inner.IsLocked());
    std::thread([m] { EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_TIMEOUT); }).join();
    inner.Unlock();  // given back early: the destructor releases it no second time
  }
  std::thread([m] {
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
  }).join();
  CloseHandle(m);
}

// One guard holds its mutex once: Lock after Unlock takes it again, a Lock while
// held is refused, and the guard's end leaves the mutex free for other threads.
TEST(MutexHold, RelocksAfterUnlockAndRefusesADoubleLock) {
  HANDLE m = CreateMutexW(nullptr, FALSE, nullptr);
  auto freeElsewhere = [m] {
    bool taken = false;
    std::thread([&] {
      taken = WaitForSingleObject(m, 0) == WAIT_OBJECT_0;
      if (taken) ReleaseMutex(m);
    }).join();
    return taken;
  };
  {
    MutexHold hold(m);
    hold.Unlock();
    EXPECT_TRUE(freeElsewhere());
    EXPECT_TRUE(hold.Lock()) << "relocking takes the mutex again";
    EXPECT_TRUE(hold.IsLocked());
    EXPECT_FALSE(freeElsewhere());
  }
  EXPECT_TRUE(freeElsewhere());
  {
    MutexHold hold(m);
    EXPECT_FALSE(LockAgain(hold, 0)) << "a second Lock of one guard is refused";
    EXPECT_TRUE(hold.IsLocked());
    EXPECT_FALSE(freeElsewhere());
  }
  EXPECT_TRUE(freeElsewhere()) << "the guard's end left the mutex owned";
  {
    MutexHold hold(m, std::defer_lock);
    EXPECT_TRUE(freeElsewhere()) << "a deferred guard holds nothing";
    const bool took = hold.TryLock(0);
    EXPECT_TRUE(took);
    EXPECT_FALSE(freeElsewhere());
  }
  EXPECT_TRUE(freeElsewhere());
  CloseHandle(m);
}

}  // namespace
