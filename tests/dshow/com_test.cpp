// COM at the binary level: constants, interface slots, aggregation, object
// creation and in-process servers.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "dshow/streams.h"
#include "graph_helpers.h"
#include "win32/module.h"
#include "win32/registry.h"

namespace {

using tv::dshow_test::CallExport;
using tv::dshow_test::CategoryNames;

// Checks the COM layer from its outside. Constants are compared with literal values, objects are
// called through their raw function tables, and classes are created both alone and inside an outer
// object. A class is found either by a registration made in the process or by a module path in the
// registry, and the creation tests follow both routes from "not registered" to "created" and back.
// Those registrations are shared by the whole process, so a test that adds one also removes it,
// and the tests do not depend on their order.
std::string Text(REFGUID g) {
  // A GUID as text is 38 characters: two braces, 32 hexadecimal digits and four hyphens. The 39th
  // element takes the terminator, which the returned string leaves out.
  WCHAR w[39];
  StringFromGUID2(g, w, 39);
  return std::string(w, w + 38);
}

struct GuidCase {
  const char* name;
  // Held by value, because an entry may be a temporary such as the FourCCMap one, which is gone
  // before the test runs.
  GUID guid;
  const char* text;
};

class GuidText : public testing::TestWithParam<GuidCase> {};

// The registry and stored files name these: a wrong digit breaks them silently.
TEST_P(GuidText, MatchesWindows) {
  // The comparison is exact, so the expected text needs the braces and the upper-case digits that
  // StringFromGUID2 writes.
  EXPECT_EQ(Text(GetParam().guid), GetParam().text);
}

// The name field becomes the test's name, so it must be unique in the list and made of letters and
// digits. The MJPG entry checks a derived GUID: MAKEFOURCC puts 'M' (4D) in the lowest byte and
// 'G' (47) in the highest, which gives 47504A4D as the first field.
INSTANTIATE_TEST_SUITE_P(
    Constants, GuidText,
    testing::Values(
        GuidCase{"IClassFactory", IID_IClassFactory, "{00000001-0000-0000-C000-000000000046}"},
        GuidCase{"IPersist", IID_IPersist, "{0000010C-0000-0000-C000-000000000046}"},
        GuidCase{"IMoniker", IID_IMoniker, "{0000000F-0000-0000-C000-000000000046}"},
        GuidCase{"IPropertyBag", IID_IPropertyBag, "{55272A00-42CB-11CE-8135-00AA004BB851}"},
        GuidCase{"ISpecifyPropertyPages", IID_ISpecifyPropertyPages,
                 "{B196B28B-BAB4-101A-B69C-00AA00341D07}"},
        GuidCase{"IPin", IID_IPin, "{56A86891-0AD4-11CE-B03A-0020AF0BA770}"},
        GuidCase{"IBaseFilter", IID_IBaseFilter, "{56A86895-0AD4-11CE-B03A-0020AF0BA770}"},
        GuidCase{"IMemInputPin", IID_IMemInputPin, "{56A8689D-0AD4-11CE-B03A-0020AF0BA770}"},
        GuidCase{"IGraphBuilder", IID_IGraphBuilder, "{56A868A9-0AD4-11CE-B03A-0020AF0BA770}"},
        GuidCase{"IMediaControl", IID_IMediaControl, "{56A868B1-0AD4-11CE-B03A-0020AF0BA770}"},
        GuidCase{"IMediaEventSink", IID_IMediaEventSink, "{56A868A2-0AD4-11CE-B03A-0020AF0BA770}"},
        GuidCase{"ICaptureGraphBuilder2", IID_ICaptureGraphBuilder2,
                 "{93E5A4E0-2D50-11D2-ABFA-00A0C9C6E38D}"},
        GuidCase{"IFilterMapper2", IID_IFilterMapper2, "{B79BB0B0-33C1-11D1-ABE1-00A0C905F375}"},
        GuidCase{"ICreateDevEnum", IID_ICreateDevEnum, "{29840822-5B84-11D0-BD3B-00A0C911CE86}"},
        GuidCase{"IKsPropertySet", IID_IKsPropertySet, "{31EFAC30-515C-11D0-A9AA-00AA0061BE93}"},
        GuidCase{"IFileSinkFilter", IID_IFileSinkFilter, "{A2104830-7C70-11CF-8BCE-00AA00A3F1A6}"},
        GuidCase{"FilterGraph", CLSID_FilterGraph, "{E436EBB3-524F-11CE-9F53-0020AF0BA770}"},
        GuidCase{"CaptureGraphBuilder2", CLSID_CaptureGraphBuilder2,
                 "{BF87B6E1-8C27-11D0-B3F0-00AA003761C5}"},
        GuidCase{"FilterMapper2", CLSID_FilterMapper2, "{CDA42200-BD88-11D0-BD4E-00A0C911CE86}"},
        GuidCase{"SystemDeviceEnum", CLSID_SystemDeviceEnum,
                 "{62BE5D10-60EB-11D0-BD3B-00A0C911CE86}"},
        GuidCase{"AviDest", CLSID_AviDest, "{E2510970-F137-11CE-8B67-00AA00A3F1A6}"},
        GuidCase{"FileWriter", CLSID_FileWriter, "{8596E5F0-0DA5-11D0-BD21-00A0C911CE86}"},
        GuidCase{"VideoCompressorCategory", CLSID_VideoCompressorCategory,
                 "{33D9A760-90C8-11D0-BD43-00A0C911CE86}"},
        GuidCase{"VideoInputDeviceCategory", CLSID_VideoInputDeviceCategory,
                 "{860BB310-5D01-11D0-BD3B-00A0C911CE86}"},
        GuidCase{"LegacyAmFilterCategory", CLSID_LegacyAmFilterCategory,
                 "{083863F1-70DE-11D0-BD40-00A0C911CE86}"},
        GuidCase{"KsCategoryCapture", AM_KSCATEGORY_CAPTURE,
                 "{65E8773D-8F56-11D0-A3B9-00A0C9223196}"},
        GuidCase{"Video", MEDIATYPE_Video, "{73646976-0000-0010-8000-00AA00389B71}"},
        GuidCase{"RGB8", MEDIASUBTYPE_RGB8, "{E436EB7A-524F-11CE-9F53-0020AF0BA770}"},
        GuidCase{"RGB555", MEDIASUBTYPE_RGB555, "{E436EB7C-524F-11CE-9F53-0020AF0BA770}"},
        GuidCase{"RGB24", MEDIASUBTYPE_RGB24, "{E436EB7D-524F-11CE-9F53-0020AF0BA770}"},
        GuidCase{"RGB32", MEDIASUBTYPE_RGB32, "{E436EB7E-524F-11CE-9F53-0020AF0BA770}"},
        GuidCase{"VideoInfo", FORMAT_VideoInfo, "{05589F80-C356-11CE-BF01-00AA0055595A}"},
        GuidCase{"MJPG", FourCCMap(MAKEFOURCC('M', 'J', 'P', 'G')),
                 "{47504A4D-0000-0010-8000-00AA00389B71}"},
        GuidCase{"PinCategoryCapture", PIN_CATEGORY_CAPTURE,
                 "{FB6C4281-0353-11D1-905F-0000C0CC16BA}"},
        GuidCase{"PropSetPin", AMPROPSETID_Pin, "{9B00F101-1567-11D1-B3F1-00AA003761C5}"}),
    [](const testing::TestParamInfo<GuidCase>& info) { return info.param.name; });

struct HresultCase {
  const char* name;
  HRESULT hr;
  // Unsigned, because a failure code has its top bit set: 0x80040204 does not fit a signed 32-bit
  // value, and a braced initialiser would reject the narrowing.
  uint32_t value;
};

class HresultValue : public testing::TestWithParam<HresultCase> {};

TEST_P(HresultValue, MatchesWindows) {
  // The cast keeps the bits, so a negative failure code compares equal to its usual hexadecimal
  // form.
  EXPECT_EQ(uint32_t(GetParam().hr), GetParam().value);
}

// The first entry is a success code with its top bit clear; a caller that tests only for failure
// does not notice it. The last one is computed: ERROR_DISK_FULL is 112, or 0x70, which the macro
// places below 0x8007.
INSTANTIATE_TEST_SUITE_P(
    Constants, HresultValue,
    testing::Values(HresultCase{"NoMoreItems", VFW_S_NO_MORE_ITEMS, 0x00040103},
                    HresultCase{"AlreadyConnected", VFW_E_ALREADY_CONNECTED, 0x80040204},
                    HresultCase{"NotConnected", VFW_E_NOT_CONNECTED, 0x80040209},
                    HresultCase{"NotCommitted", VFW_E_NOT_COMMITTED, 0x80040211},
                    HresultCase{"CannotConnect", VFW_E_CANNOT_CONNECT, 0x80040217},
                    HresultCase{"NotStopped", VFW_E_NOT_STOPPED, 0x80040224},
                    HresultCase{"WrongState", VFW_E_WRONG_STATE, 0x80040227},
                    HresultCase{"TypeNotAccepted", VFW_E_TYPE_NOT_ACCEPTED, 0x8004022A},
                    HresultCase{"PropSetUnsupported", E_PROP_SET_UNSUPPORTED, 0x80070492},
                    HresultCase{"PropIdUnsupported", E_PROP_ID_UNSUPPORTED, 0x80070490},
                    HresultCase{"ClassNotRegistered", REGDB_E_CLASSNOTREG, 0x80040154},
                    HresultCase{"DiskFull", HRESULT_FROM_WIN32(ERROR_DISK_FULL), 0x80070070}),
    [](const testing::TestParamInfo<HresultCase>& info) { return info.param.name; });

// Returns the caller's own reference. The check is an EXPECT because gtest's ASSERT macros cannot
// be used in a function that returns a value, so callers test the pointer for null before they use
// it.
template <class T>
T* Create(REFCLSID clsid, REFIID iid) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &p), S_OK);
  // No pointer adjustment happens in a cast from void*, so T has to be exactly the interface that
  // `iid` names.
  return static_cast<T*>(p);
}

