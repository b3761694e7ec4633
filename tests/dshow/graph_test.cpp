// The base classes and the graph: allocators, state changes and their
// roll-back, names, events and the pin search.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "graph_helpers.h"
#include "tv_test.h"

namespace tv::dshow_test {
namespace {

// Drives the streaming base classes and the filter graph with small filters whose answers the
// tests control. The checks cover an allocator wait cut short, pin activation and its undoing,
// state changes across a graph, a stop that meets a Receive, a failing worker thread and the pin
// search. The filters defined here take their first reference in the constructor, so a test owns
// one from the start and ends with Release. Where pins are connected without a graph, the test
// also disconnects both ends, because each side holds a reference to the other.
TEST(MemAllocator, DecommitWakesAWaitingGetBuffer) {
  HRESULT hr = S_OK;
  CUnknown* obj = CMemAllocator::CreateInstance(nullptr, &hr);
  // A new object has no reference yet. This one keeps it alive during the query; once it is
  // dropped, `alloc` holds the only one.
  obj->NonDelegatingAddRef();
  IMemAllocator* alloc = nullptr;
  ASSERT_EQ(obj->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc)),
            S_OK);
  obj->NonDelegatingRelease();
  // One buffer of 64 bytes, aligned to 1 and without a prefix. With a single buffer, a second
  // request has to wait as long as the first sample is out.
  ALLOCATOR_PROPERTIES want{1, 64, 1, 0}, got{};
  ASSERT_EQ(alloc->SetProperties(&want, &got), S_OK);
  IMediaSample* only = nullptr;
  EXPECT_EQ(alloc->GetBuffer(&only, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(alloc->Commit(), S_OK);
  ASSERT_EQ(alloc->GetBuffer(&only, nullptr, nullptr, 0), S_OK);
  EXPECT_EQ(only->GetSize(), 64);
  IMediaSample* none = nullptr;
  // The only sample is taken, so a request that must not wait reports a timeout.
  EXPECT_EQ(alloc->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  HRESULT waited = S_OK;
  // Whether it waits first or comes after the decommit, it gets no sample.
  std::thread waiter([&] { waited = alloc->GetBuffer(&none, nullptr, nullptr, 0); });
  // Succeeds although a sample is still out; its memory stays valid until the sample comes back.
  EXPECT_EQ(alloc->Decommit(), S_OK);
  // The waiter writes `waited` and `none` by reference, so they are read only after the join.
  waiter.join();
  EXPECT_EQ(waited, VFW_E_NOT_COMMITTED);
  EXPECT_EQ(none, nullptr);
  only->Release();  // back to the allocator, which frees it
  // Zero shows that neither the waiting thread nor the returned sample left a reference behind.
  EXPECT_EQ(alloc->Release(), 0u);
}

// A filter whose pins record their activation and may refuse it.
class ScriptedFilter final : public CBaseFilter {
 public:
  class Pin final : public CBaseInputPin {
   public:
    Pin(ScriptedFilter* f, const char16_t* name)
        : CBaseInputPin(u"pin", f, &f->m_lock, nullptr, name), m_f(f) {}
    HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
    HRESULT Active() override {
      // Records the filter's state at the moment of activation. Pins have to be activated before
      // the state changes, which the test reads from this flag.
      sawStopped = m_f->IsStopped();
      ++actives;
      // Returned after counting, so a refused activation counts as a call too.
      return activeResult;
    }
    HRESULT Inactive() override {
      ++inactives;
      return S_OK;
    }
    bool connected = true;
    bool sawStopped = false;
    int actives = 0, inactives = 0;
    HRESULT activeResult = S_OK;

   private:
    ScriptedFilter* m_f;
  };

  ScriptedFilter()
      : CBaseFilter(u"scripted", nullptr, &m_lock, GUID_NULL), a(this, u"A"), b(this, u"B") {
    NonDelegatingAddRef();
  }
  int GetPinCount() override { return 2; }
  // Pin `a` comes first, so when `b` refuses there is already an active pin to undo.
  CBasePin* GetPin(int n) override { return n == 0 ? &a : n == 1 ? &b : nullptr; }
  STDMETHODIMP Pause() override {
    ++pauses;
    // A scripted refusal returns before the base class runs, so no pin is activated and the state
    // does not change.
    return pauseResult != S_OK ? pauseResult : CBaseFilter::Pause();
  }
  STDMETHODIMP Stop() override {
    ++stops;
    return CBaseFilter::Stop();
  }

  // Declared before the pins because they take its address in their constructors, and members are
  // destroyed in reverse, so it also outlives them.
  CCritSec m_lock;
  Pin a, b;
  HRESULT pauseResult = S_OK;
  int pauses = 0, stops = 0;
};

TEST(BaseFilter, PauseActivatesPinsWhileStoppedAndStaysStoppedOnRefusal) {
  ScriptedFilter* f = new ScriptedFilter();
  // Pins count only when connected: connect both to sources.
  CMediaType type = RgbType(8, 8, 24);
  // The sources have no frames to send and are never started; they only provide a peer for each
  // pin.
  TestSource* s1 = TestSource::Create(type, {}, 1, [](int, BYTE*, long) {});
  TestSource* s2 = TestSource::Create(type, {}, 1, [](int, BYTE*, long) {});
  ASSERT_EQ(s1->OutputPin()->Connect(&f->a, nullptr), S_OK);
  ASSERT_EQ(s2->OutputPin()->Connect(&f->b, nullptr), S_OK);
  // `a` is activated, then `b` fails. The base class has to deactivate `a` again, return the pin's
  // error and stay stopped.
  f->b.activeResult = E_FAIL;
  EXPECT_EQ(f->Pause(), E_FAIL);
  FILTER_STATE state;
  f->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  EXPECT_TRUE(f->a.sawStopped);
  EXPECT_EQ(f->a.actives, 1);
  EXPECT_EQ(f->a.inactives, 1);  // undone
  f->b.activeResult = S_OK;
  // The same filter pauses once the pin agrees, so the failed attempt left nothing behind that
  // blocks it.
  EXPECT_EQ(f->Pause(), S_OK);
  f->GetState(0, &state);
  EXPECT_EQ(state, State_Paused);
  f->Stop();
  // Disconnect clears one end only, so it is called on both pins of each connection; otherwise the
  // leftover references would keep the filters alive.
  s1->OutputPin()->Disconnect();
  f->a.Disconnect();
  s2->OutputPin()->Disconnect();
  f->b.Disconnect();
  s1->Release();
  s2->Release();
  f->Release();
}

TEST(FilterGraph, NamesAreMadeUniqueAndRemovalDisconnects) {
  Graph g;
  RecordingSink* a = RecordingSink::Create();
  RecordingSink* b = RecordingSink::Create();
  TestSource* src = TestSource::Create(RgbType(8, 8, 24), {}, 1, [](int, BYTE*, long) {});
  EXPECT_EQ(g.builder()->AddFilter(a, u"Sink"), S_OK);
  // A taken name is no failure: the filter is added with a number after its name, here "Sink
  // 0001", and the success code tells the caller.
  EXPECT_EQ(g.builder()->AddFilter(b, u"Sink"), VFW_S_DUPLICATE_NAME);
  EXPECT_EQ(g.builder()->AddFilter(src, u"Source"), S_OK);
  EXPECT_EQ(g.FilterNames(), (std::vector<std::u16string>{u"Sink", u"Sink 0001", u"Source"}));
  EXPECT_EQ(g.ConnectDirect(src, a), S_OK);
  EXPECT_EQ(g.ConnectDirect(src, b), VFW_E_ALREADY_CONNECTED);
  EXPECT_EQ(g.builder()->RemoveFilter(a), S_OK);
  IPin* peer = nullptr;
  // Nobody disconnected the source's pin by hand; removing the sink cleared both ends.
  EXPECT_EQ(src->OutputPin()->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
  EXPECT_EQ(g.builder()->RemoveFilter(a), VFW_E_NOT_FOUND);
  // The test's own reference keeps `a` alive, so it is refused for having left the graph and not
  // for being gone.
  EXPECT_EQ(g.ConnectDirect(src, a), VFW_E_NOT_IN_GRAPH);
  a->Release();
  b->Release();
  src->Release();
}

TEST(FilterGraph, ARefusedPauseRollsEveryFilterBack) {
  Graph g;
  ScriptedFilter* ok = new ScriptedFilter();
  ScriptedFilter* refusing = new ScriptedFilter();
  refusing->pauseResult = E_ACCESSDENIED;
  g.Add(ok, u"ok");
  g.Add(refusing, u"refusing");
  // Running from the stopped state passes through Pause, so the refusal comes back as the result
  // of Run.
  EXPECT_EQ(g.control()->Run(), E_ACCESSDENIED);
  OAFilterState state = -1;
  g.control()->GetState(0, &state);
  EXPECT_EQ(state, State_Stopped);
  FILTER_STATE fs;
  // The check holds whichever filter the graph pauses first: `ok` was either stopped again or
  // never started.
  ok->GetState(0, &fs);
  EXPECT_EQ(fs, State_Stopped);
  refusing->pauseResult = S_OK;
  // With the refusal lifted, the same graph runs, so the roll-back left it usable.
  EXPECT_EQ(g.control()->Run(), S_OK);
  ok->GetState(0, &fs);
  EXPECT_EQ(fs, State_Running);
  EXPECT_EQ(g.control()->Stop(), S_OK);
  ok->Release();
  refusing->Release();
}

// A transform that copies its input: only the base class's locking is under test.
class PassThrough final : public CTransformFilter {
 public:
  PassThrough() : CTransformFilter(u"pass", nullptr, GUID_NULL) { NonDelegatingAddRef(); }
  HRESULT CheckInputType(const CMediaType*) override { return S_OK; }
  HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    // The output buffer is as large as one input sample, which is what lets Transform copy without
    // a length check. The input pin must be connected by then, since the size comes from its type.
    ALLOCATOR_PROPERTIES want{1, long(m_pInput->CurrentMediaType().GetSampleSize()), 1, 0}, got{};
    return alloc->SetProperties(&want, &got);
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    // Offers a single type, the input's own, at position 0.
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = m_pInput->CurrentMediaType();
    return S_OK;
  }
  HRESULT Transform(IMediaSample* in, IMediaSample* out) override {
    BYTE *src = nullptr, *dst = nullptr;
    in->GetPointer(&src);
    out->GetPointer(&dst);
    memcpy(dst, src, size_t(in->GetActualDataLength()));
    // The copy's length must be passed on, because a buffer may be larger than the data in it.
    return out->SetActualDataLength(in->GetActualDataLength());
  }
};

// A stop takes the filter lock, then waits for the Receive in progress; the Receive
// holds the receive lock meanwhile and asks whether the filter is stopped. Here the
// stopping thread holds the filter lock from before the Receive asks, which is the
// order the two threads meet in when the stop comes first. A child process, so that
// a deadlock ends in a kill rather than a hung suite.
TV_CHILD_MAIN(stop_beside_a_receive) {
  const CMediaType type = RgbType(8, 8, 24);
  TestSource* src = TestSource::Create(
      type, {}, 1, [](int, BYTE*, long) {}, false);
  PassThrough* pass = new PassThrough();
  RecordingSink* sink = RecordingSink::Create();
  // Each stage returns its own number, so the child's exit code tells the parent where it stopped.
  if (src->OutputPin()->Connect(pass->Input(), nullptr) != S_OK ||
      pass->Output()->Connect(sink->InputPin(), nullptr) != S_OK)
    return 2;
  // The sink is paused first, so that it already accepts samples when the transform can deliver
  // one.
  if (sink->Pause() != S_OK || pass->Pause() != S_OK) return 3;
  HRESULT hr = S_OK;
  // The sample comes from an allocator of the test's own, because the source is never started and
  // the test calls Receive itself.
  CUnknown* obj = CMemAllocator::CreateInstance(nullptr, &hr);
  IMemAllocator* alloc = nullptr;
  obj->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&alloc));
  ALLOCATOR_PROPERTIES want{1, long(type.GetSampleSize()), 1, 0}, got{};
  IMediaSample* sample = nullptr;
  if (alloc->SetProperties(&want, &got) != S_OK || alloc->Commit() != S_OK ||
      alloc->GetBuffer(&sample, nullptr, nullptr, 0) != S_OK)
    return 4;
  sample->SetActualDataLength(want.cbBuffer);

  // Zero until the receiver has started, so its sleep is not looked at before there is a thread to
  // look at.
  std::atomic<pid_t> receiverTid{0};
  std::atomic<bool> received{false};
  std::thread receiver;
  // Keeps its failure value if the wait below runs out, because Stop is not called then; the child
  // ends with code 6.
  HRESULT stopped = E_FAIL;
  {
    // The lock can be taken again by the same thread, so Stop works inside this block while the
    // receiver is kept out.
    CAutoLock hold(pass->pStateLock());
    receiver = std::thread([&] {
      receiverTid = gettid();
      pass->Input()->Receive(sample);
      received = true;
    });
    // The Receive has returned, or waits (on the filter lock, in the old order).
    if (tv::test::WaitFor(
            [&] { return received || (receiverTid != 0 && tv::test::Sleeps(receiverTid)); }))
      stopped = pass->Stop();
  }
  // Outside the block on purpose: the receiver may need the filter lock to finish, and joining
  // while holding it would never return.
  receiver.join();
  if (stopped != S_OK || !pass->IsStopped()) return 6;
  // From now on a Receive is refused.
  if (pass->Input()->Receive(sample) != VFW_E_WRONG_STATE) return 7;
  sink->Stop();
  // The sample goes back before the last reference to its allocator is dropped.
  sample->Release();
  alloc->Release();
  pass->Output()->Disconnect();
  sink->InputPin()->Disconnect();
  src->OutputPin()->Disconnect();
  pass->Input()->Disconnect();
  src->Release();
  pass->Release();
  sink->Release();
  return 0;
}

TEST(TransformFilter, AStopWaitsForAReceiveThatAsksTheStateWithoutADeadlock) {
  const pid_t child = tv::test::StartChild("stop_beside_a_receive");
  ASSERT_GT(child, 0);
  // A deadlocked child never returns 0, so the time limit turns it into an ordinary test failure.
  EXPECT_EQ(tv::test::WaitChild(child, std::chrono::seconds(60)), 0);
}

// A source whose worker fails to fill its first sample.
class FailingSource final : public CSource {
 public:
  class Pin final : public CSourceStream {
   public:
    explicit Pin(FailingSource* f) : CSourceStream(u"failing", nullptr, f, u"Out") {}
    HRESULT GetMediaType(CMediaType* mt) override {
      *mt = RgbType(8, 8, 24);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
      // 8 * 8 * 3 = 192 bytes. A row of 24 bytes is already a multiple of four, so there is no
      // padding to add.
      ALLOCATOR_PROPERTIES want{1, 8 * 8 * 3, 1, 0}, got{};
      return alloc->SetProperties(&want, &got);
    }
    // An error, unlike S_FALSE, which is how a source ends its stream normally. The worker has to
    // report it to the graph.
    HRESULT FillBuffer(IMediaSample*) override { return E_OUTOFMEMORY; }
  };
  FailingSource() : CSource(u"failing", nullptr, GUID_NULL) {
    // The pin adds itself to the filter in its base constructor, and the filter deletes it, so the
    // pointer is not kept.
    new Pin(this);
    NonDelegatingAddRef();
  }
};

TEST(FilterGraph, AWorkerFailureEndsTheStreamAndAbortsTheRun) {
  Graph g;
  FailingSource* src = new FailingSource();
  RecordingSink* sink = RecordingSink::Create();
  g.Add(src, u"Source");
  g.Add(sink, u"Sink");
  ASSERT_EQ(g.ConnectDirect(src, sink), S_OK);
  // Run succeeds although the source will fail: the failure happens later on the worker thread and
  // can only arrive as an event.
  ASSERT_EQ(g.control()->Run(), S_OK);
  // The stream ends first (the sink completes), then the abort is reported.
  EXPECT_TRUE(sink->WaitForEndOfStream(10000));
  bool aborted = false;
  long ev;
  LONG_PTR p1, p2;
  // Other events may come first and are passed over. The loop ends at the abort that carries the
  // worker's error, or when no event comes within ten seconds.
  while (!aborted && g.events()->GetEvent(&ev, &p1, &p2, 10000) == S_OK)
    aborted = ev == EC_ERRORABORT && p1 == E_OUTOFMEMORY;
  EXPECT_TRUE(aborted);
  EXPECT_EQ(g.control()->Stop(), S_OK);
  EXPECT_TRUE(sink->Samples().empty());
  src->Release();
  sink->Release();
}

// A source with a preview pin and a capture pin that names its category.
class TwoPinSource final : public CSource {
 public:
  class Pin final : public CSourceStream, public IKsPropertySet {
   public:
    Pin(TwoPinSource* f, const char16_t* name, const GUID* category)
        : CSourceStream(u"pin", nullptr, f, name), m_category(category) {}
    // Both base classes declare the IUnknown methods. These three overrides serve both, so a
    // reference taken through IKsPropertySet counts on the same object as one taken through IPin.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
      return CSourceStream::QueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return CSourceStream::AddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return CSourceStream::Release(); }
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
      // A pin without a category hides the interface, so a search by category has nothing to ask
      // it.
      if (riid == IID_IKsPropertySet && m_category != nullptr)
        return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
      return CSourceStream::NonDelegatingQueryInterface(riid, ppv);
    }
    HRESULT GetMediaType(CMediaType* mt) override {
      *mt = RgbType(8, 8, 24);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator*, ALLOCATOR_PROPERTIES*) override { return E_FAIL; }
    HRESULT FillBuffer(IMediaSample*) override { return S_FALSE; }
    STDMETHODIMP Set(REFGUID, DWORD, LPVOID, DWORD, LPVOID, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP Get(REFGUID set, DWORD id, LPVOID, DWORD, LPVOID data, DWORD size,
                     DWORD* returned) override {
      if (set != AMPROPSETID_Pin) return E_PROP_SET_UNSUPPORTED;
      if (id != AMPROPERTY_PIN_CATEGORY) return E_PROP_ID_UNSUPPORTED;
      // The size is reported before the buffer is looked at, so a caller can pass null data to
      // learn how much room it needs.
      if (returned) *returned = sizeof(GUID);
      if (data == nullptr) return S_OK;
      if (size < sizeof(GUID)) return E_UNEXPECTED;
      *static_cast<GUID*>(data) = *m_category;
      return S_OK;
    }
    STDMETHODIMP QuerySupported(REFGUID, DWORD, DWORD* support) override {
      *support = KSPROPERTY_SUPPORT_GET;
      return S_OK;
    }

   private:
    const GUID* m_category;
  };
  TwoPinSource() : CSource(u"two pins", nullptr, GUID_NULL) {
    // The order of creation is the order of the pins: Preview is number 0 and Capture number 1.
    new Pin(this, u"Preview", nullptr);
    capture = new Pin(this, u"Capture", &PIN_CATEGORY_CAPTURE);
    NonDelegatingAddRef();
  }
  Pin* capture;
};

