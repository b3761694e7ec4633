// The two working buffers of the older grab: lending, returning, the conversions
// of the newest one, and drawing DIBs into a device context.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "frames.h"
#include "tv_test.h"

namespace {

using unpacktest::DibBytes;
using unpacktest::FileBytes;

// Holds mutexes on a thread of its own until released, as a snapshot or another
// application thread would.
class OtherThread {
 public:
  // Returns only once the new thread holds every mutex: taken is fulfilled after the last wait,
  // and the constructor blocks on its future. Whatever the test does next therefore meets the
  // mutexes already held. An empty list gives a thread that holds nothing.
  explicit OtherThread(std::vector<HANDLE> mutexes) {
    std::promise<void> taken;
    auto ready = taken.get_future();
    thread_ = std::thread([this, mutexes, &taken] {
      // The wait has no limit, so the constructing thread must not own one of these mutexes, or
      // both threads would wait for each other for good.
      for (HANDLE m : mutexes) WaitForSingleObject(m, INFINITE);
      taken.set_value();
      release_.get_future().wait();
      // A Win32 mutex can be released only by the thread that owns it, which is why this thread
      // stays alive until release_ is set.
      for (HANDLE m : mutexes) ReleaseMutex(m);
    });
    ready.wait();
  }
  // Sets the promise before joining; in the other order the join would never end, as the thread
  // would still be waiting for it.
  ~OtherThread() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

// Whether a thread other than the caller could take the mutex now.
bool FreeForOthers(HANDLE mutex) {
  bool free = false;
  std::thread([&] {
    free = WaitForSingleObject(mutex, 0) == WAIT_OBJECT_0;
    if (free) ReleaseMutex(mutex);
  }).join();
  return free;
}

// A PCI Express handle as the older preparation leaves it: a 4 x 2 grey 8-bit
// description and two working buffers holding different frames.
class WorkingBuffers : public testing::Test {
 protected:
  void SetUp() override {
    info_ = unpacktest::Frame(4, 2, 8);
    gis_.dwDeviceType = NUVGRB_DEVICE_TVEX;
    // The handle points at the fixture's own description, so a test that changes info_ changes
    // what the exports see through the handle.
    gis_.pPixelInfoOld = &info_;
    gis_.mutexBuf1.Attach(CreateMutexW(nullptr, FALSE, nullptr));
    gis_.mutexBuf2.Attach(CreateMutexW(nullptr, FALSE, nullptr));
    // 4 x 2 pixels at one byte each, the exact size of either frame array.
    gis_.dwBufSize = 8;
    gis_.dwNewestBuf = 1;
    gis_.pBuf1 = frame1_;
    gis_.pBuf2 = frame2_;
  }
  HANDLE MutexOf(int buffer) const {
    return buffer == 1 ? gis_.mutexBuf1.Get() : gis_.mutexBuf2.Get();
  }

