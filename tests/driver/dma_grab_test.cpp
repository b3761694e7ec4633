// The frame path end to end: the card model writes stamped frames through the
// IOMMU into this process's pages, the driver hands them out by lock and takes
// them back by free.
#include <chrono>
#include <thread>

#include "driver_fixture.h"

namespace tvex_test {
namespace {

constexpr uint32_t kDma0 = 1u << TVEX_ACCESS_DMA_0_N;
constexpr uint32_t kWidth = 64, kHeight = 32;  // one page per 8-bit frame
constexpr uint32_t kFrame = 4096;

// Memory the driver may keep as a DMA target: a VirtualAlloc region, which the
// device host maps, as the SDK allocates its frame buffers.
struct Pages {
  explicit Pages(size_t bytes, size_t offset = 0)
      : raw(static_cast<uint8_t*>(
            VirtualAlloc(nullptr, bytes + offset, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE))),
        data(raw + offset),
        size(bytes) {
    memset(data, 0xAB, size);
  }
  ~Pages() { VirtualFree(raw, 0, MEM_RELEASE); }
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;
  uint8_t* raw;
  uint8_t* data;
  size_t size;
};

// A request left pending in the driver.
class Pending {
 public:
  Pending(const Client& c, DWORD code, std::vector<uint8_t> in, void* out, DWORD outSize)
      : h_(c.Raw()), in_(std::move(in)) {
    ov_.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    BOOL ok = DeviceIoControl(h_, code, in_.empty() ? nullptr : in_.data(), DWORD(in_.size()), out,
                              outSize, nullptr, &ov_);
    error_ = ok ? 0 : GetLastError();
  }
  ~Pending() {
    if (error_ == ERROR_IO_PENDING) Wait();
    CloseHandle(ov_.hEvent);
  }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  bool IsPending() const { return error_ == ERROR_IO_PENDING && !Done(); }
  bool Done() const { return WaitForSingleObject(ov_.hEvent, 0) == WAIT_OBJECT_0; }
  // The final error (0 for success).
  DWORD Wait() {
    if (error_ != ERROR_IO_PENDING) return error_;
    DWORD n = 0;
    error_ = GetOverlappedResult(h_, &ov_, &n, TRUE) ? 0 : GetLastError();
    bytes_ = n;
    return error_;
  }
  DWORD bytes() const { return bytes_; }
  void Cancel() { CancelIoEx(h_, &ov_); }
  ULONG_PTR status() const { return ov_.Internal; }

 private:
  HANDLE h_;
  std::vector<uint8_t> in_;
  OVERLAPPED ov_{};
  DWORD error_ = 0, bytes_ = 0;
};

uint16_t StampedFrame(const uint8_t* frame) {
  return uint16_t(frame[0] | (frame[1] << 8));
}

class DmaGrabTest : public DriverTest {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    cs::CameraSettings camera = card().Camera(0);
    camera.width = kWidth;
    camera.height = kHeight;
    std::string error;
    ASSERT_TRUE(card().SetCamera(0, camera, &error)) << error;
    client_ = std::make_unique<Client>();
    client_->GetHandle();
    ASSERT_EQ(client_->SetMask(kDma0).Result(), 0u);
    ASSERT_EQ(Prepare(1), kFrame);
  }
  void TearDown() override {
    if (client_) Stop();
    pending_.clear();
    client_.reset();
    images_.reset();
    recordMemory_.reset();
    EXPECT_EQ(host_.IommuFaults(), 0u);
    DriverTest::TearDown();
  }