// What a C client does: the object's first word points at its table of
// functions, each taking the interface pointer first.
template <class Fn>
Fn Slot(void* itf, int n) {
  // Slots count from 0 and inherited methods come first: 0 to 2 are QueryInterface, AddRef and
  // Release, so the first method an interface adds to IUnknown is number 3.
  return reinterpret_cast<Fn>((*static_cast<void***>(itf))[n]);
}

// The variables start with values that differ from the expected ones, so a slot that returns S_OK
// without writing its result is caught.
TEST(ComSlots, CClientReachesTheDocumentedMethods) {
  IBaseFilter* writer = Create<IBaseFilter>(CLSID_FileWriter, IID_IBaseFilter);
  ASSERT_NE(writer, nullptr);
  CLSID clsid = GUID_NULL;
  EXPECT_EQ(Slot<HRESULT (*)(void*, CLSID*)>(writer, 3)(writer, &clsid),
            S_OK);  // IPersist::GetClassID
  EXPECT_EQ(clsid, CLSID_FileWriter);
  FILTER_STATE state = State_Running;
  // IPersist ends at slot 3, then Stop, Pause and Run take 4 to 6, which leaves 7 for GetState.
  EXPECT_EQ(Slot<HRESULT (*)(void*, DWORD, FILTER_STATE*)>(writer, 7)(writer, 0, &state),
            S_OK);  // GetState
  EXPECT_EQ(state, State_Stopped);
  IPin* pin = nullptr;
  // SetSyncSource, GetSyncSource and EnumPins take slots 8 to 10 before this one.
  EXPECT_EQ(Slot<HRESULT (*)(void*, LPCWSTR, IPin**)>(writer, 11)(writer, u"in", &pin),
            S_OK);  // FindPin
  ASSERT_NE(pin, nullptr);
  PIN_DIRECTION dir = PINDIR_OUTPUT;
  // IPin starts again at 3 with Connect; QueryDirection is its seventh method, hence 9.
  EXPECT_EQ(Slot<HRESULT (*)(void*, PIN_DIRECTION*)>(pin, 9)(pin, &dir),
            S_OK);  // IPin::QueryDirection
  EXPECT_EQ(dir, PINDIR_INPUT);
  // FindPin handed out a reference, which goes back through the table as well.
  Slot<ULONG (*)(void*)>(pin, 2)(pin);  // Release

  IGraphBuilder* graph = Create<IGraphBuilder>(CLSID_FilterGraph, IID_IGraphBuilder);
  ASSERT_NE(graph, nullptr);
  EXPECT_EQ(Slot<HRESULT (*)(void*, IBaseFilter*, LPCWSTR)>(graph, 3)(graph, writer, u"W"),
            S_OK);  // AddFilter
  IMediaControl* control = nullptr;
  ASSERT_EQ(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control)), S_OK);
  OAFilterState fs = -1;
  // IMediaControl derives from IDispatch, whose four methods take slots 3 to 6. Run, Pause and
  // Stop follow at 7 to 9.
  EXPECT_EQ(Slot<HRESULT (*)(void*, LONG, OAFilterState*)>(control, 10)(control, 0, &fs),
            S_OK);  // GetState
  EXPECT_EQ(fs, State_Stopped);
  control->Release();
  graph->Release();
  writer->Release();
}

