/*
 * Checks the COM helpers of this Win32 layer: apartment initialisation, BSTR and task memory, GUID
 * text, HRESULT macros, reference counting and VARIANT clearing. Initialisation state belongs to a
 * thread, so those tests work in threads of their own and join them at once, which keeps the state
 * away from other tests. Two tables drive the parameterized cases. Counted, a small IUnknown that
 * keeps a tally of living instances, serves the reference-count test and the VARIANT test as the
 * witness that an object was destroyed.
 */
#include "win32/com.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

namespace {

struct InitStep {
  DWORD mode;  // or ~0u: CoUninitialize
  HRESULT expected;
};

struct InitCase {
  const char* name;
  std::vector<InitStep> steps;
};

// googletest finds this overload by its name and prints the case's name in place of its raw bytes.
void PrintTo(const InitCase& c, std::ostream* os) {
  *os << c.name;
}

// A marker inside the mode column; the loop takes it out before CoInitializeEx could see it, and
// the step's expected value is then ignored.
constexpr DWORD kUninit = ~0u;

class CoInitCounting : public testing::TestWithParam<InitCase> {};

// Each row runs on a fresh thread, so the per-thread state starts clean.
TEST_P(CoInitCounting, FollowsThePerThreadCount) {
  std::thread([&] {
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
      const InitStep& s = GetParam().steps[i];
      if (s.mode == kUninit) {
        CoUninitialize();
        continue;
      }
      EXPECT_EQ(CoInitializeEx(nullptr, s.mode), s.expected) << "step " << i;
    }
  }).join();
}

constexpr DWORD kSta = COINIT_APARTMENTTHREADED;
constexpr DWORD kMta = COINIT_MULTITHREADED;

// Successful calls count, S_FALSE included, and a refused one does not.
// BalancedUninitResetsTheMode therefore needs two CoUninitialize calls before the other mode is
// accepted, while in RefusedCallNeedsNoUninit one is enough after S_OK and RPC_E_CHANGED_MODE.
INSTANTIATE_TEST_SUITE_P(
    Table, CoInitCounting,
    testing::Values(
        InitCase{"FirstIsOkThenFalse", {{kSta, S_OK}, {kSta, S_FALSE}, {kSta, S_FALSE}}},
        InitCase{"OtherModeIsRefused", {{kMta, S_OK}, {kSta, RPC_E_CHANGED_MODE}, {kMta, S_FALSE}}},
        InitCase{"FlagsDoNotChangeTheMode",
                 {{kSta | COINIT_DISABLE_OLE1DDE, S_OK}, {kSta, S_FALSE}}},
        InitCase{"BalancedUninitResetsTheMode",
                 {{kSta, S_OK}, {kSta, S_FALSE}, {kUninit, 0}, {kUninit, 0}, {kMta, S_OK}}},
        InitCase{"RefusedCallNeedsNoUninit",
                 {{kSta, S_OK}, {kMta, RPC_E_CHANGED_MODE}, {kUninit, 0}, {kMta, S_OK}}},
        InitCase{"PartialUninitKeepsTheMode",
                 {{kSta, S_OK}, {kSta, S_FALSE}, {kUninit, 0}, {kMta, RPC_E_CHANGED_MODE}}}),
    [](const testing::TestParamInfo<InitCase>& info) { return info.param.name; });

TEST(CoInit, ThreadsAreIndependentAndReservedMustBeNull) {
  std::thread([] {
    EXPECT_EQ(CoInitialize(nullptr), S_OK);
    std::thread([] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK); }).join();
    int reserved = 0;
    EXPECT_EQ(CoInitializeEx(&reserved, COINIT_APARTMENTTHREADED), E_INVALIDARG);
    CoUninitialize();
  }).join();
}

TEST(Bstr, LengthPrefixAndTerminator) {
  BSTR b = SysAllocString(u"hello");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 5u);
  EXPECT_EQ(SysStringByteLen(b), 10u);
  // The four bytes before the text hold its length in bytes without the terminator: 5 characters
  // of 2 bytes make 10.
  EXPECT_EQ(reinterpret_cast<const uint32_t*>(b)[-1], 10u);
  EXPECT_EQ(b[5], u'\0');
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 8, 0u);
  EXPECT_TRUE(SysReAllocString(&b, u"longer text"));
  EXPECT_EQ(std::u16string(b), u"longer text");
  SysFreeString(b);

  BSTR embedded = SysAllocStringLen(u"a\0b", 3);
  EXPECT_EQ(SysStringLen(embedded), 3u);
  EXPECT_EQ(embedded[2], u'b');
  SysFreeString(embedded);

  // With no source the characters are left undefined, so the test looks at the length and the
  // terminator and at nothing else.
  BSTR blank = SysAllocStringLen(nullptr, 4);
  EXPECT_EQ(SysStringLen(blank), 4u);
  EXPECT_EQ(blank[4], u'\0');
  SysFreeString(blank);

  BSTR bytes = SysAllocStringByteLen("abc", 3);  // odd byte count
  EXPECT_EQ(SysStringByteLen(bytes), 3u);
  // 3 bytes hold one whole 2-byte character, as 3 / 2 rounds down to 1. The terminator is still
  // two zero bytes after the last byte, hence the comparison of 5.
  EXPECT_EQ(SysStringLen(bytes), 1u);
  EXPECT_EQ(memcmp(bytes, "abc\0\0", 5), 0);
  SysFreeString(bytes);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  SysFreeString(nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);  // too large, not a wrap
}

