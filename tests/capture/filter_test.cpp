// The capture filter without a running stream: registration, creation, the
// interface sets, media types, stored settings and the control interfaces.
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>

#include "../api/port_holder.h"
#include "capture_fixture.h"
#include "tv_test.h"

namespace capturetest {
namespace {

using tv::dshow_test::RecordingSink;

const std::u16string kName = u"Tessaview Express Streaming";

// How often `name` is listed in the category, each time bound to `clsid`.
int Listed(REFCLSID category, const std::u16string& name, const std::u16string& clsid) {
  // CategoryNames fills clsids in step with the names, so entry i of both belongs together. A
  // category that gives no names counts as 0.
  std::vector<std::u16string> clsids;
  auto names = tv::dshow_test::CategoryNames(category, &clsids);
  int n = 0;
  for (size_t i = 0; names && i < names->size(); ++i) {
    if ((*names)[i] != name) continue;
    EXPECT_EQ(clsids[i], clsid);
    ++n;
  }
  return n;
}

// A GUID in braces is 38 characters and its terminator makes 39, so 40 is enough. StringFromGUID2
// returns 0 when the buffer is too small, hence the check.
std::u16string ClsidText(REFCLSID clsid) {
  WCHAR text[40];
  EXPECT_GT(StringFromGUID2(clsid, text, 40), 0);
  return text;
}

// A plain TEST, not the CaptureTest fixture, whose SetUp would register the module first. It ends
// with both modules unregistered; fixture tests that run later register the capture module anew.
TEST(CaptureServer, RegistersInTheVideoInputAndCaptureCategoriesAndUnregisters) {
  HMODULE module = CaptureModule();
  ASSERT_NE(module, nullptr);
  const std::u16string clsid = ClsidText(CLSID_TVEx_Ds);
  const std::u16string chromaName = u"ZNT Raw to RGB32 converter";
  const std::u16string chromaClsid = ClsidText(CLSID_Chromafold);
  // Order of the counts: the capture filter in the video input, capture and legacy categories,
  // then Chromafold in the legacy one. Expecting exactly 1 in each place also rules out double
  // entries.
  auto listed = [&] {
    return std::vector<int>{Listed(CLSID_VideoInputDeviceCategory, kName, clsid),
                            Listed(AM_KSCATEGORY_CAPTURE, kName, clsid),
                            Listed(CLSID_LegacyAmFilterCategory, kName, clsid),
                            Listed(CLSID_LegacyAmFilterCategory, chromaName, chromaClsid)};
  };
  // Whatever an earlier test left: unregistering what is not there fails.
  CallExport(module, "DllUnregisterServer");
  CallExport(ChromafoldModule(), "DllUnregisterServer");
  EXPECT_EQ(listed(), (std::vector<int>{0, 0, 0, 0}));
  ASSERT_EQ(CallExport(module, "DllRegisterServer"), S_OK);
  ASSERT_EQ(CallExport(ChromafoldModule(), "DllRegisterServer"), S_OK);
  EXPECT_EQ(listed(), (std::vector<int>{1, 1, 1, 1}));
  ASSERT_EQ(CallExport(module, "DllUnregisterServer"), S_OK);
  ASSERT_EQ(CallExport(ChromafoldModule(), "DllUnregisterServer"), S_OK);
  EXPECT_EQ(listed(), (std::vector<int>{0, 0, 0, 0}));
  void* p = nullptr;
  // This code comes from COM's own class lookup, so the class entry is gone too and not just the
  // category entries.
  EXPECT_EQ(CoCreateInstance(CLSID_TVEx_Ds, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            REGDB_E_CLASSNOTREG);
}

// SetUp has registered the class but no host is started, so the lookup succeeds and the filter's
// own creation fails: E_FAIL here, against REGDB_E_CLASSNOTREG for an unregistered class.
TEST_F(CaptureTest, WithoutACardCreationFailsAndStoresNothing) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_TVEx_Ds, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            E_FAIL);
  EXPECT_EQ(p, nullptr);
  HKEY key = nullptr;
  // SetUp deleted this key, so finding it here would mean that the failed creation had written
  // settings.
  EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Zentak\\TVEx_DS", 0, KEY_READ, &key),
            ERROR_FILE_NOT_FOUND);
}

struct InterfaceRow {
  const char* name;
  const IID* iid;
  bool onFilter, onPin;
};

// The last row is expected on neither object: IMemInputPin belongs to input pins, and this
// filter's pin is an output.
const InterfaceRow kInterfaces[] = {
    {"IBaseFilter", &IID_IBaseFilter, true, false},
    {"IPin", &IID_IPin, false, true},
    {"ISpecifyPropertyPages", &IID_ISpecifyPropertyPages, true, true},
    {"INuvGrbOffsetGain", &IID_INuvGrbOffsetGain, true, false},
    {"IKsPropertySet", &IID_IKsPropertySet, true, true},
    {"IAMStreamConfig", &IID_IAMStreamConfig, true, true},
    {"IAMFilterMiscFlags", &IID_IAMFilterMiscFlags, true, false},
    {"INuvGrbStatistic", &IID_INuvGrbStatistic, true, false},
    {"INuvGrbInternal", &IID_INuvGrbInternal, true, true},
    {"INuvGrbPulseGenerator", &IID_INuvGrbPulseGenerator, true, true},
    {"INuvGrbUART", &IID_INuvGrbUART, true, true},
    {"INuvGrbCameraParameters", &IID_INuvGrbCameraParameters, false, true},
    {"INuvGrbLoadSaveConfigFile", &IID_INuvGrbLoadSaveConfigFile, false, true},
    {"INuvGrbRawStream", &IID_INuvGrbRawStream, false, true},
    {"IMemInputPin", &IID_IMemInputPin, false, false},
};

TEST_F(CaptureTest, FilterAndPinAnswerTheirInterfaceSets) {
  StartHost();
  CreateFilter();
  for (const InterfaceRow& row : kInterfaces) {
    for (auto [object, expected, where] :
         {std::tuple{static_cast<IUnknown*>(filter_), row.onFilter, "filter"},
          {static_cast<IUnknown*>(pin_), row.onPin, "pin"}}) {
      // A non-null start value, so that the null expected after a refusal must have been written
      // by QueryInterface.
      void* p = reinterpret_cast<void*>(1);
      HRESULT hr = object->QueryInterface(*row.iid, &p);
      EXPECT_EQ(hr, expected ? S_OK : E_NOINTERFACE) << row.name << " on the " << where;
      if (hr == S_OK)
        static_cast<IUnknown*>(p)->Release();
      else
        EXPECT_EQ(p, nullptr);
    }
  }
  // The pin's interfaces the filter forwards are the pin's own.
  auto* viaFilter = Query<IAMStreamConfig>(filter_, IID_IAMStreamConfig);
  // Equal pointers show that the filter hands out the pin's own interface and not a second one
  // with a state of its own. Both queries took a reference, so both are released.
  auto* viaPin = Query<IAMStreamConfig>(pin_, IID_IAMStreamConfig);
  EXPECT_EQ(viaFilter, viaPin);
  viaFilter->Release();
  viaPin->Release();

  PIN_INFO info;
  ASSERT_EQ(pin_->QueryPinInfo(&info), S_OK);
  EXPECT_EQ(std::u16string(info.achName), u"Output 1");
  EXPECT_EQ(info.dir, PINDIR_OUTPUT);
  // QueryPinInfo returns the filter with a reference added, which the caller has to release; left
  // out, it would keep the filter alive past ReleaseFilter.
  info.pFilter->Release();
}