  NUVGRB_RawPixelInfo info_;
  NUVGRB_GIS gis_;
  uint8_t frame1_[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  uint8_t frame2_[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

struct LockRow {
  const char* name;
  uint32_t newest;
  bool buffers;  // both allocated
  int held;      // held by another thread: 0 none, 1, 2, 3 both
  NUVGRB_STATUS status;
  int lent;  // 1 or 2 when lent
};

class LockBufferChoice : public WorkingBuffers, public testing::WithParamInterface<LockRow> {};

// Locks once per row and checks the choice: the newest buffer is preferred, the other one is lent
// when the newest is held elsewhere, and with both held the call answers busy instead of waiting.
TEST_P(LockBufferChoice, LendsWithoutWaiting) {
  const LockRow& row = GetParam();
  gis_.dwNewestBuf = row.newest;
  if (!row.buffers) gis_.pBuf1 = gis_.pBuf2 = nullptr;
  std::vector<HANDLE> held;
  if (row.held & 1) held.push_back(gis_.mutexBuf1.Get());
  if (row.held & 2) held.push_back(gis_.mutexBuf2.Get());
  OtherThread other(held);
  void* buffer = nullptr;
  uint32_t size = 0;
  // A leftover value, so the check of the last error shows that the call sets it itself, on
  // success too.
  NUVGRB_SetCardLastError(99);
  EXPECT_EQ(NUVGRB_LockBuffer(&gis_, &buffer, &size), row.status);
  EXPECT_EQ(NUVGRB_CardLastError(), row.status);
  if (row.lent == 0) {
    EXPECT_EQ(buffer, nullptr);
    // A mutex held by the other thread would fail the probe whatever the call did, so these probes
    // run only when nobody else holds one.
    if (row.held == 0) {
      EXPECT_TRUE(FreeForOthers(gis_.mutexBuf1.Get()));
      EXPECT_TRUE(FreeForOthers(gis_.mutexBuf2.Get()));
    }
    return;
  }
  EXPECT_EQ(buffer, row.lent == 1 ? gis_.pBuf1 : gis_.pBuf2);
  EXPECT_EQ(size, 8u);
  // Only the lent buffer stays locked.
  EXPECT_FALSE(FreeForOthers(MutexOf(row.lent)));
  // 3 - lent is the number of the other buffer and also its bit in held. With held 1 and lent 2 it
  // is 1, and the probe is skipped because the other thread owns that mutex. With held 0 and lent
  // 1 it is 2, and buffer 2 must be free.
  if ((row.held & (3 - row.lent)) == 0) {
    EXPECT_TRUE(FreeForOthers(MutexOf(3 - row.lent)));
  }
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, buffer), 0u);
  EXPECT_TRUE(FreeForOthers(MutexOf(row.lent)));
}

// In the last row mutex 1 can be taken but its buffer is null, while mutex 2 is held elsewhere. A
// free mutex alone is not enough to lend a buffer, so the answer is busy.
INSTANTIATE_TEST_SUITE_P(
    Rows, LockBufferChoice,
    testing::Values(LockRow{"FreshHandle", 0, false, 0, NUVGRB_ERR_NOT_GRABBING, 0},
                    LockRow{"NoFrameYet", 0, true, 0, NUVGRB_ERR_NOT_GRABBING, 0},
                    LockRow{"BothFreeNewest1", 1, true, 0, NUVGRB_OK, 1},
                    LockRow{"BothFreeNewest2", 2, true, 0, NUVGRB_OK, 2},
                    LockRow{"NewestHeldElsewhere", 1, true, 1, NUVGRB_OK, 2},
                    LockRow{"OlderHeldElsewhere", 1, true, 2, NUVGRB_OK, 1},
                    LockRow{"Buffer2HeldNewest2", 2, true, 2, NUVGRB_OK, 1},
                    LockRow{"BothHeldElsewhere", 1, true, 3, NUVGRB_ERR_BUSY, 0},
                    LockRow{"FreeOneNotAllocated", 1, false, 2, NUVGRB_ERR_BUSY, 0}),
    [](const auto& i) { return std::string(i.param.name); });

// The mutex counts the locks of its owner: after two locks the buffer is still held at the first
// unlock and free at the second, and a third unlock finds nothing to release.
TEST_F(WorkingBuffers, EachLockNeedsOneUnlockOnItsThread) {
  void* a = nullptr;
  void* b = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(NUVGRB_LockBuffer(&gis_, &a, &size), 0u);
  ASSERT_EQ(NUVGRB_LockBuffer(&gis_, &b, &size), 0u);  // the same thread again
  EXPECT_EQ(a, b);
  // Another thread cannot give it back: refused, and the buffer stays locked.
  NUVGRB_STATUS elsewhere = 0;
  std::thread([&] { elsewhere = NUVGRB_UnlockBuffer(&gis_, a); }).join();
  EXPECT_EQ(elsewhere, NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_FALSE(FreeForOthers(gis_.mutexBuf1.Get()));
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, a), 0u);
  EXPECT_FALSE(FreeForOthers(gis_.mutexBuf1.Get()));  // one lock left
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, a), 0u);
  EXPECT_TRUE(FreeForOthers(gis_.mutexBuf1.Get()));
  // One unlock more than the locks.
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, a), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
}