TEST(CaptureGraphBuilder, FindsPinsByDirectionCategoryTypeAndConnection) {
  ICaptureGraphBuilder2* builder =
      CreateObject<ICaptureGraphBuilder2>(CLSID_CaptureGraphBuilder2, IID_ICaptureGraphBuilder2);
  Graph g;
  EXPECT_EQ(builder->SetFiltergraph(g.builder()), S_OK);
  // Not added to the graph; the search works on the filter it is given.
  TwoPinSource* src = new TwoPinSource();
  struct Case {
    PIN_DIRECTION dir;
    const GUID* category;
    const GUID* type;
    // Counts among the pins that match, not among all: with the capture category, 0 already finds
    // the filter's second pin.
    int num;
    const char16_t* expected;  // null: none
  };
  // Asking for the preview category finds nothing although a pin is called "Preview", since the
  // category comes from the property set and not from the name.
  const Case cases[] = {
      {PINDIR_OUTPUT, nullptr, nullptr, 0, u"Preview"},
      {PINDIR_OUTPUT, nullptr, nullptr, 1, u"Capture"},
      {PINDIR_OUTPUT, nullptr, nullptr, 2, nullptr},
      {PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, nullptr, 0, u"Capture"},
      {PINDIR_OUTPUT, &PIN_CATEGORY_PREVIEW, nullptr, 0, nullptr},
      {PINDIR_OUTPUT, &PIN_CATEGORY_CAPTURE, &MEDIATYPE_Video, 0, u"Capture"},
      {PINDIR_OUTPUT, nullptr, &MEDIATYPE_Stream, 0, nullptr},
      {PINDIR_INPUT, nullptr, nullptr, 0, nullptr},
  };
  for (const Case& c : cases) {
    IPin* pin = nullptr;
    // FALSE means the pin need not be unconnected, so the connection state rules nothing out.
    HRESULT hr = builder->FindPin(static_cast<IBaseFilter*>(src), c.dir, c.category, c.type, FALSE,
                                  c.num, &pin);
    if (c.expected == nullptr) {
      EXPECT_EQ(hr, E_FAIL);
      EXPECT_EQ(pin, nullptr);
      continue;
    }
    ASSERT_EQ(hr, S_OK);
    PIN_INFO info;
    pin->QueryPinInfo(&info);
    EXPECT_EQ(std::u16string(info.achName), c.expected);
    // QueryPinInfo adds a reference to the filter it reports, which the caller has to give back.
    info.pFilter->Release();
    pin->Release();
  }
  builder->Release();
  src->Release();
}

TEST(DeviceEnumerator, AnEmptyCategoryAnswersFalseWithoutEnumerator) {
  ICreateDevEnum* devenum =
      CreateObject<ICreateDevEnum>(CLSID_SystemDeviceEnum, IID_ICreateDevEnum);
  // A pointer that is neither null nor usable, so the check below shows that the call wrote null
  // itself.
  IEnumMoniker* monikers = reinterpret_cast<IEnumMoniker*>(1);
  EXPECT_EQ(devenum->CreateClassEnumerator(AM_KSCATEGORY_CAPTURE, &monikers, 0), S_FALSE);
  EXPECT_EQ(monikers, nullptr);
  devenum->Release();
}

}  // namespace
}  // namespace tv::dshow_test
