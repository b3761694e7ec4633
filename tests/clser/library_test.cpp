// What the library exports and answers without any port.
#include <cstring>
#include <set>
#include <string>

#include "clser_fixture.h"
#include "elf_symbols.h"

namespace clser_test {
namespace {

// Checks the library's symbols and ordinals, then, through the NoCard fixture, its answers when no
// host was started. The array feeds both export tests: as a set, where order is irrelevant, and by
// index, where entry ordinal - 1 must be that ordinal's function, so swapping two entries fails
// only the second. The refusal tests prefill outputs with marker values, so that a write by a
// refused call shows.
const char* const kExports[] = {"clFlushPort",
                                "clGetErrorText",
                                "clGetManufacturerInfo",
                                "clGetNumBytesAvail",
                                "clGetNumSerialPorts",
                                "clGetSerialPortIdentifier",
                                "clGetSupportedBaudRates",
                                "clSerialClose",
                                "clSerialInit",
                                "clSerialRead",
                                "clSerialWrite",
                                "clSetBaudRate"};

TEST(ClserLibrary, ExportsExactlyTheTwelveFunctionsAndTheOrdinalTable) {
  std::set<std::string> expected(std::begin(kExports), std::end(kExports));
  expected.insert("TvOrdinalTable");
  EXPECT_EQ(tv::test::DefinedDynamicSymbols(CLSER_LIBRARY_PATH), expected);
}

// Ordinals 1 to 12 in alphabetical order of the names.
TEST(ClserLibrary, EachOrdinalResolvesToItsFunction) {
  HMODULE module = LoadLibraryW(U16(CLSER_LIBRARY_PATH).c_str());
  ASSERT_NE(module, nullptr);
  for (WORD ordinal = 1; ordinal <= 12; ++ordinal) {
    const char* name = kExports[ordinal - 1];
    FARPROC byName = GetProcAddress(module, name);
    ASSERT_NE(byName, nullptr) << name;
    // MAKEINTRESOURCEA carries the number in the pointer itself, so this lookup goes by ordinal
    // and must reach the address found by name.
    EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)), byName) << ordinal;
  }
  EXPECT_EQ(GetProcAddress(module, MAKEINTRESOURCEA(13)), nullptr);
  FreeLibrary(module);
}

class NoCard : public ClserTest {
 protected:
  // Loads without StartHost, so started_ stays false and TearDown skips the host's stop and
  // violation check.
  void SetUp() override { Load(); }
};

TEST_F(NoCard, HasNoPortAndRefusesIndexZero) {
  EXPECT_EQ(api_.NumPorts(), 0u);
  char text[64] = "unchanged";
  unsigned size = sizeof text;
  EXPECT_EQ(api_.GetSerialPortIdentifier(0, text, &size), CL_ERR_INVALID_INDEX);
  EXPECT_EQ(size, sizeof text);
  EXPECT_STREQ(text, "unchanged");
  // A non-null marker: a refused open that cleared the reference would be caught as well as one
  // that set it.
  void* ref = &size;
  EXPECT_EQ(api_.SerialInit(0, &ref), CL_ERR_INVALID_INDEX);
  EXPECT_EQ(ref, &size);
  EXPECT_EQ(api_.GetNumSerialPorts(nullptr), CL_ERR_INVALID_REFERENCE);
}

TEST_F(NoCard, ManufacturerInfoNeedsSevenBytes) {
  char name[16] = "xxxxxxxxxxxxxxx";
  // "Zentak" has six characters, so 6 leaves no room for the terminator.
  unsigned size = 6;
  unsigned version = 77;
  EXPECT_EQ(api_.GetManufacturerInfo(name, &size, &version), CL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(version, 77u) << "version untouched";
  EXPECT_EQ(name[0], 'x');

  // size still holds the 7 written by the refused call, which is exactly enough.
  EXPECT_EQ(api_.GetManufacturerInfo(name, &size, &version), CL_ERR_NO_ERR);
  EXPECT_STREQ(name, "Zentak");
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(version, 3u);

  size = 100;
  // A null name is answered with the needed size even though 100 would be ample; the version
  // pointer may be null too.
  EXPECT_EQ(api_.GetManufacturerInfo(nullptr, &size, nullptr), CL_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, 7u);
  EXPECT_EQ(api_.GetManufacturerInfo(name, &size, nullptr), CL_ERR_NO_ERR);
  EXPECT_EQ(api_.GetManufacturerInfo(name, nullptr, &version), CL_ERR_INVALID_REFERENCE);
}

TEST_F(NoCard, ErrorTextHasNoTexts) {
  char text[32] = "unchanged";
  unsigned size = sizeof text;
  // text and size are not reset between codes, so a change made by one call stays visible.
  for (int code : {CL_ERR_NO_ERR, CL_ERR_TIMEOUT, 12345}) {
    EXPECT_EQ(api_.GetErrorText("Zentak", code, text, &size), CL_ERR_ERROR_NOT_FOUND);
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(size, sizeof text);
  }
}

}  // namespace
}  // namespace clser_test