// An outer object that aggregates the File Writer and counts its own references.
struct Outer final : IUnknown {
  // Starts at 1 for the test itself. Release never deletes, since the object lives on the test's
  // stack, so the count can be read after any call.
  ULONG refs = 1;
  // The inner object's own IUnknown. It must be set before a query for anything but IUnknown,
  // because it is used without a null check.
  IUnknown* inner = nullptr;
  STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override {
    // COM compares objects by their IUnknown pointer. Forwarding this query would give the
    // aggregate a second identity.
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    // There is no AddRef here: the interface that the inner object returns counts on this object,
    // so adding one would count the reference twice.
    return inner->QueryInterface(riid, ppv);
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
  STDMETHODIMP_(ULONG) Release() override { return --refs; }
};

TEST(ComAggregation, InnerInterfacesCountOnTheOuterObject) {
  Outer outer;
  void* p = nullptr;
  // An aggregated object may be asked only for IUnknown at creation, since that pointer is the one
  // way the outer object can hold the inner one without counting on itself.
  EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, &outer, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            CLASS_E_NOAGGREGATION);
  ASSERT_EQ(CoCreateInstance(CLSID_FileWriter, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown, &p),
            S_OK);
  // This pointer counts on the inner object alone, so `outer.refs` is still 1.
  outer.inner = static_cast<IUnknown*>(p);
  IFileSinkFilter* sink = nullptr;
  ASSERT_EQ(outer.QueryInterface(IID_IFileSinkFilter, reinterpret_cast<void**>(&sink)), S_OK);
  EXPECT_EQ(outer.refs, 2u);  // the interface's reference went to the outer object
  IUnknown* identity = nullptr;
  // The query goes from the inner interface to the outer object and raises its count to 3; the two
  // releases below bring it back to 1.
  ASSERT_EQ(sink->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
  EXPECT_EQ(identity, &outer);
  identity->Release();
  sink->Release();
  EXPECT_EQ(outer.refs, 1u);
  // The inner object's own count stayed at 1 all along. Had the sink's reference been taken there,
  // a leftover would show here.
  EXPECT_EQ(outer.inner->Release(), 0u);
}

// {A1B2C3D4-0000-4000-8000-000000000001}
TV_DEFINE_GUID(CLSID_LocalTest, 0xA1B2C3D4, 0, 0x4000, 0x80, 0, 0, 0, 0, 0, 0, 1);

// A filter without pins, enough to be created and asked for its class. The id given to the base
// class is the one GetClassID must report.
class CountingFilter final : public CBaseFilter {
 public:
  explicit CountingFilter(LPUNKNOWN outer)
      : CBaseFilter(u"local", outer, &m_lock, CLSID_LocalTest) {}
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

