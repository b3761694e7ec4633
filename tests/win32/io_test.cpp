/*
 * Checks the I/O side of the Win32 layer: how NTSTATUS values become error codes, how control
 * codes are packed, and how an overlapped request runs from start to completion. PendingObject
 * plays a device that never finishes by itself: it marks the OVERLAPPED as pending, and a second
 * thread completes it while the test thread waits in GetOverlappedResult. Both threads work on
 * that one OVERLAPPED, which lives on the test's stack, so the second thread is joined before the
 * test returns. The last test covers handles of the wrong kind and plain files.
 */
#include "win32/io.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tv_test.h"
#include "win32/file.h"
#include "win32/lasterror.h"
#include "win32/object.h"
#include "win32/sync.h"
#include "win32/winerror.h"

namespace {

// The label becomes part of the test's name, so it must be unique in the table and hold only
// letters, digits and underscores.
struct StatusCase {
  const char* label;
  NTSTATUS status;
  DWORD error;
};

class StatusMapping : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusMapping, MapsAsWindowsDoes) {
  EXPECT_EQ(RtlNtStatusToDosError(GetParam().status), GetParam().error);
}

// Several statuses may share one error: AccessDenied and DeletePending both give
// ERROR_ACCESS_DENIED, so the mapping cannot be reversed. The last two rows pin the fallbacks.
// 0x40000001 has the top bits 01, informational, and counts as success; 0xC0FFEE00 has the top
// bits 11, an error, and gives ERROR_MR_MID_NOT_FOUND.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusMapping,
    ::testing::Values(
        StatusCase{"Success", STATUS_SUCCESS, ERROR_SUCCESS},
        StatusCase{"Pending", STATUS_PENDING, ERROR_IO_PENDING},
        StatusCase{"Cancelled", STATUS_CANCELLED, ERROR_OPERATION_ABORTED},
        StatusCase{"AccessDenied", STATUS_ACCESS_DENIED, ERROR_ACCESS_DENIED},
        StatusCase{"InvalidParameter", STATUS_INVALID_PARAMETER, ERROR_INVALID_PARAMETER},
        StatusCase{"BufferOverflow", STATUS_BUFFER_OVERFLOW, ERROR_MORE_DATA},
        StatusCase{"IoTimeout", STATUS_IO_TIMEOUT, ERROR_SEM_TIMEOUT},
        StatusCase{"InvalidDeviceRequest", STATUS_INVALID_DEVICE_REQUEST, ERROR_INVALID_FUNCTION},
        StatusCase{"DeviceNotConnected", STATUS_DEVICE_NOT_CONNECTED, ERROR_DEVICE_NOT_CONNECTED},
        StatusCase{"NoSuchDevice", STATUS_NO_SUCH_DEVICE, ERROR_FILE_NOT_FOUND},
        StatusCase{"InsufficientResources", STATUS_INSUFFICIENT_RESOURCES,
                   ERROR_NO_SYSTEM_RESOURCES},
        StatusCase{"BufferTooSmall", STATUS_BUFFER_TOO_SMALL, ERROR_INSUFFICIENT_BUFFER},
        StatusCase{"NotSupported", STATUS_NOT_SUPPORTED, ERROR_NOT_SUPPORTED},
        StatusCase{"Unsuccessful", STATUS_UNSUCCESSFUL, ERROR_GEN_FAILURE},
        StatusCase{"DeviceBusy", STATUS_DEVICE_BUSY, ERROR_BUSY},
        StatusCase{"DeviceRemoved", STATUS_DEVICE_REMOVED, ERROR_DEV_NOT_EXIST},
        StatusCase{"PipeBroken", STATUS_PIPE_BROKEN, ERROR_BROKEN_PIPE},
        StatusCase{"NoMemory", STATUS_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY},
        StatusCase{"InvalidHandle", STATUS_INVALID_HANDLE, ERROR_INVALID_HANDLE},
        StatusCase{"ObjectNameNotFound", STATUS_OBJECT_NAME_NOT_FOUND, ERROR_FILE_NOT_FOUND},
        StatusCase{"ObjectNameCollision", STATUS_OBJECT_NAME_COLLISION, ERROR_ALREADY_EXISTS},
        StatusCase{"DeletePending", STATUS_DELETE_PENDING, ERROR_ACCESS_DENIED},
        StatusCase{"InvalidDeviceState", STATUS_INVALID_DEVICE_STATE, ERROR_BAD_COMMAND},
        StatusCase{"InternalError", STATUS_INTERNAL_ERROR, ERROR_INTERNAL_ERROR},
        StatusCase{"OtherInformational", NTSTATUS(0x40000001), ERROR_SUCCESS},
        StatusCase{"Unknown", NTSTATUS(0xC0FFEE00), ERROR_MR_MID_NOT_FOUND}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(ControlCodes, ComposeAsWindowsDoes) {
  // The fields are device << 16, access << 14, function << 2 and method: 0x220000 + 0x2000 =
  // 0x222000.
  EXPECT_EQ(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 0x222000u);
  // Here read access adds 0x4000, function 0x801 adds 0x2004 and the method adds 2, which gives
  // 0x226006.
  EXPECT_EQ(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x801, METHOD_OUT_DIRECT, FILE_READ_ACCESS), 0x226006u);
  EXPECT_EQ(METHOD_FROM_CTL_CODE(0x226006u), DWORD(METHOD_OUT_DIRECT));
  EXPECT_EQ(DEVICE_TYPE_FROM_CTL_CODE(0x226006u), DWORD(FILE_DEVICE_UNKNOWN));
}