TEST_F(CaptureTest, PagesFlagsPinCategoryAndDefaultFormat) {
  StartHost();
  CreateFilter();
  // GetPages allocates the array with the COM allocator and leaves it to the caller, so the GUIDs
  // are copied out before CoTaskMemFree. Comparing vectors fixes the order of the pages as well as
  // the set.
  auto pages = [](IUnknown* object) {
    auto* spp = Query<ISpecifyPropertyPages>(object, IID_ISpecifyPropertyPages);
    EXPECT_EQ(spp->GetPages(nullptr), E_POINTER);
    CAUUID uuids{};
    EXPECT_EQ(spp->GetPages(&uuids), S_OK);
    std::vector<GUID> out(uuids.pElems, uuids.pElems + uuids.cElems);
    CoTaskMemFree(uuids.pElems);
    spp->Release();
    return out;
  };
  EXPECT_EQ(pages(filter_),
            (std::vector<GUID>{CLSID_TVEx_TerminalPropPage, CLSID_TVEx_PulseGeneratorPropPage,
                               CLSID_TVEx_OffsetGainPropPage, CLSID_TVEx_StatisticPropPage}));
  EXPECT_EQ(pages(pin_), (std::vector<GUID>{CLSID_TVEx_CameraPropPage}));

  auto* flags = Query<IAMFilterMiscFlags>(filter_, IID_IAMFilterMiscFlags);
  EXPECT_EQ(flags->GetMiscFlags(), 2u);
  flags->Release();

  auto* props = Query<IKsPropertySet>(filter_, IID_IKsPropertySet);
  GUID category = GUID_NULL;
  DWORD returned = 0;
  // The buffer rules in turn: the full 16 bytes of a GUID succeed, a null buffer with a count
  // pointer succeeds as a size query, 15 bytes are one too few, and with neither buffer nor count
  // there is nowhere to put an answer.
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category,
                       sizeof category, &returned),
            S_OK);
  EXPECT_EQ(category, PIN_CATEGORY_CAPTURE);
  EXPECT_EQ(returned, 16u);
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, &returned),
            S_OK);
  EXPECT_EQ(
      props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 15, &returned),
      E_UNEXPECTED);
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, nullptr),
            E_POINTER);
  // A foreign property set and an unknown id within the right set have separate error codes, so a
  // caller can tell which of the two was wrong.
  EXPECT_EQ(props->Get(GUID_NULL, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16, &returned),
            E_PROP_SET_UNSUPPORTED);
  EXPECT_EQ(props->Get(AMPROPSETID_Pin, 1, nullptr, 0, &category, 16, &returned),
            E_PROP_ID_UNSUPPORTED);
  DWORD support = 0;
  EXPECT_EQ(props->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, &support), S_OK);
  EXPECT_EQ(support, DWORD(KSPROPERTY_SUPPORT_GET));
  EXPECT_EQ(props->Set(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, &category, 16),
            E_NOTIMPL);
  props->Release();

  // From an empty registry: 640 x 480, top-down RGB32.
  auto* config = Query<IAMStreamConfig>(pin_, IID_IAMStreamConfig);
  AM_MEDIA_TYPE* mt = nullptr;
  ASSERT_EQ(config->GetFormat(&mt), S_OK);
  EXPECT_EQ(mt->majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt->subtype, MEDIASUBTYPE_RGB32);
  EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
  ASSERT_EQ(mt->cbFormat, sizeof(VIDEOINFOHEADER));
  const BITMAPINFOHEADER& bmi = reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader;
  EXPECT_EQ(bmi.biWidth, 640);
  // A negative height marks rows stored from the top down. The image size is worked out from its
  // absolute value: 640 x 4 x 480 = 1228800 bytes.
  EXPECT_EQ(bmi.biHeight, -480);
  EXPECT_EQ(bmi.biBitCount, 32);
  EXPECT_EQ(bmi.biSizeImage, 640u * 4 * 480);
  DeleteMediaType(mt);
  int count = -1, size = -1;
  EXPECT_EQ(config->GetNumberOfCapabilities(&count, &size), S_OK);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(config->GetStreamCaps(0, &mt, nullptr), E_FAIL);
  config->Release();
}

// One row of the media-type table: what the pin offers for a camera set-up.
struct TypeRow {
  const char* name;
  // With false the table expects RGB32 for each depth it lists; with true the subtype follows the
  // depth, RGB8 for 8 bits and RGB555 for 10, 12 and 16.
  bool raw;
  DWORD bitDepth;
  BYTE bayer;
  DWORD width;
  const GUID* subtype;
  WORD bitCount;
  DWORD stride;
  DWORD depthWord;  // 0: colour entries instead
};

// gtest finds this overload through the namespace of the type and prints the row's name in its
// messages instead of the raw bytes.
void PrintTo(const TypeRow& r, std::ostream* os) {
  *os << r.name;
}

// Strides worked out: RGB32 takes 4 bytes a pixel, so 1282 gives 5128. A raw 8-bit row of 1282
// bytes goes up to 1284; a raw 12-bit row is 1282 x 2 = 2564, already a multiple of 4; 641 x 2 =
// 1282 goes up to 1284.
const TypeRow kTypes[] = {
    {"Mono8", false, 8, 0, 640, &MEDIASUBTYPE_RGB32, 32, 2560, 0},
    {"Mono12", false, 12, 0, 640, &MEDIASUBTYPE_RGB32, 32, 2560, 12},
    {"Bayer8OddWidth", false, 8, 1, 1282, &MEDIASUBTYPE_RGB32, 32, 5128, 0},
    {"Rgb24", false, 24, 0, 320, &MEDIASUBTYPE_RGB32, 32, 1280, 24},
    // Rows of the raw stream round up to 4 bytes.
    {"Raw8Width1282", true, 8, 0, 1282, &MEDIASUBTYPE_RGB8, 8, 1284, 0},
    {"Raw12Width1282", true, 12, 0, 1282, &MEDIASUBTYPE_RGB555, 16, 2564, 12},
    {"Raw10BayerOddWidth", true, 10, 1, 641, &MEDIASUBTYPE_RGB555, 16, 1284, 10},
    {"Raw16", true, 16, 0, 64, &MEDIASUBTYPE_RGB555, 16, 128, 16},
};