  uint32_t Prepare(uint32_t mode) {
    _TVExDmaPrepare_In in{};
    in.hdr = {0, client_->handle()};
    in.cam_mode = mode;
    in.Width = kWidth;
    in.Height = kHeight;
    Reply r = client_->Call(TVEXCTL_DMA_PREPARE_GRABBING, Bytes(in), 8);
    uint32_t size = 0;
    memcpy(&size, r.data.data() + 4, 4);
    return r.ok ? size : 0;
  }
  // Posts `frames` one-frame image buffers, the record array and the last record
  // (`lastBytes`: the bare record, or the record with its sequence word).
  void Post(uint32_t frames, DWORD lastBytes = sizeof(_TVExBufferData)) {
    images_ = std::make_unique<Pages>(size_t(frames) * kFrame);
    for (uint32_t i = 0; i < frames; ++i) {
      pending_.push_back(std::make_unique<Pending>(*client_, TVEXCTL_DMA_SET_IMAGE_BUFFER_0,
                                                   std::vector<uint8_t>{},
                                                   images_->data + size_t(i) * kFrame, kFrame));
      ASSERT_TRUE(pending_.back()->IsPending()) << pending_.back()->Wait();
    }
    recordMemory_ = std::make_unique<Pages>(frames * sizeof(_TVExBufferData) + 64);
    memset(recordMemory_->data, 0, recordMemory_->size);
    records_ = reinterpret_cast<_TVExBufferData*>(recordMemory_->data);
    last_ = records_ + frames;
    pending_.push_back(std::make_unique<Pending>(*client_, TVEXCTL_DMA_SET_BUFFER_DATA_0,
                                                 std::vector<uint8_t>{}, records_,
                                                 DWORD(frames * sizeof(_TVExBufferData))));
    ASSERT_TRUE(pending_.back()->IsPending()) << pending_.back()->Wait();
    pending_.push_back(std::make_unique<Pending>(*client_, TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0,
                                                 std::vector<uint8_t>{}, last_, lastBytes));
    Sync();
    for (size_t i = 0; i < pending_.size(); ++i)
      ASSERT_TRUE(pending_[i]->IsPending()) << i << ": " << pending_[i]->Wait();
  }
  Reply Start(uint32_t policy) {
    std::vector<uint8_t> in = Header(0, client_->handle());
    in.resize(9);
    memcpy(in.data() + 5, &policy, 4);
    return client_->Call(TVEXCTL_DMA_START_GRABBING, in, 4);
  }
  Reply Stop() { return client_->Call(TVEXCTL_DMA_STOP_GRABBING, Header(0, client_->handle()), 4); }
  Reply SetSnapTimeout(uint32_t ms) {
    std::vector<uint8_t> in = Header(0, client_->handle());
    in.resize(9);
    memcpy(in.data() + 5, &ms, 4);
    return client_->Call(TVEXCTL_DMA_SET_SNAP_TIMEOUT, in, 4);
  }
  Reply Lock() { return client_->Call(TVEXCTL_DMA_LOCK_BUFFER, Header(0, client_->handle()), 40); }
  Reply Free(uint32_t number) {
    std::vector<uint8_t> in = Header(0, client_->handle());
    in.resize(9);
    memcpy(in.data() + 5, &number, 4);
    return client_->Call(TVEXCTL_DMA_FREE_BUFFER, in, 4);
  }
  // One camera frame, and the driver's work on it finished: both queues armed
  // again (or the frame had nowhere to go).
  cs::FrameResult Frame() {
    cs::FrameResult r = card().RunFrame(0);
    EXPECT_TRUE(Settled());
    return r;
  }
  // The DPC runs on its own thread; frames are paced to it as a camera's frame
  // time would, without sleeping.
  bool Settled() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      uint64_t s = card().ReadRegister64(0, cs::REG_PTRQ_STATUS);
      if ((s & 0xFF) != cs::kPtrqStateEmpty && ((s >> 8) & 0xFF) != cs::kPtrqStateEmpty)
        return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }
  // The main queue serves one request at a time: a round trip after a request
  // left pending means the driver has taken it.
  void Sync() { client_->Call(TVEXCTL_GET_LAST_ERROR, {}, 28); }
  const uint8_t* Image(uint32_t number) const { return images_->data + size_t(number) * kFrame; }

  std::unique_ptr<Client> client_;
  std::unique_ptr<Pages> images_;
  std::unique_ptr<Pages> recordMemory_;
  _TVExBufferData* records_ = nullptr;  // the record array, then the last record
  _TVExBufferData* last_ = nullptr;
  std::vector<std::unique_ptr<Pending>> pending_;
};

struct Landed {
  int frame;        // index into the five frames sent
  uint32_t buffer;  // buffer number it is in
};

struct PolicyRow {
  const char* name;
  uint32_t policy;
  std::vector<Landed> locks;  // what the client's locks return, in order
  uint32_t lastWritten;       // buffer of the last frame that reached application memory
};

class DmaDropPolicyTest : public DmaGrabTest, public ::testing::WithParamInterface<PolicyRow> {};

