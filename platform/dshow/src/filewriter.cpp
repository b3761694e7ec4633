// The File Writer: writes each sample it receives at the byte offset its start
// time names (at the end of what was written when it has none), through the
// platform's file calls. The file is opened when the filter pauses and closed
// when it stops; a failed write reaches the sender as the HRESULT of its Win32
// error (a full disk: HRESULT_FROM_WIN32(ERROR_DISK_FULL)).
//
// An existing file is written over in place and cut at the end of what was
// written when it closes: truncating it at the open would give back all of its
// storage only to take as much again for the new recording (on tmpfs that costs
// as much as writing a third of the clip). What the file holds once closed is
// the same either way: a sample that starts beyond the end written so far first
// cuts the old bytes there, so a gap reads as zeros as in a new file. Until the
// close, old bytes follow the new ones (a process that dies mid-recording
// leaves them behind its unfinished file).
#include <cstring>
#include <string>

#include "builtin.h"
#include "win32/file.h"
#include "win32/io.h"
#include "win32/lasterror.h"
#include "win32/sync.h"
#include "win32/thread_safety.h"
#include "win32/unique_handle.h"

namespace tv::dshow {
namespace {

class FileWriter;

class FileWriterPin final : public CBaseInputPin {
 public:
  FileWriterPin(FileWriter* filter, CCritSec* lock, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt->majortype != GUID_NULL ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  STDMETHODIMP Receive(IMediaSample* sample) override;
  STDMETHODIMP EndOfStream() override;

 private:
  FileWriter* m_writer;
};

class FileWriter final : public CBaseFilter, public IFileSinkFilter {
 public:
  explicit FileWriter(LPUNKNOWN outer)
      : CBaseFilter(u"File writer", outer, &m_lock, CLSID_FileWriter),
        m_pin(this, &m_lock, nullptr) {}
  ~FileWriter() override { CloseFile(); }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IFileSinkFilter) return GetInterface(static_cast<IFileSinkFilter*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? &m_pin : nullptr; }