TEST(CoTaskMem, AllocReallocFree) {
  auto* p = static_cast<char*>(CoTaskMemAlloc(4));
  ASSERT_NE(p, nullptr);
  memcpy(p, "abc", 4);
  p = static_cast<char*>(CoTaskMemRealloc(p, 64));
  ASSERT_NE(p, nullptr);
  EXPECT_STREQ(p, "abc");
  CoTaskMemFree(p);
  CoTaskMemFree(nullptr);
  void* zero = CoTaskMemAlloc(0);
  EXPECT_NE(zero, nullptr);
  CoTaskMemFree(zero);
}

const GUID kSample = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

TEST(GuidText, RoundTripsInUpperCase) {
  // 38 characters with braces and dashes, plus the terminator, make 39. One less must be refused
  // with 0, not cut short.
  OLECHAR text[39];
  EXPECT_EQ(StringFromGUID2(kSample, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{12345678-9ABC-DEF0-0123-456789ABCDEF}");
  EXPECT_EQ(StringFromGUID2(kSample, text, 38), 0);
  GUID back{};
  EXPECT_EQ(CLSIDFromString(u"{12345678-9abc-def0-0123-456789abcdef}", &back), S_OK);
  EXPECT_EQ(back, kSample);
  LPOLESTR allocated = nullptr;
  EXPECT_EQ(StringFromCLSID(IID_IUnknown, &allocated), S_OK);
  EXPECT_EQ(std::u16string(allocated), u"{00000000-0000-0000-C000-000000000046}");
  CoTaskMemFree(allocated);
}

struct BadGuidCase {
  const char* name;
  const char16_t* text;
};

class GuidParse : public testing::TestWithParam<BadGuidCase> {};

TEST_P(GuidParse, RejectsMalformedText) {
  GUID g = kSample;
  EXPECT_EQ(CLSIDFromString(GetParam().text, &g), CO_E_CLASSSTRING);
  EXPECT_EQ(IIDFromString(GetParam().text, &g), E_INVALIDARG);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GuidParse,
    testing::Values(BadGuidCase{"NoBraces", u"12345678-9ABC-DEF0-0123-456789ABCDEF"},
                    BadGuidCase{"TooShort", u"{12345678-9ABC-DEF0-0123-456789ABCDE}"},
                    BadGuidCase{"TooLong", u"{12345678-9ABC-DEF0-0123-456789ABCDEF0}"},
                    BadGuidCase{"MisplacedDash", u"{1234567-89ABC-DEF0-0123-456789ABCDEF}"},
                    BadGuidCase{"NotHex", u"{1234567G-9ABC-DEF0-0123-456789ABCDEF}"},
                    BadGuidCase{"Empty", u""}),
    [](const testing::TestParamInfo<BadGuidCase>& info) { return info.param.name; });

// Starts with one reference, owned by whoever calls new, and deletes itself when the last is
// released. The private destructor keeps it off the stack, where Release would delete memory that
// new never gave.
class Counted final : public IUnknown {
 public:
  explicit Counted(std::atomic<int>* alive) : alive_(alive) { ++*alive_; }
  STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (riid != IID_IUnknown) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    AddRef();
    *out = static_cast<IUnknown*>(this);
    return S_OK;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
  STDMETHODIMP_(ULONG) Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  ~Counted() { --*alive_; }
  std::atomic<ULONG> refs_{1};
  std::atomic<int>* alive_;
};

TEST(IUnknownInterface, ImplementationsCountReferences) {
  std::atomic<int> alive{0};
  IUnknown* obj = new Counted(&alive);
  void* again = nullptr;
  EXPECT_EQ(obj->QueryInterface(IID_IUnknown, &again), S_OK);
  EXPECT_EQ(again, obj);
  // Starts non-null so that the null seen afterwards proves the failed query cleared it.
  void* none = &alive;
  EXPECT_EQ(obj->QueryInterface(GUID_NULL, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(obj->Release(), 1u);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(alive, 0);
}

TEST(HresultHelpers, ComposeAndTakeApart) {
  // Severity 1 in bit 31, facility 4 from bit 16 up and code 0x200 below: 0x80000000 + 0x40000 +
  // 0x200 = 0x80040200.
  HRESULT hr = MAKE_HRESULT(SEVERITY_ERROR, FACILITY_ITF, 0x200);
  EXPECT_EQ(uint32_t(hr), 0x80040200u);
  EXPECT_TRUE(FAILED(hr));
  EXPECT_TRUE(IS_ERROR(hr));
  EXPECT_EQ(SCODE_FACILITY(hr), FACILITY_ITF);
  EXPECT_EQ(SCODE_CODE(hr), 0x200);
  EXPECT_EQ(HRESULT_SEVERITY(S_FALSE), 0u);
}

}  // namespace

TEST(Variant, ClearFreesWhatItOwnsAndLeavesItEmpty) {
  std::atomic<int> alive{0};
  VARIANT v;
  VariantInit(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_BSTR;
  v.bstrVal = SysAllocString(u"owned");
  EXPECT_EQ(VariantClear(&v), S_OK);  // the sanitizer build sees a leak otherwise
  EXPECT_EQ(v.vt, VT_EMPTY);
  v.vt = VT_UNKNOWN;
  // The VARIANT takes over the reference from new, so VariantClear's single Release must bring
  // alive back to 0.
  v.punkVal = new Counted(&alive);
  EXPECT_EQ(alive, 1);
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(alive, 0);
  v.vt = VT_I4 | VT_BYREF;  // refers, owns nothing
  LONG x = 5;
  v.byref = &x;
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(x, 5);
  v.vt = VT_I4 | VT_ARRAY;
  // A type that cannot be cleared here is refused and left as it was, vt included.
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, VT_I4 | VT_ARRAY);
}