// Five frames into three buffers while the client locks nothing.
TEST_P(DmaDropPolicyTest, SlowClientGetsTheFramesThePolicyKeeps) {
  const PolicyRow& row = GetParam();
  Post(3);
  ASSERT_TRUE(Start(row.policy).ok);
  uint16_t sent[5];
  for (uint16_t& s : sent) s = Frame().cameraFrame;
  for (const Landed& expect : row.locks) {
    Reply r = Lock();
    ASSERT_TRUE(r.ok) << expect.frame;
    auto out = r.As<_TVExDmaLockBuffer_Out>();
    EXPECT_EQ(out.Result, 0u);
    EXPECT_EQ(out.data.number, expect.buffer) << expect.frame;
    EXPECT_EQ(out.data.state, 3u);
    EXPECT_EQ(out.data.st, 0u);
    EXPECT_EQ(StampedFrame(Image(out.data.number)), sent[expect.frame]);
    EXPECT_EQ(records_[out.data.number].state, 3u);
  }
  // Frames that went to the SKIP buffer leave every record alone.
  EXPECT_EQ(last_->fnum, records_[row.lastWritten].fnum);
  EXPECT_EQ(last_->number, row.lastWritten);
}

INSTANTIATE_TEST_SUITE_P(
    Policies, DmaDropPolicyTest,
    // Drop: frames 0-2 fill buffers 0-2 and frames 3, 4 go to the SKIP buffer.
    // Overwrite: each frame after the third takes the oldest completed buffer, so
    // frame 3 (in buffer 0) is being overwritten again and frame 4 (in buffer 1)
    // is the one completed frame left.
    ::testing::Values(PolicyRow{"DropNewFrames", 1, {{0, 0}, {1, 1}, {2, 2}}, 2},
                      PolicyRow{"OverwriteOldest", 0, {{4, 1}}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaGrabTest, LockedBufferIsNeverOverwrittenAndFreedOnlyOnce) {
  Post(3);
  ASSERT_TRUE(Start(0).ok);
  uint16_t first = Frame().cameraFrame;
  Reply held = Lock();
  ASSERT_TRUE(held.ok);
  uint32_t number = held.As<_TVExDmaLockBuffer_Out>().data.number;
  for (int i = 0; i < 12; ++i) Frame();
  EXPECT_EQ(StampedFrame(Image(number)), first);
  // Freeing a buffer that is not held (being written or completed) is refused.
  for (uint32_t other = 0; other < 3; ++other) {
    if (other == number) continue;
    Reply r = Free(other);
    EXPECT_FALSE(r.ok) << other;
    EXPECT_EQ(r.Result(), uint32_t(NuvGrbErr_InvalidBufferData)) << other;
  }
  EXPECT_TRUE(Free(number).ok);
  Reply twice = Free(number);
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.Result(), uint32_t(NuvGrbErr_InvalidBufferData));
  Reply beyond = Free(3);
  EXPECT_EQ(beyond.Result(), uint32_t(NuvGrbErr_InvalidBufferData));
}

TEST_F(DmaGrabTest, StopCompletesAPendingLockAndEveryPostedBuffer) {
  Post(3);
  ASSERT_TRUE(Start(1).ok);
  _TVExDmaLockBuffer_Out out{};
  Pending lock(*client_, TVEXCTL_DMA_LOCK_BUFFER, Header(0, client_->handle()), &out, sizeof out);
  Sync();
  ASSERT_TRUE(lock.IsPending());
  Reply second = Lock();
  EXPECT_EQ(second.Result(), uint32_t(NuvGrbErr_LockPending));
  ASSERT_TRUE(Stop().ok);
  EXPECT_NE(lock.Wait(), 0u);
  for (auto& p : pending_) EXPECT_EQ(p->Wait(), 0u);
}

TEST_F(DmaGrabTest, PendingLockIsAnsweredByTheNextFrame) {
  Post(3);
  ASSERT_TRUE(Start(1).ok);
  _TVExDmaLockBuffer_Out out{};
  Pending lock(*client_, TVEXCTL_DMA_LOCK_BUFFER, Header(0, client_->handle()), &out, sizeof out);
  Sync();
  ASSERT_TRUE(lock.IsPending());
  uint16_t sent = Frame().cameraFrame;
  ASSERT_EQ(lock.Wait(), 0u);
  EXPECT_EQ(lock.bytes(), 40u);
  EXPECT_EQ(StampedFrame(Image(out.data.number)), sent);
}

// A snap that waits for frames the test makes has a time-out far beyond any delay a
// loaded machine puts between them.
constexpr uint32_t kPatientSnapMs = 60000;

TEST_F(DmaGrabTest, SnapOfTwoAndAHalfFramesCopiesTwo) {
  ASSERT_TRUE(SetSnapTimeout(kPatientSnapMs).ok);
  Post(3);
  Pages snap(kFrame * 5 / 2);
  Pending request(*client_, TVEXCTL_DMA_SNAP_IMAGE_0, {}, snap.data, DWORD(snap.size));
  Sync();
  ASSERT_TRUE(request.IsPending()) << request.Wait();
  uint16_t a = Frame().cameraFrame;
  EXPECT_TRUE(request.IsPending());
  uint16_t b = Frame().cameraFrame;
  ASSERT_EQ(request.Wait(), 0u);
  EXPECT_EQ(StampedFrame(snap.data), a);
  EXPECT_EQ(StampedFrame(snap.data + kFrame), b);
  EXPECT_EQ(snap.data[2 * kFrame], 0xAB);
  EXPECT_EQ(snap.data[snap.size - 1], 0xAB);
  // The snap started the grab, which goes on.
  EXPECT_TRUE(Lock().ok);
}

TEST_F(DmaGrabTest, SnapTimesOutWithoutFrames) {
  Reply get = client_->Call(TVEXCTL_DMA_GET_SNAP_TIMEOUT, Header(0, client_->handle()), 8);
  ASSERT_TRUE(get.ok);
  uint32_t timeout = 0;
  memcpy(&timeout, get.data.data() + 4, 4);
  EXPECT_EQ(timeout, 500u);
  ASSERT_TRUE(SetSnapTimeout(20).ok);
  Post(3);
  Pages snap(kFrame);
  Pending request(*client_, TVEXCTL_DMA_SNAP_IMAGE_0, {}, snap.data, DWORD(snap.size));
  // The time-out status is of the success class: the caller tells it by the status
  // and the empty transfer.
  request.Wait();
  EXPECT_EQ(request.status(), ULONG_PTR(0x102));
  EXPECT_EQ(request.bytes(), 0u);
  EXPECT_EQ(snap.data[0], 0xAB);
}

// A stop before the snap's frame came: the snap fails (nothing copied), as a
// cancelled one does, and is not mistaken for a frame.
TEST_F(DmaGrabTest, StopEndsAWaitingSnapWithAFailure) {
  ASSERT_TRUE(SetSnapTimeout(kPatientSnapMs).ok);
  Post(3);
  Pages snap(kFrame);
  Pending request(*client_, TVEXCTL_DMA_SNAP_IMAGE_0, {}, snap.data, DWORD(snap.size));
  Sync();
  ASSERT_TRUE(request.IsPending());
  ASSERT_TRUE(Stop().ok);
  EXPECT_EQ(request.Wait(), DWORD(ERROR_OPERATION_ABORTED));
  EXPECT_EQ(request.bytes(), 0u);
  EXPECT_EQ(snap.data[0], 0xAB);
}

// With the sequence word the driver makes it odd for the copy of each frame's
// record and even again after it: two bumps a frame, the record whole between.
TEST_F(DmaGrabTest, LastRecordsSequenceWordBracketsEachCopy) {
  Post(3, sizeof(_TVExLastBufferData));
  ASSERT_TRUE(Start(0).ok);
  const auto* last = reinterpret_cast<const _TVExLastBufferData*>(last_);
  EXPECT_EQ(last->sequence, 0u);
  for (uint32_t frame = 1; frame <= 4; ++frame) {
    Frame();
    EXPECT_EQ(last->sequence, 2 * frame);
    EXPECT_EQ(last->data.fnum, records_[last->data.number].fnum);
    EXPECT_EQ(last->data.ts, records_[last->data.number].ts);
  }
}

// A snapshot leaves the channel grabbing: a last record posted then (by the grab
// that follows) is taken and filled from the next frame on.
TEST_F(DmaGrabTest, LastRecordIsTakenWhileTheChannelGrabs) {
  Post(3);
  pending_.back()->Cancel();  // the record posted with the buffers
  ASSERT_EQ(pending_.back()->Wait(), DWORD(ERROR_OPERATION_ABORTED));
  ASSERT_TRUE(Start(0).ok);
  Frame();
  Pages later(sizeof(_TVExLastBufferData));
  memset(later.data, 0, later.size);
  auto* record = reinterpret_cast<const _TVExLastBufferData*>(later.data);
  Pending posted(*client_, TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0, {}, later.data,
                 DWORD(sizeof(_TVExLastBufferData)));
  Sync();
  ASSERT_TRUE(posted.IsPending()) << posted.Wait();
  EXPECT_EQ(record->data.fnum, 0u);
  Frame();
  EXPECT_EQ(record->sequence, 2u);
  EXPECT_EQ(record->data.fnum, records_[record->data.number].fnum);
  EXPECT_NE(record->data.fnum, 0u);
  ASSERT_TRUE(Stop().ok);
  EXPECT_EQ(posted.Wait(), 0u);
}

TEST_F(DmaGrabTest, CancelledSnapEndsOnlyTheSnap) {
  ASSERT_TRUE(SetSnapTimeout(kPatientSnapMs).ok);
  Post(3);
  Pages snap(kFrame);
  Pending request(*client_, TVEXCTL_DMA_SNAP_IMAGE_0, {}, snap.data, DWORD(snap.size));
  Sync();
  ASSERT_TRUE(request.IsPending());
  request.Cancel();
  EXPECT_EQ(request.Wait(), DWORD(ERROR_OPERATION_ABORTED));
  uint16_t sent = Frame().cameraFrame;
  Reply lock = Lock();
  ASSERT_TRUE(lock.ok);
  EXPECT_EQ(StampedFrame(Image(lock.As<_TVExDmaLockBuffer_Out>().data.number)), sent);
  EXPECT_EQ(snap.data[0], 0xAB);
}

TEST_F(DmaGrabTest, StartWithoutCameraWaitsForThePlug) {
  Post(3);
  card().Plug(0, false);
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return (card().ReadRegister64(0, cs::REG_IRQ_STATUS) & 1) == 0; }));
  Reply r = Start(1);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.Result(), 0u);
  EXPECT_EQ(card().RunFrame(0).outcome, cs::FrameOutcome::kNoCamera);
  card().Plug(0, true);
  ASSERT_TRUE(tv::test::WaitFor([&] {
    uint64_t s = card().ReadRegister64(0, cs::REG_PTRQ_STATUS);
    return (card().ReadRegister64(0, cs::REG_CONTROL) & 1) && (s & 0xFF) != cs::kPtrqStateEmpty;
  }));
  uint16_t sent = Frame().cameraFrame;
  Reply lock = Lock();
  ASSERT_TRUE(lock.ok);
  EXPECT_EQ(StampedFrame(Image(lock.As<_TVExDmaLockBuffer_Out>().data.number)), sent);
}