 private:
  CCritSec m_lock;
};

// The factory's callback. It cannot report a failure of its own, so the HRESULT keeps the value
// its caller gave it.
CUnknown* CreateCounting(LPUNKNOWN outer, HRESULT*) {
  return new CountingFilter(outer);
}

TEST(CoCreateInstance, FindsProcessRegistrationsUntilRevoked) {
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_LocalTest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(p, nullptr);
  // Static, so that the pointer given to the factory stays valid however long a reference to the
  // factory lives.
  static const CFactoryTemplate tmpl{u"local", &CLSID_LocalTest, CreateCounting, nullptr, nullptr};
  IClassFactory* factory = new CClassFactory(&tmpl);
  DWORD cookie = 0;
  ASSERT_EQ(CoRegisterClassObject(CLSID_LocalTest, factory, CLSCTX_INPROC_SERVER,
                                  REGCLS_MULTIPLEUSE, &cookie),
            S_OK);
  // The registration holds its own reference, so the factory outlives this release and goes on
  // serving creations until the cookie is revoked.
  factory->Release();
  ASSERT_EQ(CoCreateInstance(CLSID_LocalTest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            S_OK);
  CLSID got = GUID_NULL;
  static_cast<IBaseFilter*>(p)->GetClassID(&got);
  EXPECT_EQ(got, CLSID_LocalTest);
  static_cast<IBaseFilter*>(p)->Release();
  EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
  // A cookie is good for one revocation; the second one is reported as a bad argument.
  EXPECT_EQ(CoRevokeClassObject(cookie), E_INVALIDARG);
  EXPECT_EQ(CoCreateInstance(CLSID_LocalTest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            REGDB_E_CLASSNOTREG);
  // The class does exist in the process, but only a server in another process was asked for, so
  // the error differs from that of an unknown class.
  EXPECT_EQ(CoCreateInstance(CLSID_FileWriter, nullptr, CLSCTX_LOCAL_SERVER, IID_IBaseFilter, &p),
            CLASS_E_CLASSNOTAVAILABLE);
}

// Uses the same class id as the test above, without a factory. An unknown class and a class whose
// module cannot be loaded must give different errors.
TEST(CoCreateInstance, RegisteredModuleThatIsMissingIsReported) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyW(HKEY_CLASSES_ROOT,
                          u"CLSID\\{A1B2C3D4-0000-4000-8000-000000000001}\\InprocServer32", &key),
            ERROR_SUCCESS);
  // An array rather than a pointer, so that sizeof gives the byte count the registry wants,
  // terminator included: 22 characters and the terminator make 46 bytes.
  const char16_t path[] = u"/nonexistent/plugin.so";
  RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
  RegCloseKey(key);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_LocalTest, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
            CO_E_DLLNOTFOUND);
  // The sub-key goes first, because RegDeleteKeyW refuses a key that still has sub-keys.
  RegDeleteKeyW(HKEY_CLASSES_ROOT,
                u"CLSID\\{A1B2C3D4-0000-4000-8000-000000000001}\\InprocServer32");
  RegDeleteKeyW(HKEY_CLASSES_ROOT, u"CLSID\\{A1B2C3D4-0000-4000-8000-000000000001}");
}

