// The texts of filter-graph HRESULTs.
#include "dshow/objbase.h"

namespace {

// Turns an HRESULT into a fixed English sentence by searching a constant table from the top for an
// exact match. The text is copied into the caller's buffer, cut to fit if need be, and its length
// is returned. No state changes between calls, so calls may run at the same time on separate
// buffers.
struct ErrorText {
  HRESULT hr;
  const char16_t* text;
};

// The first match wins, so a second entry for the same value would never be reached. Some names
// share a value with a Win32 error: E_ACCESSDENIED equals HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED),
// so a failed file call finds its text here without an entry of its own.
const ErrorText kTexts[] = {
    {VFW_E_INVALIDMEDIATYPE, u"An invalid media type was specified."},
    {VFW_E_INVALIDSUBTYPE, u"An invalid media subtype was specified."},
    {VFW_E_ALREADY_CONNECTED,
     u"The operation cannot be performed because the pins are already connected."},
    {VFW_E_FILTER_ACTIVE, u"The operation cannot be performed because the filter is active."},
    {VFW_E_NO_TYPES, u"One of the specified pins supports no media types."},
    {VFW_E_NO_ACCEPTABLE_TYPES, u"There is no common media type between these pins."},
    {VFW_E_INVALID_DIRECTION, u"Two pins of the same direction cannot be connected together."},
    {VFW_E_NOT_CONNECTED, u"The operation cannot be performed because the pins are not connected."},
    {VFW_E_NO_ALLOCATOR, u"No sample buffer allocator is available."},
    {VFW_E_RUNTIME_ERROR, u"A run-time error occurred."},
    {VFW_E_BUFFER_NOTSET, u"No buffer space has been set."},
    {VFW_E_BUFFER_OVERFLOW, u"The buffer is not big enough."},
    {VFW_E_BADALIGN, u"An invalid alignment was specified."},
    {VFW_E_ALREADY_COMMITTED, u"Cannot change allocated memory while the filter is active."},
    {VFW_E_BUFFERS_OUTSTANDING, u"One or more buffers are still active."},
    {VFW_E_NOT_COMMITTED, u"Cannot allocate a sample when the allocator is not active."},
    {VFW_E_SIZENOTSET, u"Cannot allocate memory because no size has been set."},
    {VFW_E_NOT_FOUND, u"An object or name was not found."},
    {VFW_E_CANNOT_CONNECT,
     u"No combination of intermediate filters could be found to make the connection."},
    {VFW_E_CANNOT_RENDER, u"No combination of filters could be found to render the stream."},
    {VFW_E_NOT_STOPPED, u"The operation could not be performed because the filter is not stopped."},
    {VFW_E_NOT_PAUSED, u"The operation could not be performed because the filter is not paused."},
    {VFW_E_NOT_RUNNING, u"The operation could not be performed because the filter is not running."},
    {VFW_E_WRONG_STATE,
     u"The operation could not be performed because the filter is in the wrong state."},
    {VFW_E_TYPE_NOT_ACCEPTED, u"The specified media type is not accepted."},
    {VFW_E_SAMPLE_REJECTED,
     u"A sample buffer could not be delivered because the filter is not active."},
    {VFW_E_DUPLICATE_NAME, u"Failed to add a filter with a duplicate name."},
    {VFW_E_TIMEOUT, u"A time-out has expired."},
    {VFW_E_NOT_IN_GRAPH,
     u"Cannot perform the requested function on an object that is not in the filter graph."},
    {VFW_E_SAMPLE_TIME_NOT_SET, u"No time stamp has been set for this sample."},
    {E_FAIL, u"Unspecified error."},
    {E_OUTOFMEMORY, u"Not enough storage is available to complete this operation."},
    {E_INVALIDARG, u"The parameter is incorrect."},
    {E_POINTER, u"Invalid pointer."},
    {E_NOTIMPL, u"Not implemented."},
    {E_NOINTERFACE, u"No such interface supported."},
    {E_UNEXPECTED, u"Catastrophic failure."},
    {E_ACCESSDENIED, u"Access is denied."},
    {HRESULT_FROM_WIN32(ERROR_DISK_FULL), u"There is not enough space on the disk."},
    {HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), u"The system cannot find the file specified."},
    {HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND), u"The system cannot find the path specified."},
    {REGDB_E_CLASSNOTREG, u"Class not registered."},
};

}  // namespace

// maxLen counts char16_t units, including the terminating zero, not bytes. The result leaves the
// terminator out.
DWORD AMGetErrorTextW(HRESULT hr, LPWSTR buffer, DWORD maxLen) {
  if (buffer == nullptr || maxLen == 0) return 0;
  for (const ErrorText& t : kTexts) {
    if (t.hr != hr) continue;
    DWORD n = 0;
    // Keeps one unit free for the terminator: with maxLen 8, "Access is denied." is cut to "Access
    // " and 7 is returned. With maxLen 1 a known code yields an empty string and 0.
    while (t.text[n] != 0 && n + 1 < maxLen) {
      buffer[n] = t.text[n];
      ++n;
    }
    buffer[n] = 0;
    return n;
  }
  // An unlisted code, S_OK among them, leaves the buffer untouched, so a caller must see a
  // non-zero result before reading it. There is no generic fallback text.
  return 0;
}