// A camera pulled during a grab pauses the channel with its buffers kept; plugged
// back, the same grab goes on without a new start.
TEST_F(DmaGrabTest, UnplugDuringGrabPausesAndPlugResumes) {
  Post(3);
  ASSERT_EQ(Start(1).Result(), 0u);
  uint16_t before = Frame().cameraFrame;
  Reply first = Lock();
  ASSERT_TRUE(first.ok);
  uint32_t firstNumber = first.As<_TVExDmaLockBuffer_Out>().data.number;
  EXPECT_EQ(StampedFrame(Image(firstNumber)), before);
  ASSERT_EQ(Free(firstNumber).Result(), 0u);

  card().Plug(0, false);
  ASSERT_TRUE(
      tv::test::WaitFor([&] { return (card().ReadRegister64(0, cs::REG_CONTROL) & 1) == 0; }));
  EXPECT_EQ(card().RunFrame(0).outcome, cs::FrameOutcome::kNoCamera);
  // Paused, not stopped: every posted request is still held.
  for (size_t i = 0; i < pending_.size(); ++i) EXPECT_TRUE(pending_[i]->IsPending()) << i;

  card().Plug(0, true);
  ASSERT_TRUE(tv::test::WaitFor([&] {
    uint64_t s = card().ReadRegister64(0, cs::REG_PTRQ_STATUS);
    return (card().ReadRegister64(0, cs::REG_CONTROL) & 1) && (s & 0xFF) != cs::kPtrqStateEmpty;
  }));
  for (int i = 0; i < 2; ++i) {
    uint16_t sent = Frame().cameraFrame;
    Reply lock = Lock();
    ASSERT_TRUE(lock.ok);
    uint32_t number = lock.As<_TVExDmaLockBuffer_Out>().data.number;
    EXPECT_EQ(StampedFrame(Image(number)), sent);
    EXPECT_EQ(Free(number).Result(), 0u);
  }
}