TEST_F(WorkingBuffers, ArgumentsAndUnknownBuffer) {
  void* buffer = nullptr;
  uint32_t size = 0;
  EXPECT_EQ(NUVGRB_LockBuffer(nullptr, &buffer, &size), 5u);
  EXPECT_EQ(NUVGRB_LockBuffer(&gis_, nullptr, &size), 5u);
  EXPECT_EQ(NUVGRB_LockBuffer(&gis_, &buffer, nullptr), 5u);
  EXPECT_EQ(NUVGRB_UnlockBuffer(nullptr, frame1_), 5u);
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, nullptr), 5u);
  ASSERT_EQ(NUVGRB_LockBuffer(&gis_, &buffer, &size), 0u);
  // Only its address counts: it matches neither working buffer, so the unlock is refused and the
  // real lock lasts until the final unlock.
  uint8_t foreign[8];
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, foreign), 5u);  // "pBuffer is unknown"
  EXPECT_FALSE(FreeForOthers(gis_.mutexBuf1.Get()));   // released nothing
  EXPECT_EQ(NUVGRB_UnlockBuffer(&gis_, buffer), 0u);
}

// The conversions of the newest working buffer, each compared with the same
// conversion of the frame done directly.
struct ConversionRow {
  const char* name;
  // Runs the export on the handle; fills out with what it produced.
  std::function<NUVGRB_STATUS(NUVGRB_GIS*, std::vector<uint8_t>* out)> run;
  // Computes the expected bytes from the description and the frame without the handle, so the
  // expectation does not depend on the locking or the choice of buffer.
  std::function<std::vector<uint8_t>(const NUVGRB_RawPixelInfo&, const uint8_t* frame)> direct;
};

// Goes through a file so that a record can be compared, byte for byte, with the finished TIFF that
// DirectTiff writes. The record is not released here; that stays with the caller.
std::vector<uint8_t> SavedTiff(NUVGRB_TIFFData* record) {
  const std::string path = tv::test::PrivateFile("working_buffer.tif");
  EXPECT_EQ(NUVGRB_SaveTIFFToFile(record, path.c_str()), 0u);
  return FileBytes(path);
}

// Makes a run function from either TIFF export, as both share one signature. The record is saved
// before it is released, and released only after a success; on a failure out stays as it was.
std::function<NUVGRB_STATUS(NUVGRB_GIS*, std::vector<uint8_t>*)> ViaTiffData(
    NUVGRB_STATUS (*get)(hNUVGRB, NUVGRB_TIFFData**)) {
  return [get](NUVGRB_GIS* h, std::vector<uint8_t>* out) {
    NUVGRB_TIFFData* record = nullptr;
    const NUVGRB_STATUS st = get(h, &record);
    if (st == 0) {
      *out = SavedTiff(record);
      NUVGRB_ReleaseTiff(h, &record);
    }
    return st;
  };
}

// Uses a file name of its own, apart from SavedTiff's. The table passes flags 3 for
// NUVGRB_GetTiffData and 1 for NUVGRB_GetTiffData_LSB, so the two expectations differ in the bit
// of value 2.
std::vector<uint8_t> DirectTiff(const NUVGRB_RawPixelInfo& info, const uint8_t* frame,
                                uint8_t flags) {
  const std::string path = tv::test::PrivateFile("direct.tif");
  EXPECT_EQ(NUVGRB_SaveRawToTIFFFileA(&info, frame, path.c_str(), flags), 0u);
  return FileBytes(path);
}

std::vector<uint8_t> DirectUnpack(const NUVGRB_RawPixelInfo& info, const uint8_t* frame,
                                  uint8_t flags) {
  return unpacktest::Unpack(info, frame, flags);
}

