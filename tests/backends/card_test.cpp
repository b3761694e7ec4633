// The card object against the driver: opening and closing, the handle number and
// the pending open request, slot information and the transport.
#include <gmock/gmock.h>

#include <cstring>
#include <string>

#include "NUVGRB_common.h"
#include "backend_fixture.h"

namespace tvex_backend_test {
namespace {

using CardObjectTest = BackendTest;

TEST_F(CardObjectTest, EachObjectGetsItsOwnHandleNumberAndPorts) {
  EXPECT_NE(gis()->hDevice, INVALID_HANDLE_VALUE);
  // Neither marker value of the handle table may show up as the number of an open object.
  EXPECT_NE(gis()->dwHandle, TVEX_HANDLE_FREE);
  EXPECT_NE(gis()->dwHandle, TVEX_HANDLE_LOCKED);
  for (BYTE port = 0; port < 2; ++port) {
    EXPECT_EQ(gis()->channel[port].owner, gis());
    EXPECT_EQ(gis()->channel[port].port, port);
  }
  // The open-card request sent by the opening must still be pending while the object lives.
  EXPECT_FALSE(HasOverlappedIoCompleted(&gis()->openRequest.overlapped));
  // Opened while the first object is alive, so the driver has to give out two different numbers at
  // the same time.
  CardPtr second(OpenCardObject());
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->dwHandle, gis()->dwHandle);
}

TEST_F(CardObjectTest, DoneClosesTheCardAndAnswersZero) {
  // The probe handle the opening closed goes from the host in its own time.
  ASSERT_TRUE(tv::test::WaitFor([&] { return host().ConnectionCount() == 1; }));
  // release() gives up ownership, so the deleter does not close the same object a second time.
  EXPECT_EQ(TessaviewEx_Done(card_.release()), NUVGRB_OK);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_OK);
  EXPECT_TRUE(tv::test::WaitFor([&] { return host().ConnectionCount() == 0; }));
}

TEST_F(CardObjectTest, DoneWithoutObjectAnswersFive) {
  SdkLogCapture log;
  EXPECT_EQ(TessaviewEx_Done(nullptr), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(log.Has(u"ERROR: 5; hGrabber is NULL"));
}

TEST_F(CardObjectTest, PathThatOpensNothingGivesNoObjectAndThirteen) {
  SdkLogCapture log;
  std::vector<uint8_t> buffer(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) + 64 * sizeof(WCHAR));
  auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer.data());
  const std::u16string path = u"\\\\.\\no_such_card";
  // The + 1 copies the terminator too: 16 characters and the zero fit easily in the 64 WCHARs
  // added to the buffer.
  std::copy(path.c_str(), path.c_str() + path.size() + 1, detail->DevicePath);
  EXPECT_EQ(TessaviewEx_InitByHandle(INVALID_HANDLE_VALUE, detail), nullptr);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_ACCESS_DENIED);
  EXPECT_TRUE(log.Has(u"ERROR: 13; CreateFile(\\\\.\\no_such_card) failed."));
}

TEST_F(CardObjectTest, LongDevicePathIsCutTo259Characters) {
  std::u16string path = CardPaths().at(0);
  // Pads the real path to exactly 400 characters, well over the limit. The cut path names no card,
  // hence the invalid device handle, while szDevicePath still shows what was kept.
  path.append(400 - path.size(), u'x');
  TVEX_GIS card(path.c_str());
  EXPECT_EQ(card.hDevice, INVALID_HANDLE_VALUE);
  EXPECT_EQ(std::u16string(card.szDevicePath), path.substr(0, 259));
}

// ---- slot information ----

struct SlotRow {
  const char* name;
  // SIZE_MAX is replaced in the test body, because the needed size is not known until the driver
  // has been asked.
  uint64_t size;  // the caller's buffer size (SIZE_MAX: as the size query answered)
  bool withBuffer;
  NUVGRB_STATUS status;
};

class SlotInfo : public BackendTest, public ::testing::WithParamInterface<SlotRow> {};