TEST_F(DmaGrabTest, StartNeedsThreeBuffersAndTheirRecords) {
  Reply none = Start(1);
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.Result(), uint32_t(NuvGrbErr_InvalidDmaState));
  Post(2);
  Reply two = Start(1);
  EXPECT_FALSE(two.ok);
  EXPECT_EQ(two.Result(), uint32_t(NuvGrbErr_InvalidDmaState));
}

struct PostRow {
  const char* name;
  size_t offset, bytes;
  uint32_t result;
};

class DmaPostRefusalTest : public DmaGrabTest, public ::testing::WithParamInterface<PostRow> {};

TEST_P(DmaPostRefusalTest, ImageBufferRefused) {
  const PostRow& row = GetParam();
  Pages memory(row.bytes, row.offset);
  Pending post(*client_, TVEXCTL_DMA_SET_IMAGE_BUFFER_0, {}, memory.data, DWORD(row.bytes));
  EXPECT_NE(post.Wait(), 0u);
  EXPECT_EQ(client_->Call(TVEXCTL_GET_LAST_ERROR, {}, 28).As<_TVExLastError_Out>().DMA[0],
            row.result);
}

INSTANTIATE_TEST_SUITE_P(
    Buffers, DmaPostRefusalTest,
    ::testing::Values(PostRow{"NotPageAligned", 16, kFrame, NuvGrbErr_InvalidBufferData},
                      PostRow{"SmallerThanAFrame", 0, kFrame - 1, NuvGrbErr_BufferTooSmall}),
    [](const auto& info) { return std::string(info.param.name); });