  STDMETHODIMP SetFileName(LPCOLESTR name, const AM_MEDIA_TYPE*) override {
    if (name == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    if (m_State != State_Stopped) return VFW_E_NOT_STOPPED;
    size_t n = 0;
    while (name[n] != 0 && n < 32768) ++n;
    if (n == 0 || n >= 32768) return E_INVALIDARG;
    m_fileName.assign(name, n);
    return S_OK;
  }

  STDMETHODIMP GetCurFile(LPOLESTR* name, AM_MEDIA_TYPE* pmt) override {
    if (name == nullptr) return E_POINTER;
    CAutoLock lock(m_pLock);
    *name = nullptr;
    if (pmt != nullptr) memset(pmt, 0, sizeof *pmt);
    if (m_fileName.empty()) return E_FAIL;
    *name = static_cast<LPOLESTR>(CoTaskMemAlloc((m_fileName.size() + 1) * 2));
    if (*name == nullptr) return E_OUTOFMEMORY;
    memcpy(*name, m_fileName.c_str(), (m_fileName.size() + 1) * 2);
    return S_OK;
  }

  STDMETHODIMP Pause() override {
    CAutoLock lock(m_pLock);
    if (m_State == State_Stopped) {
      HRESULT hr = OpenFile();
      if (FAILED(hr)) return hr;
      hr = CBaseFilter::Pause();
      if (FAILED(hr)) CloseFile();
      return hr;
    }
    return CBaseFilter::Pause();
  }

  STDMETHODIMP Stop() override {
    CAutoLock lock(m_pLock);
    HRESULT hr = CBaseFilter::Stop();
    HRESULT closed = CloseFile();
    return FAILED(hr) ? hr : closed;
  }

  // Called under the pin's receive lock.
  HRESULT Write(IMediaSample* sample) TV_EXCLUDES(m_fileMutex) {
    tv::MutexLock lock(m_fileMutex);
    if (!m_file) return VFW_E_WRONG_STATE;
    BYTE* data = nullptr;
    sample->GetPointer(&data);
    long length = sample->GetActualDataLength();
    if (length <= 0) return S_OK;
    REFERENCE_TIME start = 0, end = 0;
    LONGLONG offset = SUCCEEDED(sample->GetTime(&start, &end)) ? start : m_end;
    if (offset < 0) return E_INVALIDARG;
    if (offset > m_end && m_oldEnd > m_end) {
      HRESULT hr = Cut();
      if (FAILED(hr)) return hr;
    }
    // Samples mostly follow each other: the handle is already there.
    if (offset != m_at) {
      m_at = -1;
      LARGE_INTEGER at;
      at.QuadPart = offset;
      if (!SetFilePointerEx(m_file.Get(), at, nullptr, FILE_BEGIN))
        return HRESULT_FROM_WIN32(GetLastError());
    }
    DWORD written = 0;
    m_wrote = true;
    BOOL ok = WriteFile(m_file.Get(), data, DWORD(length), &written, nullptr);
    DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    // What went out before a failure stays in the file, as it would in a new one.
    if (offset + LONGLONG(written) > m_end) m_end = offset + LONGLONG(written);
    m_at = ok ? offset + LONGLONG(written) : -1;
    if (!ok) return HRESULT_FROM_WIN32(error);
    if (written != DWORD(length)) return HRESULT_FROM_WIN32(ERROR_DISK_FULL);
    return S_OK;
  }

 private:
  HRESULT OpenFile() TV_REQUIRES(m_pLock) TV_EXCLUDES(m_fileMutex) {
    tv::MutexLock lock(m_fileMutex);
    if (m_fileName.empty()) return VFW_E_WRONG_STATE;
    UniqueHandle file(CreateFileW(m_fileName.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return HRESULT_FROM_WIN32(GetLastError());
    m_createdName.clear();
    if (GetLastError() != ERROR_ALREADY_EXISTS) m_createdName = m_fileName;
    m_wrote = false;
    // A device or a kernel file states no size: there is nothing old to cut.
    LARGE_INTEGER size{};
    m_oldEnd = GetFileSizeEx(file.Get(), &size) ? size.QuadPart : 0;
    m_file = std::move(file);
    m_end = 0;
    m_at = 0;
    return S_OK;
  }

  // Ends the file at the end written.
  HRESULT Cut() TV_REQUIRES(m_fileMutex) {
    LARGE_INTEGER at;
    at.QuadPart = m_end;
    m_at = -1;
    if (!SetFilePointerEx(m_file.Get(), at, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file.Get()))
      return HRESULT_FROM_WIN32(GetLastError());
    m_at = m_end;
    m_oldEnd = m_end;
    return S_OK;
  }

  HRESULT CloseFile() TV_EXCLUDES(m_fileMutex) {
    tv::MutexLock lock(m_fileMutex);
    if (!m_file) return S_OK;
    // A graph that never got to write (its start failed) leaves no file of its own
    // and an existing one as it was.
    if (!m_wrote) {
      m_file.Close();
      if (!m_createdName.empty()) DeleteFileW(m_createdName.c_str());
      m_createdName.clear();
      return S_OK;
    }
    HRESULT hr = m_oldEnd > m_end ? Cut() : S_OK;
    m_file.Close();
    return hr;
  }

  CCritSec m_lock;
  FileWriterPin m_pin;
  std::u16string m_fileName TV_GUARDED_BY(m_pLock);
  tv::Mutex m_fileMutex;  // the writes of the streaming thread against open and close
  UniqueHandle m_file TV_GUARDED_BY(m_fileMutex);
  LONGLONG m_end TV_GUARDED_BY(m_fileMutex) = 0;  // end of the data written
  // End of the bytes the file held before, while beyond m_end.
  LONGLONG m_oldEnd TV_GUARDED_BY(m_fileMutex) = 0;
  LONGLONG m_at TV_GUARDED_BY(m_fileMutex) = 0;     // the handle's position; -1: not known
  bool m_wrote TV_GUARDED_BY(m_fileMutex) = false;  // anything sent to the open file
  // The file's name while this opening made it, so that an unused one goes again.
  std::u16string m_createdName TV_GUARDED_BY(m_fileMutex);
};

FileWriterPin::FileWriterPin(FileWriter* filter, CCritSec* lock, HRESULT* phr)
    : CBaseInputPin(u"File writer input", filter, lock, phr, u"in"), m_writer(filter) {}

HRESULT FileWriterPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  return m_writer->Write(sample);
}

HRESULT FileWriterPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  m_writer->NotifyEvent(EC_COMPLETE, S_OK, 0);  // outside a graph nobody listens
  return S_OK;
}

}  // namespace

CUnknown* CreateFileWriter(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) FileWriter(outer);
  if (f == nullptr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace tv::dshow