class CaptureTypes : public CaptureTest, public ::testing::WithParamInterface<TypeRow> {};

TEST_P(CaptureTypes, OfferedTypeFollowsTheSettings) {
  const TypeRow& row = GetParam();
  StartHost();
  CreateFilter();
  auto* raw = Query<INuvGrbRawStream>(pin_, IID_INuvGrbRawStream);
  // COM's VARIANT_TRUE is -1, not 1, and the getters of this kind are compared with -1 as well.
  EXPECT_EQ(raw->put_RawStream(row.raw ? -1 : 0), S_OK);
  raw->Release();
  SetSize(row.width, 100);
  EXPECT_EQ(camera_->put_BitDepth(row.bitDepth), S_OK);
  EXPECT_EQ(camera_->put_BayerPattern(row.bayer), S_OK);

  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  ASSERT_EQ(types->Next(1, &mt, &got), S_OK);
  // S_FALSE at the second call shows that the pin offers exactly one type. The type from the first
  // call is still in mt; it is checked and freed below.
  EXPECT_EQ(types->Next(1, &mt + 0, &got), S_FALSE);
  types->Release();

  EXPECT_EQ(mt->majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt->subtype, *row.subtype);
  EXPECT_EQ(mt->formattype, FORMAT_VideoInfo);
  EXPECT_TRUE(mt->bFixedSizeSamples);
  EXPECT_FALSE(mt->bTemporalCompression);
  // VIDEOINFO and not the shorter VIDEOINFOHEADER: the block also carries mask words and colour
  // entries. They are read by offset further down, so the size is asserted first.
  ASSERT_EQ(mt->cbFormat, sizeof(VIDEOINFO));
  const VIDEOINFO& vi = *reinterpret_cast<const VIDEOINFO*>(mt->pbFormat);
  EXPECT_EQ(vi.bmiHeader.biSize, 40u);
  EXPECT_EQ(vi.bmiHeader.biWidth, LONG(row.width));
  EXPECT_EQ(vi.bmiHeader.biHeight, -100);
  EXPECT_EQ(vi.bmiHeader.biPlanes, 1);
  EXPECT_EQ(vi.bmiHeader.biBitCount, row.bitCount);
  EXPECT_EQ(vi.bmiHeader.biCompression, DWORD(BI_RGB));
  EXPECT_EQ(vi.bmiHeader.biSizeImage, row.stride * 100);
  EXPECT_EQ(mt->lSampleSize, row.stride * 100);
  DWORD word = 0;
  // VIDEOINFOHEADER ends at 88: two 16-byte rectangles, two 4-byte rates, an 8-byte frame time and
  // the 40-byte bitmap header. The first mask word, right behind it, carries the bit depth, or 0
  // when colour entries are given.
  memcpy(&word, mt->pbFormat + 88, 4);
  EXPECT_EQ(word, row.depthWord);
  // The colour entries follow the three mask words.
  RGBQUAD entry200;
  // Three mask words of 4 bytes put the entries at 88 + 12 = 100, so entry 200 lies at 100 + 800 =
  // 900. Its green equals its index when colour entries are given, and is 0 when the depth word is
  // used.
  memcpy(&entry200, mt->pbFormat + 100 + 200 * 4, 4);
  EXPECT_EQ(entry200.rgbGreen, row.depthWord == 0 ? 200 : 0);
  EXPECT_EQ(pin_->QueryAccept(mt), S_OK);
  DeleteMediaType(mt);
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureTypes, ::testing::ValuesIn(kTypes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, RawStreamRefusesColourDepthsAndBadTypesAreRefused) {
  StartHost();
  CreateFilter();
  auto* raw = Query<INuvGrbRawStream>(pin_, IID_INuvGrbRawStream);
  EXPECT_EQ(raw->put_RawStream(-1), S_OK);
  EXPECT_EQ(camera_->put_BitDepth(24), S_OK);
  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  // The raw stream has no type for 24-bit colour, so the enumerator has nothing to give; the test
  // leaves open with which code it says so.
  EXPECT_NE(types->Next(1, &mt, &got), S_OK);
  EXPECT_EQ(got, 0u);
  types->Release();

  // What the pin offers for 640 x 480 RGB32, and what it is not.
  EXPECT_EQ(raw->put_RawStream(0), S_OK);
  EXPECT_EQ(camera_->put_BitDepth(8), S_OK);
  raw->Release();
  ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
  ASSERT_EQ(types->Next(1, &mt, &got), S_OK);
  types->Release();
  // CMediaType copies the format block along with the type, so mt can be freed and the rows below
  // can each alter a copy of their own.
  CMediaType offered(*mt);
  DeleteMediaType(mt);
  EXPECT_EQ(pin_->QueryAccept(&offered), S_OK);
  // The reference points into the format block of m, so it holds only until that block is replaced
  // or freed.
  auto header = [](CMediaType& m) -> BITMAPINFOHEADER& {
    return reinterpret_cast<VIDEOINFOHEADER*>(m.Format())->bmiHeader;
  };
  // Each row spoils one property of a type the pin has just accepted, so a refusal can be put down
  // to that property. A biHeight of 480 instead of -480, for example, keeps the size and changes
  // only the row order.
  struct {
    const char* what;
    std::function<void(CMediaType&)> spoil;
  } refused[] = {
      {"short format block", [](CMediaType& m) { m.cbFormat = sizeof(VIDEOINFOHEADER) - 1; }},
      {"no format block", [](CMediaType& m) { m.ResetFormatBuffer(); }},
      {"variable size", [](CMediaType& m) { m.SetVariableSize(); }},
      {"raw subtype", [](CMediaType& m) { m.SetSubtype(&MEDIASUBTYPE_RGB8); }},
      {"other width", [&](CMediaType& m) { header(m).biWidth = 641; }},
      {"bottom-up", [&](CMediaType& m) { header(m).biHeight = 480; }},
      {"other bit count", [&](CMediaType& m) { header(m).biBitCount = 24; }},
  };
  for (auto& r : refused) {
    CMediaType m = offered;
    r.spoil(m);
    // S_FALSE is a success code to the SUCCEEDED macro, hence the comparison with the exact value.
    EXPECT_EQ(pin_->QueryAccept(&m), S_FALSE) << r.what;
  }
}

// The record layout the registry keeps, read back byte by byte.
template <typename T>
T At(const std::vector<BYTE>& bytes, size_t offset) {
  // An offset past the end fails the check and returns these zeros without reading outside the
  // vector. The bytes are copied rather than cast, since an offset such as 100 is not aligned for
  // a double.
  T v{};
  EXPECT_LE(offset + sizeof(T), bytes.size());
  if (offset + sizeof(T) <= bytes.size()) memcpy(&v, bytes.data() + offset, sizeof(T));
  return v;
}

TEST_F(CaptureTest, SettingsAreStoredAtReleaseWithTheirLayoutsAndReadBack) {
  StartHost();
  CreateFilter();
  SetSize(1024, 768);
  EXPECT_EQ(camera_->put_BitDepth(12), S_OK);
  // Flags are normalised on the way in: 5 here and -1 for InvertLVAL below are both expected as 1
  // in the record, at offsets 36 and 64.
  EXPECT_EQ(camera_->put_Packed(5), S_OK);
  EXPECT_EQ(camera_->put_WidthPreValid(3), S_OK);
  EXPECT_EQ(camera_->put_HeightPostValid(2), S_OK);
  // This interface counts tap configurations from 0 and the SDK counts its predefined ones from 1,
  // so index 1 is configuration 2, the one compared at offset 40 below.
  EXPECT_EQ(camera_->put_TapConfig(1), S_OK);
  EXPECT_EQ(camera_->put_InvertLVAL(-1), S_OK);
  EXPECT_EQ(camera_->put_BayerPattern(1), S_OK);
  EXPECT_EQ(camera_->put_BayerStart(2), S_OK);
  EXPECT_EQ(camera_->put_Port(1), S_OK);
  auto* pulse = Query<INuvGrbPulseGenerator>(pin_, IID_INuvGrbPulseGenerator);
  // The non-zero values all differ, so two swapped fields would show in the stored bytes.
  NUVGRB_PulseGenerator pg{0, 0, 7, 5, 10, 100, 20, 30};
  EXPECT_EQ(pulse->put_PulseGenerator(&pg), S_OK);
  // A strobe code of 9 is taken here, while the table of bad stored values expects a 10 to be
  // turned down.
  const DWORD strobes[4] = {2, 3, 0, 9};
  EXPECT_EQ(pulse->put_Strobes(strobes), S_OK);
  pulse->Release();
  // The active record's offsets and gains are not part of the settings.
  auto* og = Query<INuvGrbOffsetGain>(filter_, IID_INuvGrbOffsetGain);
  EXPECT_EQ(og->put_RedOffset(-5), S_OK);
  EXPECT_EQ(og->put_BlueGain(2.5f), S_OK);
  og->Release();
  // Letting go of the filter is what writes the settings, so the registry is read only after this,
  // and the other interfaces had to be released before it.
  ReleaseFilter();

  const std::vector<BYTE> info = StoredValue("binPixelInfo");
  // The 8-byte value at offset 116 ends at 124, the whole record. ASSERT stops the test here, as
  // the memcmp below reads the bytes without a bounds check.
  ASSERT_EQ(info.size(), 124u);
  EXPECT_EQ(At<uint64_t>(info, 0), 0u);
  EXPECT_EQ(At<uint32_t>(info, 8), 3u);
  EXPECT_EQ(At<uint32_t>(info, 12), 1024u);
  EXPECT_EQ(At<uint32_t>(info, 24), 768u);
  EXPECT_EQ(At<uint32_t>(info, 28), 2u);
  EXPECT_EQ(At<uint32_t>(info, 32), 12u);
  EXPECT_EQ(At<uint32_t>(info, 36), 1u);
  NUVGRB_TapConfig two;
  NUVGRB_GetPredefinedTapConfig(2, &two);
  EXPECT_EQ(memcmp(info.data() + 40, &two, 11), 0);
  EXPECT_EQ(At<uint32_t>(info, 64), 1u);
  EXPECT_EQ(At<uint8_t>(info, 76), 1);
  EXPECT_EQ(At<uint8_t>(info, 77), 2);
  // The -5 and 2.5 set above went to the active record, so the stored offset and gain are still
  // zero.
  EXPECT_EQ(At<int8_t>(info, 78), 0);
  EXPECT_EQ(At<double>(info, 100), 0.0);
  EXPECT_EQ(At<uint64_t>(info, 108), 0u);
  EXPECT_EQ(At<uint64_t>(info, 116), 0u);
  EXPECT_EQ(StoredValue("binPort"), std::vector<BYTE>{1});
  const std::vector<BYTE> pgBytes = StoredValue("binPulseGenerator");
  ASSERT_EQ(pgBytes.size(), 14u);
  EXPECT_EQ(At<uint8_t>(pgBytes, 0), 0);
  // Six 16-bit values follow from offset 2 and end at 14, the size asserted above. Byte 1 is not
  // checked.
  for (auto [offset, value] : {std::pair{2, 7}, {4, 5}, {6, 10}, {8, 100}, {10, 20}, {12, 30}})
    EXPECT_EQ(At<uint16_t>(pgBytes, size_t(offset)), value) << "offset " << offset;
  const std::vector<BYTE> strobeBytes = StoredValue("binStrobes");
  ASSERT_EQ(strobeBytes.size(), 16u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(At<uint32_t>(strobeBytes, size_t(4 * i)), strobes[i]);

  // A new filter starts from what was stored.
  CreateFilter();
  DWORD v = 0;
  EXPECT_EQ(camera_->get_Width(&v), S_OK);
  EXPECT_EQ(v, 1024u);
  // The record holds the tap bytes and not the index, so getting 1 back means that the loaded
  // bytes were recognised as that predefined configuration.
  EXPECT_EQ(camera_->get_TapConfig(&v), S_OK);
  EXPECT_EQ(v, 1u);
  BYTE port = 0;
  EXPECT_EQ(camera_->get_Port(&port), S_OK);
  EXPECT_EQ(port, 1);
  pulse = Query<INuvGrbPulseGenerator>(pin_, IID_INuvGrbPulseGenerator);
  NUVGRB_PulseGenerator back{};
  EXPECT_EQ(pulse->get_PulseGenerator(&back), S_OK);
  EXPECT_EQ(memcmp(&back, &pg, sizeof pg), 0);
  pulse->Release();
}

// Stored values that are not taken: the record keeps its default.
struct StoredRow {
  const char* name;
  const char* value;
  std::vector<BYTE> bytes;
  DWORD type;
};

void PrintTo(const StoredRow& r, std::ostream* os) {
  *os << r.name;
}

// Begins with a usable record (320 x 200, 8 bits, the first predefined tap configuration) and lets
// edit change it last, so the edit is what a test sees the effect of. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
std::vector<BYTE> PixelInfoBytes(void (*edit)(NUVGRB_RawPixelInfo&)) {
  NUVGRB_RawPixelInfo info{};
  info.cameraData.Width = 320;
  info.cameraData.Height = 200;
  info.cameraData.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &info.cameraData.TapConfig);
  edit(info);
  std::vector<BYTE> b(sizeof info);
  memcpy(b.data(), &info, sizeof info);
  return b;
}

// The reasons differ by row: a port above 1, a wrong registry type, 125 bytes against the record's
// 124, then unusable sizes, taps and gains, and a strobe code of 10 in the second place. 100000 x
// 100000 is 10000000000 pixels, more than 32 bits can hold.
const StoredRow kBadStored[] = {
    {"PortSeven", "binPort", {7}, REG_BINARY},
    {"PortAsDword", "binPort", {1, 0, 0, 0}, REG_DWORD},
    {"PixelInfoTooLong", "binPixelInfo", std::vector<BYTE>(125, 0), REG_BINARY},
    {"PixelInfoWidthZero", "binPixelInfo",
     PixelInfoBytes([](NUVGRB_RawPixelInfo& i) { i.cameraData.Width = 0; }), REG_BINARY},
    {"PixelInfoHugeFrame", "binPixelInfo", PixelInfoBytes([](NUVGRB_RawPixelInfo& i) {
       i.cameraData.Width = 100000;
       i.cameraData.Height = 100000;
     }),
     REG_BINARY},
    {"PixelInfoNoTaps", "binPixelInfo",
     PixelInfoBytes([](NUVGRB_RawPixelInfo& i) { i.cameraData.TapConfig.Taps.Count = 0; }),
     REG_BINARY},
    {"PixelInfoNanGain", "binPixelInfo",
     PixelInfoBytes([](NUVGRB_RawPixelInfo& i) { i.RedGain = std::nan(""); }), REG_BINARY},
    {"PixelInfoNegativeGain", "binPixelInfo",
     PixelInfoBytes([](NUVGRB_RawPixelInfo& i) { i.GreenGain = -1; }), REG_BINARY},
    {"StrobeCodeTen", "binStrobes", {0, 0, 0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, REG_BINARY},
};

class CaptureStored : public CaptureTest, public ::testing::WithParamInterface<StoredRow> {};

TEST_P(CaptureStored, BadValueLeavesTheDefault) {
  const StoredRow& row = GetParam();
  // Written after SetUp has cleared the key and before the filter exists, because the filter takes
  // its stored settings when it is created.
  StoreValue(row.value, row.bytes.data(), DWORD(row.bytes.size()), row.type);
  StartHost();
  CreateFilter();
  // None of these start values is the expected default, so a getter that writes nothing cannot
  // pass.
  DWORD pre = 9, width = 0, post = 9, index = 99;
  BYTE port = 9;
  EXPECT_EQ(camera_->get_WidthTriple(&pre, &width, &post), S_OK);
  EXPECT_EQ(camera_->get_TapConfig(&index), S_OK);
  EXPECT_EQ(camera_->get_Port(&port), S_OK);
  // The width separates the two outcomes: 640 is the default, while 320 would come from a record
  // that was taken after all.
  EXPECT_EQ(std::vector<DWORD>({pre, width, post, index, port}),
            std::vector<DWORD>({0, 640, 0, 0, 0}));
  auto* pulse = Query<INuvGrbPulseGenerator>(pin_, IID_INuvGrbPulseGenerator);
  DWORD strobes[4] = {9, 9, 9, 9};
  EXPECT_EQ(pulse->get_Strobes(strobes), S_OK);
  EXPECT_EQ(std::vector<DWORD>(strobes, strobes + 4), std::vector<DWORD>(4, 0));
  pulse->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureStored, ::testing::ValuesIn(kBadStored),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, ShortStoredValueFillsTheStartAndPointersAreCleared) {
  // The first 16 bytes: reserved, pre-valid width 0 and width 800.
  std::vector<BYTE> head = PixelInfoBytes([](NUVGRB_RawPixelInfo& i) { i.cameraData.Width = 800; });
  // Sixteen bytes end right behind the width at offset 12. The height at offset 24 is not covered
  // and stays at the default 480, while the width becomes 800.
  head.resize(16);
  StoreValue("binPixelInfo", head.data(), DWORD(head.size()));
  StartHost();
  CreateFilter();
  DWORD w = 0, h = 0;
  EXPECT_EQ(camera_->get_Width(&w), S_OK);
  EXPECT_EQ(camera_->get_Height(&h), S_OK);
  EXPECT_EQ(w, 800u);
  EXPECT_EQ(h, 480u);
  ReleaseFilter();

  std::vector<BYTE> withLut = PixelInfoBytes([](NUVGRB_RawPixelInfo& i) {
    i.LutLevels = reinterpret_cast<int32_t*>(uintptr_t(0x1000));
    i.LutValues = reinterpret_cast<int32_t*>(uintptr_t(0x2000));
  });
  // This has to follow ReleaseFilter, which stores the old filter's settings under the same name
  // and would overwrite a value written earlier.
  StoreValue("binPixelInfo", withLut.data(), DWORD(withLut.size()));
  CreateFilter();
  ReleaseFilter();
  const std::vector<BYTE> stored = StoredValue("binPixelInfo");
  // 320 shows that the record was loaded and stored again, so the zeros below are cleared pointers
  // and not just a default record. An address kept in the registry means nothing in a later
  // process.
  EXPECT_EQ(At<uint32_t>(stored, 12), 320u);
  EXPECT_EQ(At<uint64_t>(stored, 108), 0u);
  EXPECT_EQ(At<uint64_t>(stored, 116), 0u);
}

// A setter refuses what the stored settings could not be loaded from, and keeps
// what was there: the next filter starts from the set-up before the refusal, not
// from the defaults.
struct RefusedRow {
  const char* name;
  HRESULT (*put)(INuvGrbCameraParameters* c);
};

void PrintTo(const RefusedRow& r, std::ostream* os) {
  *os << r.name;
}

// The rows act on a 320 x 200 set-up. In 32 bits the margin row would wrap: 0xFFFFFFF0 + 320 gives
// 304, which looks like an ordinary width, so the sum needs more than 32 bits. The height row
// makes 320 x 1000000 pixels from a width that was fine before.
const RefusedRow kRefused[] = {
    {"BayerStartFour", [](INuvGrbCameraParameters* c) { return c->put_BayerStart(4); }},
    {"ValidWidthZero", [](INuvGrbCameraParameters* c) { return c->put_WidthTriple(0, 0, 0); }},
    {"WidthZero", [](INuvGrbCameraParameters* c) { return c->put_Width(0); }},
    {"ValidHeightZero", [](INuvGrbCameraParameters* c) { return c->put_HeightTriple(2, 0, 2); }},
    {"BitDepthZero", [](INuvGrbCameraParameters* c) { return c->put_BitDepth(0); }},
    {"BitDepthSeventeen", [](INuvGrbCameraParameters* c) { return c->put_BitDepth(17); }},
    {"BitDepthFortyNine", [](INuvGrbCameraParameters* c) { return c->put_BitDepth(49); }},
    {"FrameBeyondTheLimit",
     [](INuvGrbCameraParameters* c) { return c->put_HeightTriple(0, 1000000, 0); }},
    {"MarginBeyondTheLimit",
     [](INuvGrbCameraParameters* c) { return c->put_WidthPreValid(0xFFFFFFF0u); }},
};

class CaptureRefused : public CaptureTest, public ::testing::WithParamInterface<RefusedRow> {};

TEST_P(CaptureRefused, SetterRefusesAndTheStoredSetUpLoads) {
  StartHost();
  CreateFilter();
  SetSize(320, 200);
  EXPECT_EQ(camera_->put_BitDepth(12), S_OK);
  EXPECT_EQ(camera_->put_BayerStart(2), S_OK);
  // Reads the set-up through the getters in the order of the wanted vector: three widths, three
  // heights, depth, Bayer start. It is compared before the refused call, after it, and in a new
  // filter.
  auto setUp = [&] {
    DWORD w[3] = {9, 9, 9}, h[3] = {9, 9, 9}, depth = 0, start = 9;
    EXPECT_EQ(camera_->get_WidthTriple(&w[0], &w[1], &w[2]), S_OK);
    EXPECT_EQ(camera_->get_HeightTriple(&h[0], &h[1], &h[2]), S_OK);
    EXPECT_EQ(camera_->get_BitDepth(&depth), S_OK);
    EXPECT_EQ(camera_->get_BayerStart(&start), S_OK);
    return std::vector<DWORD>{w[0], w[1], w[2], h[0], h[1], h[2], depth, start};
  };
  const std::vector<DWORD> want{0, 320, 0, 0, 200, 0, 12, 2};
  EXPECT_EQ(setUp(), want);
  // A setter with several values has to refuse them together: put_HeightTriple(2, 0, 2) must not
  // leave its margins of 2 behind when the valid height is refused.
  EXPECT_EQ(GetParam().put(camera_), E_INVALIDARG);
  EXPECT_EQ(setUp(), want) << "changed by the refused call";
  // Goes through the registry: the release stores the settings and the new filter loads them. A
  // refused value that had slipped in would show there, or make the whole record fall back to its
  // defaults.
  ReleaseFilter();
  CreateFilter();
  EXPECT_EQ(setUp(), want) << "after the filter was created again";
}

INSTANTIATE_TEST_SUITE_P(Table, CaptureRefused, ::testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.name); });