// Record arrays that do not fit the posted buffers are the client's fault: each
// answer names it, none is an internal error of the driver.
struct RecordRow {
  const char* name;
  uint32_t images;   // one-frame image buffers posted first
  uint32_t records;  // records in the array sent
  bool secondArray;  // a fitting array is kept already
  bool last;         // the last-frame record rather than the array
  DWORD error;       // what the client is told
};

class DmaRecordRefusalTest : public DmaGrabTest, public ::testing::WithParamInterface<RecordRow> {};

TEST_P(DmaRecordRefusalTest, AnswersTheClientsFault) {
  const RecordRow& row = GetParam();
  // Kept by the fixture: the requests left pending hold them until the stop.
  images_ = std::make_unique<Pages>(size_t(std::max(row.images, 1u)) * kFrame);
  recordMemory_ = std::make_unique<Pages>(64 * sizeof(_TVExBufferData));
  for (uint32_t i = 0; i < row.images; ++i) {
    pending_.push_back(std::make_unique<Pending>(*client_, TVEXCTL_DMA_SET_IMAGE_BUFFER_0,
                                                 std::vector<uint8_t>{},
                                                 images_->data + size_t(i) * kFrame, kFrame));
    ASSERT_TRUE(pending_.back()->IsPending());
  }
  const DWORD code = row.last ? TVEXCTL_DMA_SET_LAST_BUFFER_DATA_0 : TVEXCTL_DMA_SET_BUFFER_DATA_0;
  const DWORD fits = row.last ? 1 : row.images;
  uint8_t* records = recordMemory_->data;
  if (row.secondArray) {
    pending_.push_back(std::make_unique<Pending>(*client_, code, std::vector<uint8_t>{}, records,
                                                 DWORD(fits * sizeof(_TVExBufferData))));
    ASSERT_TRUE(pending_.back()->IsPending());
  }
  Pending sent(*client_, code, {}, records + 32 * sizeof(_TVExBufferData),
               DWORD(row.records * sizeof(_TVExBufferData) + (row.records == 0 ? 8 : 0)));
  EXPECT_EQ(sent.Wait(), row.error);
  EXPECT_EQ(client_->Call(TVEXCTL_GET_LAST_ERROR, {}, 28).As<_TVExLastError_Out>().DMA[0],
            uint32_t(NuvGrbErr_InvalidBufferData));
}