// An object whose requests stay pending until the test completes them.
class PendingObject : public tv::win32::IoObject {
 public:
  // FALSE with ERROR_IO_PENDING is how Win32 says that a request has started but not ended. The
  // status is written through ov unchecked, so a request on this object needs an OVERLAPPED.
  BOOL DeviceIoControl(DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED ov) override {
    __atomic_store_n(&ov->Internal, ULONG_PTR(STATUS_PENDING), __ATOMIC_RELEASE);
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
  }
  void WaitForCompletion(LPOVERLAPPED ov) override {
    // Counted before the base class blocks, because the completing thread holds back until it sees
    // the count rise. Counting afterwards would leave this wait without its completion.
    waits++;
    IoObject::WaitForCompletion(ov);
  }
  // Atomic because the waiting thread raises it while the completing thread polls it.
  std::atomic<int> waits{0};
};

// The byte count in information is expected back in failing cases too, not just in successful
// ones.
struct Completion {
  const char* label;
  NTSTATUS status;
  ULONG_PTR information;
  bool useEvent;
  BOOL result;
  DWORD error;  // when result is FALSE
};

class OverlappedResult : public ::testing::TestWithParam<Completion> {};

TEST_P(OverlappedResult, WaitsThenReportsStatusAndTheDriversByteCountInEveryCase) {
  const auto& c = GetParam();
  auto object = std::make_shared<PendingObject>();
  HANDLE h = tv::win32::InsertHandle(object);
  OVERLAPPED ov{};
  // The event is manual-reset and starts unsignalled, so a completion that comes before the wait
  // is not lost.
  if (c.useEvent) ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  DWORD n = 0;
  EXPECT_FALSE(DeviceIoControl(h, 0x222000, nullptr, 0, nullptr, 0, &n, &ov));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
  EXPECT_FALSE(HasOverlappedIoCompleted(&ov));
  // With the wait flag FALSE a pending request is reported as ERROR_IO_INCOMPLETE instead of
  // blocking.
  EXPECT_FALSE(GetOverlappedResult(h, &ov, &n, FALSE));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

  // Without an event the completion comes once the object's wait has begun, so the
  // wait is seen however late this thread runs.
  std::thread completer([&] {
    if (!c.useEvent) {
      EXPECT_TRUE(tv::test::WaitFor([&] { return object->waits.load() > 0; }));
    }
    // The pause gives the test thread time to be waiting already. The expected results hold even
    // if the completion comes first.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    tv::win32::CompleteOverlapped(&ov, c.status, c.information);
  });
  // A value no case expects, so an error left over from the calls above cannot pass for the one
  // under test.
  SetLastError(0xDEAD);
  EXPECT_EQ(GetOverlappedResult(h, &ov, &n, TRUE), c.result);
  // The thread refers to locals of this test, so it must have ended before they go out of scope.
  completer.join();
  if (!c.result) {
    EXPECT_EQ(GetLastError(), c.error);
  }
  EXPECT_EQ(n, c.information);
  EXPECT_TRUE(HasOverlappedIoCompleted(&ov));
  // With an event the wait is on the event; without one the object waits.
  EXPECT_EQ(object->waits.load() > 0, !c.useEvent);
  if (c.useEvent) CloseHandle(ov.hEvent);
  CloseHandle(h);
}

// Severity decides the result: STATUS_TIMEOUT is a success code and gives TRUE, while
// STATUS_BUFFER_OVERFLOW is a warning and gives FALSE, yet still delivers its 16 bytes.
INSTANTIATE_TEST_SUITE_P(
    Table, OverlappedResult,
    ::testing::Values(Completion{"SuccessWithEvent", STATUS_SUCCESS, 64, true, TRUE, 0},
                      Completion{"SuccessWithoutEvent", STATUS_SUCCESS, 8, false, TRUE, 0},
                      Completion{"TimeoutIsSuccess", STATUS_TIMEOUT, 4, true, TRUE, 0},
                      Completion{"CancelledKeepsResultWord", STATUS_CANCELLED, 4, true, FALSE,
                                 ERROR_OPERATION_ABORTED},
                      Completion{"BufferOverflowIsMoreData", STATUS_BUFFER_OVERFLOW, 16, false,
                                 FALSE, ERROR_MORE_DATA},
                      Completion{"DeviceNotConnected", STATUS_DEVICE_NOT_CONNECTED, 0, true, FALSE,
                                 ERROR_DEVICE_NOT_CONNECTED}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(IoDispatch, HandlesThatAreNotIoObjectsAndFilesWithoutControlCodes) {
  HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  char buf[4];
  DWORD n;
  // The event is a live handle of another type, and that alone earns ERROR_INVALID_HANDLE.
  EXPECT_FALSE(ReadFile(event, buf, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
  CloseHandle(event);

  // CREATE_NEW fails on an existing file, hence a temporary directory.
  std::string path = tv::test::MakeTempDir("io") + "/f";
  HANDLE f =
      CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  // A file is an I/O object, so the error names the function and not the handle.
  EXPECT_FALSE(DeviceIoControl(f, 0x222000, nullptr, 0, nullptr, 0, &n, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_FUNCTION));
  EXPECT_TRUE(CancelIo(f));  // nothing to cancel is no error for CancelIo
  // A null OVERLAPPED means every request on the handle. Unlike CancelIo, this call treats finding
  // none as a failure.
  EXPECT_FALSE(CancelIoEx(f, nullptr));
  EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
  CloseHandle(f);
}

}  // namespace