// Two records are in play: the settings, which the size setters change, and the active record,
// which a type query fills from the settings. SettingsApplied tells whether a change is still
// waiting: 0 when it is, -1 when not.
TEST_F(CaptureTest, SizeSettersWaitForTheNextTypeQueryOthersActAtOnce) {
  StartHost();
  CreateFilter();
  auto* internal = Query<INuvGrbInternal>(pin_, IID_INuvGrbInternal);
  SHORT applied = 0;
  EXPECT_EQ(internal->get_SettingsApplied(&applied), S_OK);
  EXPECT_EQ(applied, -1);
  EXPECT_EQ(camera_->put_Width(1024), S_OK);
  EXPECT_EQ(internal->get_SettingsApplied(&applied), S_OK);
  EXPECT_EQ(applied, 0);
  IEnumMediaTypes* types = nullptr;
  ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
  AM_MEDIA_TYPE* mt = nullptr;
  ULONG got = 0;
  // Fetching the type applies the waiting settings, so the new width is in the format and the flag
  // goes back to -1.
  ASSERT_EQ(types->Next(1, &mt, &got), S_OK);
  EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader.biWidth, 1024);
  DeleteMediaType(mt);
  types->Release();
  EXPECT_EQ(internal->get_SettingsApplied(&applied), S_OK);
  EXPECT_EQ(applied, -1);

  // Offsets and gains live in the active record: the next type query replaces them.
  auto* og = Query<INuvGrbOffsetGain>(filter_, IID_INuvGrbOffsetGain);
  EXPECT_EQ(og->put_GreenOffset(-7), S_OK);
  EXPECT_EQ(og->put_RedGain(1.5f), S_OK);
  CHAR offset = 0;
  FLOAT gain = 0;
  EXPECT_EQ(og->get_GreenOffset(&offset), S_OK);
  EXPECT_EQ(og->get_RedGain(&gain), S_OK);
  EXPECT_EQ(offset, -7);
  EXPECT_EQ(gain, 1.5f);
  // NaN compares false with everything, so a plain test for a gain below zero would let it
  // through, and infinity as well.
  for (FLOAT bad : {-0.5f, std::numeric_limits<FLOAT>::infinity(), std::nanf("")})
    EXPECT_EQ(og->put_BlueGain(bad), E_INVALIDARG) << bad;
  ASSERT_EQ(pin_->EnumMediaTypes(&types), S_OK);
  ASSERT_EQ(types->Next(1, &mt, &got), S_OK);
  DeleteMediaType(mt);
  types->Release();
  EXPECT_EQ(og->get_GreenOffset(&offset), S_OK);
  // The settings carry no offsets, so copying them over the active record puts 0 in place of the
  // -7.
  EXPECT_EQ(offset, 0);
  og->Release();

  // Pre-valid sizes and the Bayer start go into both records.
  EXPECT_EQ(camera_->put_BayerStart(3), S_OK);
  DWORD start = 0;
  EXPECT_EQ(camera_->get_BayerStart(&start), S_OK);
  EXPECT_EQ(start, 3u);
  // Still -1 although no type query came in between: the Bayer start was changed in the active
  // record at the same time, so nothing is waiting.
  EXPECT_EQ(internal->get_SettingsApplied(&applied), S_OK);
  EXPECT_EQ(applied, -1);

  // Tap configurations by index; 20 is none of them.
  DWORD index = 0;
  EXPECT_EQ(camera_->put_TapConfig(3), S_OK);
  // An unknown index is answered with S_OK and ignored, unlike the bad port below, which gives
  // E_INVALIDARG. A client has to read the index back to know.
  EXPECT_EQ(camera_->put_TapConfig(20), S_OK);
  EXPECT_EQ(camera_->get_TapConfig(&index), S_OK);
  EXPECT_EQ(index, 3u);
  EXPECT_EQ(camera_->put_Port(2), E_INVALIDARG);
  BYTE port = 9;
  EXPECT_EQ(camera_->get_Port(&port), S_OK);
  EXPECT_EQ(port, 0);

  auto* rawStream = Query<INuvGrbRawStream>(pin_, IID_INuvGrbRawStream);
  EXPECT_EQ(camera_->put_VideoType(1), S_OK);
  // Switching the raw stream on puts the video type back to 0, so the order of these two calls
  // matters.
  EXPECT_EQ(rawStream->put_RawStream(-1), S_OK);
  DWORD type = 9;
  EXPECT_EQ(camera_->get_VideoType(&type), S_OK);
  EXPECT_EQ(type, 0u);
  rawStream->Release();

  hNUVGRB card = nullptr;
  EXPECT_EQ(internal->get_CardHandle(&card), S_OK);
  EXPECT_NE(card, nullptr);
  internal->Release();
}