// {5C2E6D10-7A4B-4E55-9C3B-2B8D6F1E4A01}, the plug-in's filter.
TV_DEFINE_GUID(CLSID_TestPluginFilter, 0x5C2E6D10, 0x7A4B, 0x4E55, 0x9C, 0x3B, 0x2B, 0x8D, 0x6F,
               0x1E, 0x4A, 0x01);

TEST(InprocServer, RegistersCreatesListsAndUnregisters) {
  // The category has to be empty at the start, since the later check compares its whole list with
  // a single name.
  EXPECT_FALSE(
      CategoryNames(CLSID_VideoInputDeviceCategory).has_value());  // empty: S_FALSE, no enumerator
  std::string narrow = TV_TEST_DSHOW_PLUGIN;
  std::u16string path(narrow.begin(), narrow.end());  // a build path: ASCII
  // The test's own handle keeps the module loaded for the direct calls to its exports, whatever
  // the creation calls do with theirs.
  HMODULE plugin = LoadLibraryW(path.c_str());
  ASSERT_NE(plugin, nullptr);
  ASSERT_EQ(CallExport(plugin, "DllRegisterServer"), S_OK);

  IBaseFilter* filter = Create<IBaseFilter>(CLSID_TestPluginFilter, IID_IBaseFilter);
  ASSERT_NE(filter, nullptr);
  CLSID got = GUID_NULL;
  filter->GetClassID(&got);
  EXPECT_EQ(got, CLSID_TestPluginFilter);
  EXPECT_EQ(CallExport(plugin, "DllCanUnloadNow"), S_FALSE);  // an object is alive
  filter->Release();
  auto names = CategoryNames(CLSID_VideoInputDeviceCategory);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, std::vector<std::u16string>{u"Test Plug-in Source"});

  ASSERT_EQ(CallExport(plugin, "DllUnregisterServer"), S_OK);
  void* p = nullptr;
  EXPECT_EQ(
      CoCreateInstance(CLSID_TestPluginFilter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, &p),
      REGDB_E_CLASSNOTREG);
  // Unregistering has to undo both entries: the class, checked just above, and its place in the
  // category.
  EXPECT_FALSE(CategoryNames(CLSID_VideoInputDeviceCategory).has_value());
  // Comes last, after the filter's release: code of an unloaded module can no longer be called.
  FreeLibrary(plugin);
}

TEST(ErrorText, KnownCodesHaveTextAndBuffersAreRespected) {
  WCHAR text[128];
  DWORD n = AMGetErrorTextW(VFW_E_NOT_CONNECTED, text, 128);
  EXPECT_EQ(std::u16string(text),
            u"The operation cannot be performed because the pins are not connected.");
  EXPECT_EQ(n, std::u16string(text).size());
  // The size counts the terminator, so a buffer of 4 holds three characters, and the result is the
  // number actually written.
  EXPECT_EQ(AMGetErrorTextW(VFW_E_NOT_CONNECTED, text, 4), 3u);
  EXPECT_EQ(std::u16string(text), u"The");
  // An unknown code gives length 0 and no substitute text.
  EXPECT_EQ(AMGetErrorTextW(HRESULT(0x8badf00d), text, 128), 0u);
}

}  // namespace