// Asks for the size first, then calls again with the row's buffer and size. Success must write the
// text and its terminator and nothing behind them; a refusal must report the needed size and leave
// the buffer alone.
TEST_P(SlotInfo, SizeQueryThenTextAlwaysTerminated) {
  const SlotRow& row = GetParam();
  HANDLE device = CreateFileW(CardPaths().at(0).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(device, INVALID_HANDLE_VALUE);
  uint64_t needed = 0;
  uint32_t slot = 0xFFFF;
  // A query without a buffer is answered as an invalid parameter, yet it still fills in the needed
  // size.
  EXPECT_EQ(TessaviewEx_GetSlotInfoA(device, &slot, nullptr, &needed),
            NUVGRB_ERR_INVALID_PARAMETER);
  EXPECT_GT(needed, 1u);

  uint64_t size = row.size == SIZE_MAX ? needed : row.size;
  // The 16 extra '#' characters show a write past the needed size.
  std::string buffer(size_t(needed) + 16, '#');
  // Set back so that the second call has to write the slot number itself, even when it refuses the
  // buffer.
  slot = 0xFFFF;
  EXPECT_EQ(
      TessaviewEx_GetSlotInfoA(device, &slot, row.withBuffer ? buffer.data() : nullptr, &size),
      row.status);
  EXPECT_EQ(NUVGRB_GetCardLastError(), row.status);
  EXPECT_NE(slot, 0xFFFFu);
  if (row.status == NUVGRB_OK) {
    // The needed size counts the terminator: a text of 9 characters needs 10, and buffer[10] must
    // still be '#'.
    EXPECT_EQ(strlen(buffer.c_str()) + 1, needed);
    EXPECT_EQ(buffer[size_t(needed)], '#');
  } else {
    EXPECT_EQ(size, needed);
    EXPECT_EQ(buffer[0], '#');
  }
  CloseHandle(device);
}

// OneShort passes a size of 1, which is too small because the size query must have answered more
// than 1. NoBuffer passes the right size, so the missing buffer alone causes the refusal.
INSTANTIATE_TEST_SUITE_P(
    Buffers, SlotInfo,
    ::testing::Values(SlotRow{"Fits", SIZE_MAX, true, NUVGRB_OK},
                      SlotRow{"Larger", 4096, true, NUVGRB_OK},
                      SlotRow{"OneShort", 1, true, NUVGRB_ERR_INVALID_PARAMETER},
                      SlotRow{"NoBuffer", SIZE_MAX, false, NUVGRB_ERR_INVALID_PARAMETER}),
    [](const auto& info) { return std::string(info.param.name); });

// With a handle that cannot carry the request, the answer is the general failure and not the
// invalid parameter that a plain size query gives.
TEST_F(CardObjectTest, SlotQueryOnAClosedHandleAnswers255) {
  SdkLogCapture log;
  uint64_t size = 0;
  EXPECT_EQ(TessaviewEx_GetSlotInfoA(INVALID_HANDLE_VALUE, nullptr, nullptr, &size),
            NUVGRB_ERR_FAILED);
  EXPECT_EQ(NUVGRB_GetCardLastError(), NUVGRB_ERR_FAILED);
  EXPECT_TRUE(log.Has(u"First chanceDeviceIOCtl(TVEXCTL_GET_SLOT_INFO) failed."));
}

// ---- transport ----

TEST_F(CardObjectTest, SuccessfulWaitLeavesNoStaleSystemError) {
  NUVGRB_SetSystemLastError(ERROR_ACCESS_DENIED);
  EXPECT_NE(DriverMask(gis()), 0xDEADBEEFu);
  // The error set beforehand must be gone: a request that succeeds resets it to ERROR_SUCCESS.
  EXPECT_EQ(NUVGRB_GetSystemLastError(), DWORD(ERROR_SUCCESS));
  // The request has left the count by the time IOCtl returns, so WaitIdle succeeds even with a
  // timeout of 0.
  EXPECT_EQ(gis()->pendingIo.Count(), 0);
  EXPECT_TRUE(gis()->pendingIo.WaitIdle(0));
}

TEST_F(CardObjectTest, SynchronousRequestBlocksUntilTheDriverCompletesIt) {
  // A lock request on a grabbing port without frames stays in the driver until
  // the port is stopped. (The grab without a callback sends no lock of its own.)
  ASSERT_EQ(TessaviewEx_GetDMAAccess(gis(), 0), NUVGRB_OK);
  NUVGRB_CameraDataEx camera{};
  camera.Width = 640;
  camera.Height = 480;
  camera.BitDepth = 8;
  camera.TapConfig.Channels.Count = 1;
  camera.TapConfig.Taps.Count = 1;
  ASSERT_EQ(TessaviewEx_Prepare(gis(), 0, &camera), NUVGRB_OK);
  ASSERT_EQ(TessaviewEx_StartGrab(gis(), 0, 0, nullptr, nullptr), NUVGRB_OK);
  BOOL locked = TRUE;
  // The lock request blocks its caller, so it gets a thread of its own, and the result of IOCtl
  // comes back as the thread's exit code.
  HANDLE thread = CreateThread(
      nullptr, 0,
      [](LPVOID context) -> DWORD {
        auto* card = static_cast<TVEX_GIS*>(context);
        _TVExIoctlHeader request{};
        _TVExDmaLockBuffer_Out reply{};
        return card->IOCtl(TVEXCTL_DMA_LOCK_BUFFER, 0, &request, sizeof request, &reply,
                           sizeof reply);
      },
      gis(), 0, nullptr);
  ASSERT_NE(thread, nullptr);
  // Waits until the request is counted; before that, the checks below could pass or fail merely
  // because the thread had not started.
  ASSERT_TRUE(tv::test::WaitFor([&] { return gis()->pendingIo.Count() == 1; }));
  EXPECT_FALSE(gis()->pendingIo.WaitIdle(0));
  EXPECT_EQ(WaitForSingleObject(thread, 0), DWORD(WAIT_TIMEOUT));

  // (The stop's answer is not looked at: the lock's failure writes the
  // process-wide last error at the same moment.)
  TessaviewEx_StopGrab(gis(), 0);
  ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
  // Starts as 1, so an exit code that could not be read would count as a successful lock and fail
  // the test.
  DWORD result = 1;
  GetExitCodeThread(thread, &result);
  locked = BOOL(result);
  CloseHandle(thread);
  EXPECT_FALSE(locked);
  EXPECT_EQ(gis()->pendingIo.Count(), 0);
  EXPECT_TRUE(gis()->pendingIo.WaitIdle(0));
}

struct StoppedRow {
  const char* name;
  // Must also be unchanged after the request, since a request that is not sent has no system error
  // of its own.
  DWORD systemError;  // SystemLastError before the request
  NUVGRB_STATUS status;
};

class StoppedTransport : public BackendTest, public ::testing::WithParamInterface<StoppedRow> {};

// With hCardStopped set, IOCtl must fail without reaching the driver. The card error follows from
// the system error already there: ERROR_SUCCESS gives NUVGRB_ERR_FAILED, ERROR_ACCESS_DENIED gives
// NUVGRB_ERR_ACCESS_DENIED.
TEST_P(StoppedTransport, SendsNothingAndFailsAtOnce) {
  SdkLogCapture log;
  const size_t connections = host().ConnectionCount();
  SetEvent(gis()->hCardStopped);
  NUVGRB_SetSystemLastError(GetParam().systemError);
  NUVGRB_SetDriverLastError(77);
  _TVExIoctlHeader request{};
  // The 1234 stands in for a driver's answer. As nothing overwrites the reply, the driver error
  // changes from 77 to this value.
  _TVExAccessMask_Out reply{1234, 0};
  EXPECT_FALSE(
      gis()->IOCtl(TVEXCTL_GET_ACCESS_MASK, 0, &request, sizeof request, &reply, sizeof reply));
  EXPECT_EQ(NUVGRB_GetCardLastError(), GetParam().status);
  EXPECT_EQ(NUVGRB_GetSystemLastError(), GetParam().systemError);
  EXPECT_EQ(NUVGRB_GetDriverLastError(), 1234u);
  EXPECT_TRUE(log.Has(u"DeviceIoControl(0xCE31205C) failed."));
  EXPECT_EQ(gis()->pendingIo.Count(), 0);
  EXPECT_TRUE(gis()->pendingIo.WaitIdle(0));
  EXPECT_EQ(host().ConnectionCount(), connections);
  // Takes the stop mark away again before TearDown closes the object.
  ResetEvent(gis()->hCardStopped);
}

INSTANTIATE_TEST_SUITE_P(LastErrors, StoppedTransport,
                         ::testing::Values(StoppedRow{"Fresh", ERROR_SUCCESS, NUVGRB_ERR_FAILED},
                                           StoppedRow{"AfterRefusal", ERROR_ACCESS_DENIED,
                                                      NUVGRB_ERR_ACCESS_DENIED}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CardObjectTest, AsynchronousRequestLeavesTheCountWhenItIsSent) {
  // A second open-card request stays pending like the first, until the device closes.
  OpenCardRequest extra;
  // The last argument makes the call return while the request is pending, so TRUE means sent, not
  // completed.
  EXPECT_TRUE(gis()->IOCtl(TVEXCTL_OPEN_CARD, 0, &extra.header, sizeof extra.header, &extra.reply,
                           sizeof extra.reply, &extra.overlapped, true));
  EXPECT_EQ(gis()->pendingIo.Count(), 0);
  EXPECT_FALSE(HasOverlappedIoCompleted(&extra.overlapped));
  // Cancelling merely asks for the end of the request. The waiting GetOverlappedResult below must
  // return before extra goes out of scope, or the completion would write into a dead stack frame.
  CancelIoEx(gis()->hDevice, &extra.overlapped);
  DWORD bytes = 0;
  EXPECT_FALSE(GetOverlappedResult(gis()->hDevice, &extra.overlapped, &bytes, TRUE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
}

}  // namespace
}  // namespace tvex_backend_test