TEST_F(CaptureTest, TapConfigurationNotPredefinedReadsAllOnes) {
  // Two alternating taps, the first read right to left: a camera no predefined
  // set-up has.
  std::vector<BYTE> bytes = PixelInfoBytes([](NUVGRB_RawPixelInfo& i) {
    NUVGRB_GetPredefinedTapConfig(3, &i.cameraData.TapConfig);
    i.cameraData.TapConfig.Taps.Direction[0] = 1;
  });
  NUVGRB_RawPixelInfo info;
  memcpy(&info, bytes.data(), sizeof info);
  // Checks the premise of the test: the SDK answers 0 for a configuration it does not know. Were
  // this one predefined, the index below would be an ordinary one.
  ASSERT_EQ(NUVGRB_IsTapConfigPredefined(&info.cameraData.TapConfig), 0u);
  StoreValue("binPixelInfo", bytes.data(), DWORD(bytes.size()));
  StartHost();
  CreateFilter();
  DWORD index = 0;
  EXPECT_EQ(camera_->get_TapConfig(&index), S_OK);
  // This fits the two ways of counting: an index is the SDK's number less one, and 0 less one is
  // all ones in a DWORD.
  EXPECT_EQ(index, 0xFFFFFFFFu);
}

struct PulseRow {
  const char* name;
  uint16_t masterWidth, masterPeriod, slaveWidth, slaveDelay;
  const char16_t* refusal;  // null: it starts
};