// Each entry pairs an export with the direct call that must give the same bytes. For the two
// unpacking exports the difference lies in the lowest flag bit: 5 for NUVGRB_GetUnpackedBuffer, 4
// for lv_NUVGRB_GetDIBits.
const ConversionRow kConversions[] = {
    {"GetDIB",
     [](NUVGRB_GIS* h, std::vector<uint8_t>* out) {
       NUVGRB_HDIB dib = nullptr;
       const NUVGRB_STATUS st = NUVGRB_GetDIB(h, &dib);
       if (st == 0) {
         *out = DibBytes(dib);
         NUVGRB_ReleaseDIB(h, &dib);
       }
       return st;
     },
     [](const NUVGRB_RawPixelInfo& info, const uint8_t* frame) {
       NUVGRB_HDIB dib = nullptr;
       EXPECT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, frame, &dib), 0u);
       std::vector<uint8_t> bytes = DibBytes(dib);
       // The bytes are taken out first, as the DIB must not be read once released.
       NUVGRB_ReleaseDIB(nullptr, &dib);
       return bytes;
     }},
    {"GetUnpackedBuffer",
     [](NUVGRB_GIS* h, std::vector<uint8_t>* out) {
       // Room for 4 x 2 pixels of one byte. The fill makes bytes the export leaves unwritten show
       // up in the comparison, as no frame value is 0xCD.
       out->assign(8, 0xCD);
       return NUVGRB_GetUnpackedBuffer(h, out->data());
     },
     [](const NUVGRB_RawPixelInfo& info, const uint8_t* frame) {
       return DirectUnpack(info, frame, 5);
     }},
    {"GetDIBits",
     [](NUVGRB_GIS* h, std::vector<uint8_t>* out) {
       out->assign(8, 0xCD);
       return lv_NUVGRB_GetDIBits(h, out->data());
     },
     [](const NUVGRB_RawPixelInfo& info, const uint8_t* frame) {
       return DirectUnpack(info, frame, 4);
     }},
    {"GetTiffData", ViaTiffData(&NUVGRB_GetTiffData),
     [](const NUVGRB_RawPixelInfo& info, const uint8_t* frame) {
       return DirectTiff(info, frame, 3);
     }},
    {"GetTiffDataLSB", ViaTiffData(&NUVGRB_GetTiffData_LSB),
     [](const NUVGRB_RawPixelInfo& info, const uint8_t* frame) {
       return DirectTiff(info, frame, 1);
     }},
};

class NewestBufferConversion : public WorkingBuffers,
                               public testing::WithParamInterface<ConversionRow> {};

// The two frames differ at every position, so converting the wrong buffer fails the comparison.
// The exports lock and unlock by themselves, hence both mutexes must be free after each round.
TEST_P(NewestBufferConversion, ConvertsTheNewestAndUnlocks) {
  for (uint32_t newest : {1u, 2u}) {
    gis_.dwNewestBuf = newest;
    std::vector<uint8_t> out;
    NUVGRB_SetCardLastError(99);
    ASSERT_EQ(GetParam().run(&gis_, &out), 0u);
    EXPECT_EQ(NUVGRB_CardLastError(), 0u);
    EXPECT_EQ(out, GetParam().direct(info_, newest == 1 ? frame1_ : frame2_)) << newest;
    EXPECT_TRUE(FreeForOthers(gis_.mutexBuf1.Get()));
    EXPECT_TRUE(FreeForOthers(gis_.mutexBuf2.Get()));
  }
}