INSTANTIATE_TEST_SUITE_P(
    Records, DmaRecordRefusalTest,
    ::testing::Values(RecordRow{"FewerThanTheBuffers", 3, 2, false, false, ERROR_INVALID_PARAMETER},
                      RecordRow{"MoreThanTheBuffers", 3, 4, false, false, ERROR_INVALID_PARAMETER},
                      RecordRow{"LessThanOneRecord", 3, 0, false, false, ERROR_INVALID_PARAMETER},
                      RecordRow{"BeforeAnyImageBuffer", 0, 1, false, false, ERROR_BAD_COMMAND},
                      RecordRow{"SecondArray", 3, 3, true, false, ERROR_BAD_COMMAND},
                      RecordRow{"LastRecordOfTwo", 3, 2, false, true, ERROR_INVALID_PARAMETER},
                      RecordRow{"SecondLastRecord", 3, 1, true, true, ERROR_BAD_COMMAND}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DmaGrabTest, BufferRequestsNeedTheChannelsDmaBit) {
  Client other;
  other.GetHandle();
  Pages memory(kFrame);
  Pending post(other, TVEXCTL_DMA_SET_IMAGE_BUFFER_0, {}, memory.data, kFrame);
  EXPECT_EQ(post.Wait(), DWORD(ERROR_ACCESS_DENIED));
  Pending snap(other, TVEXCTL_DMA_SNAP_IMAGE_0, {}, memory.data, kFrame);
  EXPECT_EQ(snap.Wait(), DWORD(ERROR_ACCESS_DENIED));
  Reply lock = other.Call(TVEXCTL_DMA_LOCK_BUFFER, Header(0, other.handle()), 40);
  EXPECT_EQ(lock.error, DWORD(ERROR_ACCESS_DENIED));
  // The owner's handle number sent from another file object is refused too.
  Reply forged = other.Call(TVEXCTL_DMA_LOCK_BUFFER, Header(0, client_->handle()), 40);
  EXPECT_EQ(forged.error, DWORD(ERROR_ACCESS_DENIED));
}

// An ISR held up past two frame ends sees both done bits at once, queue 1's (the
// older frame) first, and the DPC then serves queue 0 first: each buffer still
// carries the number of its own frame, and the locks hand them out oldest first.
TEST_F(DmaGrabTest, LateInterruptKeepsEachFramesNumberAndPlace) {
  Post(4);
  ASSERT_TRUE(Start(1).ok);
  std::vector<cs::FrameResult> sent{Frame()};
  gate().Hold();
  sent.push_back(card().RunFrame(0));
  sent.push_back(card().RunFrame(0));
  gate().Release();
  ASSERT_TRUE(Settled());
  for (const cs::FrameResult& frame : sent) {
    ASSERT_EQ(frame.outcome, cs::FrameOutcome::kWritten);
    Reply r = Lock();
    ASSERT_TRUE(r.ok);
    _TVExBufferData got = r.As<_TVExDmaLockBuffer_Out>().data;
    EXPECT_EQ(got.fnum, frame.dmaFrame);
    EXPECT_EQ(StampedFrame(Image(got.number)), frame.cameraFrame);
  }
}

// The same with a lock waiting: it is answered with the older frame (queue 1's),
// although the DPC serves queue 0 first.
TEST_F(DmaGrabTest, PendingLockGetsTheOlderOfTwoFramesOneInterruptSaw) {
  Post(4);
  ASSERT_TRUE(Start(1).ok);
  Frame();  // into queue 0: queue 1 takes the next frame
  Reply first = Lock();
  ASSERT_TRUE(first.ok);
  ASSERT_TRUE(Free(first.As<_TVExDmaLockBuffer_Out>().data.number).ok);
  _TVExDmaLockBuffer_Out out{};
  Pending lock(*client_, TVEXCTL_DMA_LOCK_BUFFER, Header(0, client_->handle()), &out, sizeof out);
  Sync();
  ASSERT_TRUE(lock.IsPending());
  gate().Hold();
  const cs::FrameResult older = card().RunFrame(0);
  const cs::FrameResult newer = card().RunFrame(0);
  gate().Release();
  ASSERT_EQ(lock.Wait(), 0u);
  EXPECT_EQ(out.data.fnum, older.dmaFrame);
  EXPECT_EQ(StampedFrame(Image(out.data.number)), older.cameraFrame);
  ASSERT_TRUE(Settled());
  Reply next = Lock();
  ASSERT_TRUE(next.ok);
  EXPECT_EQ(StampedFrame(Image(next.As<_TVExDmaLockBuffer_Out>().data.number)), newer.cameraFrame);
}

// A frame that ended just before a stop, with its interrupt not yet served, belongs
// to no buffer of the next grab.
TEST_F(DmaGrabTest, DoneBitLeftFromTheLastGrabMarksNothingInTheNext) {
  Post(3);
  ASSERT_TRUE(Start(1).ok);
  gate().Hold();
  ASSERT_EQ(card().RunFrame(0).outcome, cs::FrameOutcome::kWritten);
  ASSERT_TRUE(Stop().ok);
  pending_.clear();
  Post(3);
  ASSERT_TRUE(Start(1).ok);
  gate().Release();
  const cs::FrameResult sent = Frame();
  Reply r = Lock();
  ASSERT_TRUE(r.ok);
  _TVExBufferData got = r.As<_TVExDmaLockBuffer_Out>().data;
  EXPECT_EQ(got.fnum, sent.dmaFrame);
  EXPECT_EQ(StampedFrame(Image(got.number)), sent.cameraFrame);
}

// Many frames with start/stop cycles: every page the card writes is one the
// driver mapped (the fixture checks the IOMMU after each test).
// An ISR held up while the camera goes on: both queues take a frame, every later
// one finds its queue empty and the card drops it. Twice 40,000 drops pass the
// card's 16-bit counter; read at each frame end, none is lost. The frames still
// completed when the grab stops are the driver's to count.
TEST_F(DmaGrabTest, DropCountsOfAGrabGoPastTheCardsCounter) {
  constexpr int kDrops = 40000;
  Post(4);
  ASSERT_TRUE(Start(1).ok);
  for (int round = 0; round < 2; ++round) {
    gate().Hold();
    for (int i = 0; i < kDrops + 2; ++i)
      ASSERT_EQ(card().RunFrame(0).outcome,
                i < 2 ? cs::FrameOutcome::kWritten : cs::FrameOutcome::kDropped)
          << round << " " << i;
    gate().Release();
    ASSERT_TRUE(Settled());
  }
  EXPECT_EQ(card().Counters(0).drops, 2u * kDrops);
  auto counts = [&] {
    return client_->Call(TVEXCTL_GET_DROP_COUNTS, Header(0, client_->handle()), 20)
        .As<_TVExDropCounts_Out>();
  };
  _TVExDropCounts_Out running = counts();
  EXPECT_EQ(uint64_t(running.CardDrops), 2u * kDrops);
  EXPECT_EQ(uint64_t(running.DriverDrops), 0u);
  ASSERT_TRUE(Stop().ok);
  const _TVExDropCounts_Out stopped = counts();
  EXPECT_EQ(uint64_t(stopped.CardDrops), 2u * kDrops);
  EXPECT_EQ(uint64_t(stopped.DriverDrops), 4u) << "the four completed frames nobody locked";

  // A new grab counts from nothing.
  for (auto& p : pending_) ASSERT_EQ(p->Wait(), 0u);
  pending_.clear();
  Post(4);
  ASSERT_TRUE(Start(0).ok);
  Frame();
  running = counts();
  EXPECT_EQ(uint64_t(running.CardDrops), 0u);
  EXPECT_EQ(uint64_t(running.DriverDrops), 0u);
}

TEST_F(DmaGrabTest, SoakOfTenThousandFrames) {
  for (int cycle = 0; cycle < 20; ++cycle) {
    int locked = 0;
    Post(4);
    ASSERT_TRUE(Start(cycle % 2).ok);
    _TVExDmaLockBuffer_Out out{};
    auto lock = std::make_unique<Pending>(*client_, TVEXCTL_DMA_LOCK_BUFFER,
                                          Header(0, client_->handle()), &out, sizeof out);
    for (int i = 0; i < 500; ++i) {
      ASSERT_EQ(card().RunFrame(0).outcome, cs::FrameOutcome::kWritten) << cycle << " " << i;
      ASSERT_TRUE(Settled());
      if (i % 7 == 0 && lock->Done()) {
        if (lock->Wait() == 0) {
          EXPECT_TRUE(Free(out.data.number).ok);
          ++locked;
        }
        lock = std::make_unique<Pending>(*client_, TVEXCTL_DMA_LOCK_BUFFER,
                                         Header(0, client_->handle()), &out, sizeof out);
      }
    }
    ASSERT_TRUE(Stop().ok);
    // The answer of the last lock may reach this thread only now on a loaded machine.
    if (lock->Wait() == 0) ++locked;
    lock.reset();
    for (auto& p : pending_) ASSERT_EQ(p->Wait(), 0u);
    pending_.clear();
    ASSERT_EQ(host_.IommuFaults(), 0u) << cycle;
    EXPECT_GT(locked, 0) << "frames reached the client in cycle " << cycle;
  }
}

}  // namespace
}  // namespace tvex_test