void PrintTo(const PulseRow& r, std::ostream* os) {
  *os << r.name;
}

// The limits are strict: equal to the period is refused, 99 against 100 passes. The values are
// compared one by one, not added up: in the last row delay 99 plus width 10 goes past the period
// of 100 and the generator still starts.
const PulseRow kPulses[] = {
    {"MasterWidthEqualsPeriod", 100, 100, 10, 10,
     u"Master pulse width should not exceed Master pulse period"},
    {"SlaveWidthEqualsPeriod", 10, 100, 100, 10,
     u"Slave pulse width should not exceed Master pulse period"},
    {"SlaveDelayEqualsPeriod", 10, 100, 10, 100,
     u"Slave pulse delay should not exceed Master pulse period"},
    {"AllBelowThePeriod", 99, 100, 10, 99, nullptr},
};

class CapturePulses : public CaptureTest, public ::testing::WithParamInterface<PulseRow> {};

TEST_P(CapturePulses, StartChecksTheWidthsAgainstThePeriod) {
  const PulseRow& row = GetParam();
  StartHost();
  CreateFilter();
  auto* pulse = Query<INuvGrbPulseGenerator>(filter_, IID_INuvGrbPulseGenerator);
  auto* internal = Query<INuvGrbInternal>(filter_, IID_INuvGrbInternal);
  NUVGRB_PulseGenerator pg{
      0, 0, 0, 3, row.masterWidth, row.masterPeriod, row.slaveWidth, row.slaveDelay};
  EXPECT_EQ(pulse->put_PulseGenerator(&pg), S_OK);
  // Set by hand first, so that the 0 expected after a refused Start shows that Start cleared the
  // flag and did not merely leave it alone.
  EXPECT_EQ(internal->put_PulseGeneratorRunning(-1), S_OK);
  EXPECT_EQ(pulse->Start(), row.refusal == nullptr ? S_OK : E_FAIL);
  SHORT running = 0;
  EXPECT_EQ(internal->get_PulseGeneratorRunning(&running), S_OK);
  EXPECT_EQ(running, row.refusal == nullptr ? -1 : 0);
  if (row.refusal != nullptr) {
    EXPECT_TRUE(Saw(std::u16string(u"Error: ") + row.refusal)) << tv::test::StateDir();
  } else {
    EXPECT_EQ(pulse->Stop(), S_OK);
    EXPECT_EQ(internal->get_PulseGeneratorRunning(&running), S_OK);
    EXPECT_EQ(running, 0);
  }
  DOUBLE hz = 0;
  pg.PulseGranularity = 3;
  pg.MasterPeriod = 1000;
  EXPECT_EQ(pulse->put_PulseGenerator(&pg), S_OK);
  EXPECT_EQ(pulse->get_Frequency(&hz), S_OK);
  // 33333.333 Hz is a period of 30 microseconds; spread over 3 x 1000 counts, that is 10 ns a
  // count.
  EXPECT_NEAR(hz, 33333.333, 0.001);
  pg.PulseGranularity = 0;
  EXPECT_EQ(pulse->put_PulseGenerator(&pg), S_OK);
  EXPECT_EQ(pulse->get_Frequency(&hz), S_OK);
  // Granularity 0 makes the period zero and the frequency infinite. The call still returns S_OK,
  // so a caller has to expect a value that is not finite.
  EXPECT_TRUE(std::isinf(hz));
  internal->Release();
  pulse->Release();
}