// Spoils one condition at a time on the same handle and puts it back where a later call depends on
// it, so that each status has a single cause.
TEST_P(NewestBufferConversion, RefusalsLockNothing) {
  std::vector<uint8_t> out;
  {
    // The enclosing block ends this hold before the next call, which must find the buffers free to
    // get past the busy answer.
    OtherThread other({gis_.mutexBuf1.Get(), gis_.mutexBuf2.Get()});
    EXPECT_EQ(GetParam().run(&gis_, &out), NUVGRB_ERR_BUSY);
  }
  // A description of a larger frame than the buffers hold.
  info_.cameraData.Height = 3;
  // 4 x 3 pixels need 12 bytes while dwBufSize is 8, so the conversion must be refused rather than
  // read past the buffer.
  EXPECT_EQ(GetParam().run(&gis_, &out), NUVGRB_ERR_INVALID_PARAMETER);
  info_.cameraData.Height = 2;
  EXPECT_TRUE(FreeForOthers(gis_.mutexBuf1.Get()));
  gis_.pPixelInfoOld = kPixelInfoEx;
  EXPECT_EQ(GetParam().run(&gis_, &out), NUVGRB_ERR_NOT_SUPPORTED);
  EXPECT_EQ(NUVGRB_CardLastError(), NUVGRB_ERR_NOT_SUPPORTED);
  gis_.pPixelInfoOld = &info_;
  gis_.pBuf1 = gis_.pBuf2 = nullptr;
  gis_.dwNewestBuf = 0;
  EXPECT_EQ(GetParam().run(&gis_, &out), NUVGRB_ERR_NOT_GRABBING);
  EXPECT_EQ(GetParam().run(nullptr, &out), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(FreeForOthers(gis_.mutexBuf1.Get()));
  EXPECT_TRUE(FreeForOthers(gis_.mutexBuf2.Get()));
}

INSTANTIATE_TEST_SUITE_P(Exports, NewestBufferConversion, testing::ValuesIn(kConversions),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(WorkingBuffers, NullOutputs) {
  EXPECT_EQ(NUVGRB_GetDIB(&gis_, nullptr), 5u);
  EXPECT_EQ(NUVGRB_GetUnpackedBuffer(&gis_, nullptr), 5u);
  EXPECT_EQ(lv_NUVGRB_GetDIBits(&gis_, nullptr), 5u);
  EXPECT_EQ(NUVGRB_GetTiffData(&gis_, nullptr), 5u);
  EXPECT_EQ(NUVGRB_GetTiffData_LSB(&gis_, nullptr), 5u);
  // Buffer 1 is the newest here, the one these calls would have converted.
  EXPECT_TRUE(FreeForOthers(gis_.mutexBuf1.Get()));
}

// ---- drawing ----

// A memory device context with a 32-bit top-down DIB section of w x h selected.
class DrawTarget {
 public:
  DrawTarget(int w, int h) : dc_(CreateCompatibleDC(nullptr)) {
    BITMAPINFO bmi{};
    bmi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    // The drawing test relies on a new section being all zero: pixels outside the drawing must
    // read as 0.
    bitmap_ = CreateDIBSection(dc_, &bmi, DIB_RGB_COLORS, &bits, nullptr, 0);
    stock_ = SelectObject(dc_, reinterpret_cast<HGDIOBJ>(bitmap_));
  }
  ~DrawTarget() {
    // A bitmap should not be deleted while it is selected into a device context, so the former one
    // goes back in first.
    SelectObject(dc_, stock_);
    DeleteObject(reinterpret_cast<HGDIOBJ>(bitmap_));
    DeleteDC(dc_);
  }
  HDC dc() const { return dc_; }
  // Red alone is enough, because the three channels of a grey pixel are equal.
  uint8_t Grey(int x, int y) const { return GetRValue(GetPixel(dc_, x, y)); }

 private:
  HDC dc_;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ stock_ = nullptr;
};

struct DrawRow {
  const char* name;
  uint16_t width, height;
  int scale;  // destination pixels per source pixel
  int mode;   // the device context's stretch mode afterwards
};

class DrawDIB : public testing::TestWithParam<DrawRow> {};

// Draws at (1, 2) and compares each target pixel with the source pixel it comes from. In the
// Doubled row, target pixel (6, 5) is x 5, y 3 of the drawing and must equal frame[(3 / 2) * 4 + 5
// / 2], which is frame[6] or 70.
TEST_P(DrawDIB, DrawsTheFrameUpright) {
  const DrawRow& row = GetParam();
  const NUVGRB_RawPixelInfo info = unpacktest::Frame(4, 2, 8);
  const uint8_t frame[8] = {10, 20, 30, 40, 50, 60, 70, 80};
  NUVGRB_HDIB dib = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, frame, &dib), 0u);
  DrawTarget target(12, 8);
  NUVGRB_SetCardLastError(99);
  EXPECT_EQ(NUVGRB_DrawDIB(target.dc(), dib, 1, 2, row.width, row.height), 0u);
  EXPECT_EQ(NUVGRB_CardLastError(), 0u);
  // The DIB stores the bottom row first; the drawing is upright.
  for (int y = 0; y < 2 * row.scale; ++y)
    for (int x = 0; x < 4 * row.scale; ++x)
      EXPECT_EQ(target.Grey(1 + x, 2 + y), frame[(y / row.scale) * 4 + x / row.scale])
          << x << "," << y;
  // One pixel left of the drawing and one above it must stay black, which shows that the offset is
  // kept.
  EXPECT_EQ(target.Grey(0, 2), 0);
  EXPECT_EQ(target.Grey(1, 1), 0);
  // BLACKONWHITE is the mode a new device context starts with, so a drawing at its own size leaves
  // the mode alone, while a stretched one leaves HALFTONE behind.
  EXPECT_EQ(GetStretchBltMode(target.dc()), row.mode);
  NUVGRB_ReleaseDIB(nullptr, &dib);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DrawDIB,
                         testing::Values(DrawRow{"OwnSize", 0, 0, 1, BLACKONWHITE},
                                         DrawRow{"OwnWidthHeightZero", 4, 0, 1, BLACKONWHITE},
                                         DrawRow{"OwnWidthAndHeight", 4, 2, 1, BLACKONWHITE},
                                         DrawRow{"Doubled", 8, 4, 2, HALFTONE}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST(DrawDIBFailures, Refusals) {
  const NUVGRB_RawPixelInfo info = unpacktest::Frame(4, 2, 8);
  const uint8_t frame[8] = {};
  NUVGRB_HDIB dib = nullptr;
  ASSERT_EQ(NUVGRB_ConvertPixels2DIBEx(&info, frame, &dib), 0u);
  DrawTarget target(4, 2);
  EXPECT_EQ(NUVGRB_DrawDIB(nullptr, dib, 0, 0, 0, 0), 5u);
  EXPECT_EQ(NUVGRB_DrawDIB(target.dc(), nullptr, 0, 0, 0, 0), 5u);
  // A device context that is gone: the drawing (1 : 1) or the stretch mode fails.
  HDC gone = CreateCompatibleDC(nullptr);
  DeleteDC(gone);
  EXPECT_EQ(NUVGRB_DrawDIB(gone, dib, 0, 0, 0, 0), 255u);
  EXPECT_EQ(NUVGRB_DrawDIB(gone, dib, 0, 0, 8, 4), 255u);
  EXPECT_EQ(NUVGRB_CardLastError(), 255u);
  // A header that claims more rows than the block holds.
  auto* h = static_cast<BITMAPINFOHEADER*>(GlobalLock(dib));
  // Rows of four 8-bit pixels take 4 bytes, so 100 rows would need 400 bytes where the block was
  // made for 2 rows.
  h->biHeight = 100;
  GlobalUnlock(dib);
  EXPECT_EQ(NUVGRB_DrawDIB(target.dc(), dib, 0, 0, 0, 0), 5u);
  NUVGRB_ReleaseDIB(nullptr, &dib);
  // A block that is not a DIB block at all.
  HGLOBAL tiny = GlobalAlloc(GMEM_MOVEABLE, 8);
  // 8 bytes are fewer than the 40 of a BITMAPINFOHEADER, so there is not even a whole header to
  // read.
  EXPECT_EQ(NUVGRB_DrawDIB(target.dc(), tiny, 0, 0, 0, 0), 5u);
  GlobalFree(tiny);
}

}  // namespace
