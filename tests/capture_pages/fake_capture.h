// A capture filter as its pages see it: every INuvGrb* interface over plain
// fields that tests set and read, with the calls that act at once recorded.
#pragma once

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dshow/streams.h"
#include "nuvgrb/INuvGrb.h"

namespace tv::capture_test {

// Stands in for a capture filter behind its property pages: a COM object whose getters and setters
// read and write plain public fields. A test seeds the fields, hands out Object() and afterwards
// inspects what the page left there. The result fields, such as learnResult and startResult, make
// a method answer with a chosen failure, while the recorded setters leave their names in `calls`.
// Some state is shared between interfaces: pulseRunning is seen by the internal interface and
// changed by the generator's Start and Stop, and get_Frequency is computed from the stored pulse
// record. The fields have no lock, so a test and its page must not use them from different threads
// at once.
class FakeCapture final : public CUnknown,
                          public INuvGrbCameraParameters,
                          public INuvGrbRawStream,
                          public INuvGrbInternal,
                          public INuvGrbLoadSaveConfigFile,
                          public INuvGrbUART,
                          public INuvGrbPulseGenerator,
                          public INuvGrbOffsetGain,
                          public INuvGrbStatistic,
                          public ISpecifyPropertyPages {
 public:
  // CUnknown starts with a count of zero and deletes the object when the count falls back to zero.
  // This extra reference belongs to the object itself, so balanced AddRef and Release pairs from a
  // page cannot delete a fake that a test declares as a local or a member.
  FakeCapture() : CUnknown(u"fake capture", nullptr) { NonDelegatingAddRef(); }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    // The cast picks the base subobject whose method table belongs to the requested interface; a
    // pointer to another base would send calls to the wrong methods. GetInterface adds the
    // reference that the caller must release. An interface added to the class needs its own branch
    // here, or queries for it fail.
    if (riid == IID_INuvGrbCameraParameters)
      return GetInterface(static_cast<INuvGrbCameraParameters*>(this), ppv);
    if (riid == IID_INuvGrbRawStream)
      return GetInterface(static_cast<INuvGrbRawStream*>(this), ppv);
    if (riid == IID_INuvGrbInternal) return GetInterface(static_cast<INuvGrbInternal*>(this), ppv);
    if (riid == IID_INuvGrbLoadSaveConfigFile)
      return GetInterface(static_cast<INuvGrbLoadSaveConfigFile*>(this), ppv);
    if (riid == IID_INuvGrbUART) return GetInterface(static_cast<INuvGrbUART*>(this), ppv);
    if (riid == IID_INuvGrbPulseGenerator)
      return GetInterface(static_cast<INuvGrbPulseGenerator*>(this), ppv);
    if (riid == IID_INuvGrbOffsetGain)
      return GetInterface(static_cast<INuvGrbOffsetGain*>(this), ppv);
    if (riid == IID_INuvGrbStatistic)
      return GetInterface(static_cast<INuvGrbStatistic*>(this), ppv);
    if (riid == IID_ISpecifyPropertyPages)
      return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
    // The base answers IUnknown itself and refuses any other identifier with E_NOINTERFACE.
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Several bases derive from IUnknown, so a direct conversion would be ambiguous and one of them
  // has to be named. No reference is added for the caller.
  IUnknown* Object() { return static_cast<INuvGrbCameraParameters*>(this); }

  // ---- camera ----
  BYTE port = 0;
  // The index is the one that GetText and PutText take. An empty entry is handed out as a null
  // BSTR.
  std::u16string texts[4];  // manufacturer, model, description, alias
  DWORD bitDepth = 8;
  // The triple and the single-value accessors share these arrays: after put_Width(640) on a new
  // object, get_WidthTriple gives 0, 640, 0.
  DWORD width[3] = {0, 1024, 0}, height[3] = {0, 768, 0};  // pre, valid, post
  DWORD tapConfig = 0;
  // Values are kept exactly as passed, without turning other nonzero values into -1, so a test
  // sees what the page really sent.
  SHORT flags[4] = {};  // ignore DVAL, invert DVAL, invert LVAL, invert FVAL
  DWORD bayerStart = 0;
  DWORD videoType = 0;
  DWORD bayerPattern = 0;
  SHORT packed = 0;
  SHORT rawStream = 0;
  DWORD learnedPixels = 0, learnedLines = 0;
  HRESULT learnResult = S_OK;
  // Only setters that go through Call appear here. Others, such as put_Width, put_GreenOffset and
  // the text and gain setters, change their field silently, so a missing name does not prove that
  // they were not called.
  std::vector<std::string> calls;  // the setters called, in order

  // The comma expression stores first and then yields S_OK as the return value, a pattern used by
  // the one-line accessors below. The output pointer is not checked, so it must be valid.
  STDMETHODIMP get_Port(BYTE* p) override { return *p = port, S_OK; }
  STDMETHODIMP put_Port(BYTE p) override { return Call("put_Port"), port = p, S_OK; }
  STDMETHODIMP get_Manufacturer(BSTR* t) override { return GetText(0, t); }
  STDMETHODIMP put_Manufacturer(BSTR t) override { return PutText(0, t); }
  STDMETHODIMP get_Model(BSTR* t) override { return GetText(1, t); }
  STDMETHODIMP put_Model(BSTR t) override { return PutText(1, t); }
  STDMETHODIMP get_Description(BSTR* t) override { return GetText(2, t); }
  STDMETHODIMP put_Description(BSTR t) override { return PutText(2, t); }
  STDMETHODIMP get_Alias(BSTR* t) override { return GetText(3, t); }
  STDMETHODIMP put_Alias(BSTR t) override { return PutText(3, t); }
  STDMETHODIMP get_BitDepth(DWORD* v) override { return *v = bitDepth, S_OK; }
  STDMETHODIMP put_BitDepth(DWORD v) override { return Call("put_BitDepth"), bitDepth = v, S_OK; }
  STDMETHODIMP get_WidthTriple(DWORD* a, DWORD* b, DWORD* c) override {
    return Triple(width, a, b, c);
  }
  // One call gives one entry in `calls` for all three values, whereas the single-value width
  // setters give none.
  STDMETHODIMP put_WidthTriple(DWORD a, DWORD b, DWORD c) override {
    Call("put_WidthTriple");
    width[0] = a, width[1] = b, width[2] = c;
    return S_OK;
  }
  STDMETHODIMP get_WidthPreValid(DWORD* v) override { return *v = width[0], S_OK; }
  STDMETHODIMP put_WidthPreValid(DWORD v) override { return width[0] = v, S_OK; }
  STDMETHODIMP get_Width(DWORD* v) override { return *v = width[1], S_OK; }
  STDMETHODIMP put_Width(DWORD v) override { return width[1] = v, S_OK; }
  STDMETHODIMP get_WidthPostValid(DWORD* v) override { return *v = width[2], S_OK; }
  STDMETHODIMP put_WidthPostValid(DWORD v) override { return width[2] = v, S_OK; }
  STDMETHODIMP get_HeightTriple(DWORD* a, DWORD* b, DWORD* c) override {
    return Triple(height, a, b, c);
  }
  STDMETHODIMP put_HeightTriple(DWORD a, DWORD b, DWORD c) override {
    Call("put_HeightTriple");
    height[0] = a, height[1] = b, height[2] = c;
    return S_OK;
  }
  STDMETHODIMP get_HeightPreValid(DWORD* v) override { return *v = height[0], S_OK; }
  STDMETHODIMP put_HeightPreValid(DWORD v) override { return height[0] = v, S_OK; }
  STDMETHODIMP get_Height(DWORD* v) override { return *v = height[1], S_OK; }
  STDMETHODIMP put_Height(DWORD v) override { return height[1] = v, S_OK; }
  STDMETHODIMP get_HeightPostValid(DWORD* v) override { return *v = height[2], S_OK; }
  STDMETHODIMP put_HeightPostValid(DWORD v) override { return height[2] = v, S_OK; }
  STDMETHODIMP get_TapConfig(DWORD* v) override { return *v = tapConfig, S_OK; }
  STDMETHODIMP put_TapConfig(DWORD v) override {
    return Call("put_TapConfig"), tapConfig = v, S_OK;
  }
  STDMETHODIMP get_IgnoreDVAL(SHORT* v) override { return *v = flags[0], S_OK; }
  STDMETHODIMP put_IgnoreDVAL(SHORT v) override { return flags[0] = v, S_OK; }
  STDMETHODIMP get_InvertDVAL(SHORT* v) override { return *v = flags[1], S_OK; }
  STDMETHODIMP put_InvertDVAL(SHORT v) override { return flags[1] = v, S_OK; }
  STDMETHODIMP get_InvertLVAL(SHORT* v) override { return *v = flags[2], S_OK; }
  STDMETHODIMP put_InvertLVAL(SHORT v) override { return flags[2] = v, S_OK; }
  STDMETHODIMP get_InvertFVAL(SHORT* v) override { return *v = flags[3], S_OK; }
  STDMETHODIMP put_InvertFVAL(SHORT v) override { return flags[3] = v, S_OK; }
  STDMETHODIMP get_BayerStart(DWORD* v) override { return *v = bayerStart, S_OK; }
  // The setter takes a BYTE although the getter returns a DWORD, so only 0 to 255 can arrive; a
  // caller's 256 would already have been narrowed to 0.
  STDMETHODIMP put_BayerStart(BYTE v) override { return bayerStart = v, S_OK; }
  STDMETHODIMP get_VideoType(DWORD* v) override { return *v = videoType, S_OK; }
  STDMETHODIMP put_VideoType(DWORD v) override {
    return Call("put_VideoType"), videoType = v, S_OK;
  }
  STDMETHODIMP get_BayerPattern(DWORD* v) override { return *v = bayerPattern, S_OK; }
  STDMETHODIMP put_BayerPattern(BYTE v) override { return bayerPattern = v, S_OK; }
  STDMETHODIMP get_Packed(SHORT* v) override { return *v = packed, S_OK; }
  STDMETHODIMP put_Packed(SHORT v) override { return Call("put_Packed"), packed = v, S_OK; }
  STDMETHODIMP LearnFrameSize(DWORD* pixels, DWORD* lines) override {
    // The test is for S_OK exactly, not for success in general: with S_FALSE or a failure the
    // caller's two variables stay untouched.
    if (learnResult == S_OK) *pixels = learnedPixels, *lines = learnedLines;
    return learnResult;
  }

  // ---- raw stream, internal, files ----
  SHORT pulseRunning = 0;
  // Names are kept in call order and no file is touched. Each string is built from the pointer up
  // to its first zero character, so the name must not be null.
  std::vector<std::u16string> loaded, saved;
  STDMETHODIMP get_RawStream(SHORT* v) override { return *v = rawStream, S_OK; }
  STDMETHODIMP put_RawStream(SHORT v) override { return rawStream = v, S_OK; }
  // Succeeds with a null handle, so a page that goes on to use the card directly has to cope with
  // having none.
  STDMETHODIMP get_CardHandle(hNUVGRB* h) override { return *h = nullptr, S_OK; }
  STDMETHODIMP get_PulseGeneratorRunning(SHORT* v) override { return *v = pulseRunning, S_OK; }
  STDMETHODIMP put_PulseGeneratorRunning(SHORT v) override { return pulseRunning = v, S_OK; }
  // Reports the automation value for true, -1, whatever the other fields hold.
  STDMETHODIMP get_SettingsApplied(SHORT* v) override { return *v = -1, S_OK; }
  STDMETHODIMP Load(BSTR name) override { return loaded.emplace_back(name), S_OK; }
  STDMETHODIMP Save(BSTR name) override { return saved.emplace_back(name), S_OK; }

  // ---- serial line ----
  DWORD rate = 9600;
  // Each result steers one method: get_BautRate, Init and GetNumBytesAvail in that order.
  // put_BautRate still succeeds when rateResult is a failure.
  HRESULT rateResult = S_OK, initResult = S_OK, availResult = S_OK;
  // Being separate from `waiting`, it lets a test announce bytes that Read will not find. Read
  // does not lower it either.
  DWORD reportedWaiting = 0;  // what GetNumBytesAvail says, whatever `waiting` holds
  std::vector<BYTE> waiting, written;
  DWORD lastReadRoom = 0;
  // Read and Write share lastTimeout, so it holds the value of whichever ran last.
  int lastTimeout = 0, inits = 0, dones = 0, flushes = 0;
  STDMETHODIMP get_BautRate(DWORD* r) override {
    return SUCCEEDED(rateResult) ? (*r = rate, S_OK) : rateResult;
  }
  STDMETHODIMP put_BautRate(DWORD r) override { return rate = r, S_OK; }
  STDMETHODIMP Write(BYTE* data, DWORD* count, INT timeoutMs) override {
    // Successive writes are joined without a boundary. The count is left as passed, which tells
    // the caller that everything was written.
    written.insert(written.end(), data, data + *count);
    lastTimeout = timeoutMs;
    return S_OK;
  }
  STDMETHODIMP Read(BYTE* data, DWORD* count, INT timeoutMs) override {
    // The requested room must be saved before the count is overwritten with the number delivered.
    // With room for 10 and 3 bytes waiting, lastReadRoom becomes 10, the count becomes 3 and the
    // call still succeeds.
    lastReadRoom = *count;
    lastTimeout = timeoutMs;
    DWORD n = std::min<DWORD>(*count, DWORD(waiting.size()));
    std::copy(waiting.begin(), waiting.begin() + n, data);
    // Removing the delivered bytes makes the next Read continue after them; what did not fit stays
    // queued.
    waiting.erase(waiting.begin(), waiting.begin() + n);
    *count = n;
    return S_OK;
  }
  STDMETHODIMP GetNumBytesAvail(DWORD* count) override {
    if (FAILED(availResult)) {
      *count = 0xFFFFFFFF;  // garbage a failed call may leave
      return availResult;
    }
    *count = reportedWaiting;
    return S_OK;
  }
  STDMETHODIMP Flush() override { return ++flushes, S_OK; }
  // The attempt is counted even when initResult makes it fail.
  STDMETHODIMP Init() override { return ++inits, initResult; }
  STDMETHODIMP Done() override { return ++dones, S_OK; }

  // ---- pulse generator ----
  NUVGRB_PulseGenerator pulse{0, 0, 10, 1, 50, 100, 20, 10};
  DWORD strobes[4] = {0, 1, 2, 3};
  HRESULT startResult = S_OK;
  int starts = 0, stops = 0;
  STDMETHODIMP get_PulseGenerator(NUVGRB_PulseGenerator* r) override { return *r = pulse, S_OK; }
  STDMETHODIMP put_PulseGenerator(const NUVGRB_PulseGenerator* r) override {
    return Call("put_PulseGenerator"), pulse = *r, S_OK;
  }
  STDMETHODIMP Start() override {
    ++starts;
    // A failed start is counted but leaves the running flag as it was. On success,
    // get_PulseGeneratorRunning reports -1 as well.
    if (SUCCEEDED(startResult)) pulseRunning = -1;
    return startResult;
  }
  STDMETHODIMP Stop() override { return ++stops, pulseRunning = 0, S_OK; }
  // An array parameter is only a pointer, so its length is not checked: the caller must provide
  // four elements.
  STDMETHODIMP get_Strobes(DWORD s[4]) override { return std::copy(strobes, strobes + 4, s), S_OK; }
  STDMETHODIMP put_Strobes(const DWORD s[4]) override {
    return Call("put_Strobes"), std::copy(s, s + 4, strobes), S_OK;
  }
  STDMETHODIMP get_Frequency(DOUBLE* hz) override {
    // Converting to double before multiplying keeps large settings from overflowing an integer
    // product. The divisor is the period in nanoseconds: granularity 1 and master period 100 give
    // 1000, hence 1,000,000 Hz. A zero product gives infinity.
    double d = double(pulse.PulseGranularity) * pulse.MasterPeriod * 10;
    *hz = d == 0 ? std::numeric_limits<double>::infinity() : 1e9 / d;
    return S_OK;
  }

  // ---- offsets, gains, statistics ----
  CHAR offsets[3] = {};
  FLOAT gains[3] = {1, 1, 1};
  // Starts as a failure, so a test must set a success code as well as `means` and `proposed`
  // before an analysis yields values.
  HRESULT analyzeResult = E_FAIL;
  USHORT means[3] = {};
  DOUBLE proposed[3] = {};
  DWORD stats[8] = {};  // in the order of INuvGrbStatistic's getters
  ULONGLONG bandwidth = 0;
  STDMETHODIMP get_RedOffset(CHAR* o) override { return *o = offsets[0], S_OK; }
  // Of the three offset setters only this one is recorded, so a page that writes all three adds a
  // single entry.
  STDMETHODIMP put_RedOffset(CHAR o) override {
    return Call("put_RedOffset"), offsets[0] = o, S_OK;
  }
  STDMETHODIMP get_GreenOffset(CHAR* o) override { return *o = offsets[1], S_OK; }
  STDMETHODIMP put_GreenOffset(CHAR o) override { return offsets[1] = o, S_OK; }
  STDMETHODIMP get_BlueOffset(CHAR* o) override { return *o = offsets[2], S_OK; }
  STDMETHODIMP put_BlueOffset(CHAR o) override { return offsets[2] = o, S_OK; }
  STDMETHODIMP get_RedGain(FLOAT* g) override { return *g = gains[0], S_OK; }
  STDMETHODIMP put_RedGain(FLOAT g) override { return PutGain(0, g); }
  STDMETHODIMP get_GreenGain(FLOAT* g) override { return *g = gains[1], S_OK; }
  STDMETHODIMP put_GreenGain(FLOAT g) override { return PutGain(1, g); }
  STDMETHODIMP get_BlueGain(FLOAT* g) override { return *g = gains[2], S_OK; }
  STDMETHODIMP put_BlueGain(FLOAT g) override { return PutGain(2, g); }
  STDMETHODIMP AnalyzeWhiteBalance(USHORT m[3], DOUBLE g[3]) override {
    // On failure neither output array is written.
    if (FAILED(analyzeResult)) return analyzeResult;
    std::copy(means, means + 3, m);
    std::copy(proposed, proposed + 3, g);
    return S_OK;
  }
  STDMETHODIMP get_CameraFrameRate(DWORD* v) override { return *v = stats[0], S_OK; }
  STDMETHODIMP get_CameraClockRate(DWORD* v) override { return *v = stats[1], S_OK; }
  STDMETHODIMP get_HorizontalClocks(DWORD* v) override { return *v = stats[2], S_OK; }
  STDMETHODIMP get_VerticalLines(DWORD* v) override { return *v = stats[3], S_OK; }
  STDMETHODIMP get_GrabbingRate(DWORD* v) override { return *v = stats[4], S_OK; }
  STDMETHODIMP get_GrabbingCount(DWORD* v) override { return *v = stats[5], S_OK; }
  STDMETHODIMP get_DropCount(DWORD* v) override { return *v = stats[6], S_OK; }
  STDMETHODIMP get_OverrunCount(DWORD* v) override { return *v = stats[7], S_OK; }
  STDMETHODIMP get_Bandwidth(ULONGLONG* v) override { return *v = bandwidth, S_OK; }

  // ---- pages: the four of the filter ----
  STDMETHODIMP GetPages(CAUUID* pages) override {
    const CLSID ids[] = {CLSID_TVEx_TerminalPropPage, CLSID_TVEx_PulseGeneratorPropPage,
                         CLSID_TVEx_OffsetGainPropPage, CLSID_TVEx_StatisticPropPage};
    // By the COM contract the caller frees this array with CoTaskMemFree. If the allocation fails,
    // pElems is null and cElems keeps the caller's old value.
    pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof ids));
    if (pages->pElems == nullptr) return E_OUTOFMEMORY;
    pages->cElems = 4;
    std::copy(ids, ids + 4, pages->pElems);
    return S_OK;
  }

 private:
  void Call(const char* name) { calls.emplace_back(name); }
  // A null BSTR conventionally means an empty string. Otherwise the caller receives a fresh copy
  // and must free it with SysFreeString.
  HRESULT GetText(int i, BSTR* t) {
    *t = texts[i].empty() ? nullptr : SysAllocString(texts[i].c_str());
    return S_OK;
  }
  HRESULT PutText(int i, BSTR t) {
    // Null is mapped to empty because a string cannot be built from a null pointer. Either one
    // reads back as null through GetText.
    texts[i] = t != nullptr ? t : u"";
    return S_OK;
  }
  static HRESULT Triple(const DWORD* v, DWORD* a, DWORD* b, DWORD* c) {
    // Null outputs are skipped, so a caller can ask for just one part of the triple.
    if (a) *a = v[0];
    if (b) *b = v[1];
    if (c) *c = v[2];
    return S_OK;
  }
  HRESULT PutGain(int i, FLOAT g) {
    // The finite check is needed for NaN, which compares false with `g < 0`. Zero is accepted;
    // -0.5 is refused and the previous gain stays.
    if (!std::isfinite(g) || g < 0) return E_INVALIDARG;
    gains[i] = g;
    return S_OK;
  }
};

}  // namespace tv::capture_test