INSTANTIATE_TEST_SUITE_P(Table, CapturePulses, ::testing::ValuesIn(kPulses),
                         [](const auto& info) { return std::string(info.param.name); });

// A new filter's pulse generator starts as it comes: its widths and delay are
// below its period.
TEST_F(CaptureTest, DefaultPulseGeneratorStartsWithoutEditing) {
  StartHost();
  CreateFilter();
  auto* pulse = Query<INuvGrbPulseGenerator>(filter_, IID_INuvGrbPulseGenerator);
  NUVGRB_PulseGenerator pg{};
  EXPECT_EQ(pulse->get_PulseGenerator(&pg), S_OK);
  // The slave values are left to Start, which holds them against the same period and would refuse
  // with a message.
  EXPECT_LT(pg.MasterWidth, pg.MasterPeriod);
  EXPECT_EQ(pulse->Start(), S_OK);
  EXPECT_FALSE(Saw(u"should not exceed")) << tv::test::StateDir();
  EXPECT_EQ(pulse->Stop(), S_OK);
  pulse->Release();
}

TEST_F(CaptureTest, CameraFilesLoadIntoTheSettingsAndSaveThem) {
  StartHost();
  CreateFilter();
  auto* files = Query<INuvGrbLoadSaveConfigFile>(pin_, IID_INuvGrbLoadSaveConfigFile);
  auto path = [](const std::string& name) {
    std::string p = tv::test::PrivateFile(name);
    return std::u16string(p.begin(), p.end());
  };
  BSTR missing = SysAllocString(path("missing.cxf").c_str());
  // A missing file also gives S_OK, so the outcome is judged by the content: the width keeps its
  // default and the model stays a null BSTR.
  EXPECT_EQ(files->Load(missing), S_OK);
  SysFreeString(missing);
  DWORD w = 0;
  EXPECT_EQ(camera_->get_Width(&w), S_OK);
  EXPECT_EQ(w, 640u);
  BSTR text = nullptr;
  EXPECT_EQ(camera_->get_Model(&text), S_OK);
  EXPECT_EQ(text, nullptr);

  // Saved from the settings and the texts, loaded into another filter.
  SetSize(800, 600);
  EXPECT_EQ(camera_->put_BitDepth(10), S_OK);
  BSTR model = SysAllocString(u"TV-SIM");
  EXPECT_EQ(camera_->put_Model(model), S_OK);
  // Freed before Save writes the text to the file, so the filter has to hold a copy of its own.
  SysFreeString(model);
  BSTR file = SysAllocString(path("camera.cxf").c_str());
  EXPECT_EQ(files->Save(file), S_OK);
  files->Release();
  ReleaseFilter();
  // ReleaseFilter has just stored 800 x 600. Without clearing, the new filter would start with
  // those values and the load below would prove nothing.
  ClearStoredSettings();
  CreateFilter();
  files = Query<INuvGrbLoadSaveConfigFile>(pin_, IID_INuvGrbLoadSaveConfigFile);
  auto* internal = Query<INuvGrbInternal>(pin_, IID_INuvGrbInternal);
  EXPECT_EQ(files->Load(file), S_OK);
  SysFreeString(file);
  DWORD h = 0, depth = 0;
  EXPECT_EQ(camera_->get_Width(&w), S_OK);
  EXPECT_EQ(camera_->get_Height(&h), S_OK);
  EXPECT_EQ(camera_->get_BitDepth(&depth), S_OK);
  EXPECT_EQ(std::vector<DWORD>({w, h, depth}), std::vector<DWORD>({800, 600, 10}));
  EXPECT_EQ(camera_->get_Model(&text), S_OK);
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(std::u16string(text), u"TV-SIM");
  SysFreeString(text);
  // Loaded into the settings: the stream takes it at the next type query.
  SHORT applied = 0;
  EXPECT_EQ(internal->get_SettingsApplied(&applied), S_OK);
  EXPECT_EQ(applied, 0);

  // A file whose camera cannot be streamed is not taken.
  NUVGRB_CameraParamsW bad{};
  bad.RawPixelInfo.cameraData.Width = 100000;
  bad.RawPixelInfo.cameraData.Height = 100000;
  bad.RawPixelInfo.cameraData.BitDepth = 8;
  NUVGRB_GetPredefinedTapConfig(1, &bad.RawPixelInfo.cameraData.TapConfig);
  const std::u16string badPath = path("huge.cxf");
  // Written with the SDK directly, because the filter's setters refuse a frame beyond the limit
  // and could not produce such a file.
  ASSERT_EQ(NUVGRB_SaveConfigW(badPath.c_str(), &bad), NUVGRB_OK);
  BSTR badFile = SysAllocString(badPath.c_str());
  // Load returns S_OK here too; the width staying at 800 is what shows the refusal.
  EXPECT_EQ(files->Load(badFile), S_OK);
  SysFreeString(badFile);
  EXPECT_EQ(camera_->get_Width(&w), S_OK);
  EXPECT_EQ(w, 800u);
  internal->Release();
  files->Release();
}

TEST_F(CaptureTest, SerialLineTalksToTheCamera) {
  StartHost({}, false);  // the serial line moves on the card's own time
  CreateFilter();
  auto* uart = Query<INuvGrbUART>(filter_, IID_INuvGrbUART);
  EXPECT_EQ(uart->Init(), S_OK);
  EXPECT_EQ(uart->put_BautRate(115200), S_OK);
  DWORD rate = 0;
  EXPECT_EQ(uart->get_BautRate(&rate), S_OK);
  EXPECT_EQ(rate, 115200u);
  BYTE command[] = {'i', '\r'};
  DWORD count = sizeof command;
  EXPECT_EQ(uart->Write(command, &count, 1000), S_OK);
  EXPECT_EQ(count, 2u);
  std::string answer;
  // The answer may come in pieces, so reads are joined until the line end is there. Read replaces
  // n with the count received, hence a fresh n in each round, and a read that brings nothing just
  // leads to the next.
  EXPECT_TRUE(tv::test::WaitFor([&] {
    BYTE buffer[64];
    DWORD n = sizeof buffer;
    uart->Read(buffer, &n, 100);
    answer.append(reinterpret_cast<char*>(buffer), n);
    return answer.find("\r\n") != std::string::npos;
  }));
  EXPECT_EQ(answer, "TV-SIM\r\n");
  EXPECT_EQ(uart->Flush(), S_OK);
  // Gives the claim back; otherwise the second client below could not take port 0.
  EXPECT_EQ(uart->Done(), S_OK);

  // Another client holding the line: Init fails with its message.
  hNUVGRB other = NUVGRB_Init();
  ASSERT_NE(other, nullptr);
  ASSERT_EQ(NUVGRB_UART_InitEx(other, 0), NUVGRB_OK);
  EXPECT_EQ(uart->Init(), E_FAIL);
  EXPECT_TRUE(Saw(u"Message: UART initialization failed"));
  NUVGRB_UART_DoneEx(other, 0);
  NUVGRB_Done(other);
  uart->Release();
}

TEST_F(CaptureTest, LearnFrameSizeCountsEveryTapAndNeedsThePort) {
  StartHost([](tv::cardsim::CardSettings& s) { s.port[0].taps = 2; });
  CreateFilter();
  host_.card().RunFrame(0);                    // the card measures what the camera sends
  EXPECT_EQ(camera_->put_TapConfig(2), S_OK);  // two taps, one channel
  DWORD pixels = 0, lines = 0;
  EXPECT_EQ(camera_->LearnFrameSize(&pixels, &lines), S_OK);
  // The camera sends its 64-pixel line over two taps, 32 on each, and the result has to be the
  // sum. It therefore depends on the two-tap configuration chosen above.
  EXPECT_EQ(pixels, 64u);
  EXPECT_EQ(lines, 16u);
  {
    // Holds port 0 for this block only; it has to be gone before the claim below, which would fail
    // otherwise.
    apitest::PortHolder other({"0"});
    EXPECT_EQ(camera_->LearnFrameSize(&pixels, &lines), E_FAIL);
    EXPECT_TRUE(Saw(u"Can not intitialize videoport"));
  }
  // The port was given back after the first learn: another client may claim it.
  hNUVGRB h = NUVGRB_Init();
  ASSERT_NE(h, nullptr);
  // The filter still exists at this point, so success means that LearnFrameSize gave the port back
  // itself and did not leave that to the filter's release.
  EXPECT_EQ(NUVGRB_GetDMAAccessEx(h, 0), NUVGRB_OK);
  NUVGRB_Done(h);
}

}  // namespace
}  // namespace capturetest
