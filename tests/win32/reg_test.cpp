/*
 * Exercises the registry calls against hives kept as text files: values, keys, access rights and
 * what other processes see. Fixture tests work below a key named after the test, while the
 * multi-process tests share one key. Changing a hive file makes the next call parse it again, so a
 * test can check the stored text instead of a cached copy. Child programs, started by name, write,
 * read or are killed while the parent uses the same files. The last tests bring in oversized
 * values, damaged lines and keys nested too deeply, then check that the rest of the hive still
 * works.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tv_test.h"
#include "win32/debug.h"
#include "win32/dirs.h"
#include "win32/registry.h"
#include "win32/winerror.h"

namespace {

// The tests use two of these files: "user" for HKEY_CURRENT_USER and "machine" for
// HKEY_LOCAL_MACHINE.
std::string HiveFile(const char* hive) {
  return tv::win32::RegistryDirectory() + "/" + hive + ".reg";
}

// A file that cannot be opened reads as empty text.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Appending a comment changes the file, so the next call parses it afresh: what
// the test reads then comes from the text form, not from the writer's memory.
void TouchHive(const char* hive) {
  std::ofstream(HiveFile(hive), std::ios::app) << "; touched\n";
}

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    // A key of its own per test: the state directory is shared by the process.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // For a parameterised test the name holds the case's label after a slash. The registry
    // separates keys with backslashes, so that whole name is one key and each case gets its own.
    std::string path = std::string("Software\\Test\\") + info->name();
    path_ = std::u16string(path.begin(), path.end());
    // Points into path_, so path_ must not be changed after this.
    key_path_ = path_.c_str();
    ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, key_path_, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key_, nullptr),
              ERROR_SUCCESS);
  }
  // Closes the handle only; the key and its values stay in the hive for the rest of the run.
  void TearDown() override { RegCloseKey(key_); }

  // Swaps the case of each ASCII letter and leaves other characters alone: "Software" becomes
  // "sOFTWARE". Opening a key by this path shows that lookup ignores case.
  std::u16string FoldedPath() const {
    std::u16string p = path_;
    for (auto& c : p)
      c = (c >= u'a' && c <= u'z') ? char16_t(c - 32)
                                   : char16_t(c >= u'A' && c <= u'Z' ? c + 32 : c);
    return p;
  }

  // Asks for the size first, then reads into a buffer of that size. Sizes are in bytes, so they
  // are halved for UTF-16 units, and a stored terminator stays part of the result: four letters
  // written with their terminator come back as five units.
  std::u16string QueryW(LPCWSTR name, DWORD* type = nullptr) {
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExW(key_, name, nullptr, type, nullptr, &size), ERROR_SUCCESS);
    std::u16string out(size / 2 + 1, u'\0');
    EXPECT_EQ(
        RegQueryValueExW(key_, name, nullptr, type, reinterpret_cast<LPBYTE>(out.data()), &size),
        ERROR_SUCCESS);
    out.resize(size / 2);
    return out;
  }

  std::u16string path_;
  const char16_t* key_path_ = nullptr;
  HKEY key_ = nullptr;
};

// One value as raw bytes, with no promise that they suit the type; some rows differ from what the
// type calls for on purpose.
struct TypedValue {
  const char* label;
  DWORD type;
  std::string bytes;
};

// Copies the units as they lie in memory, embedded zeros included. The length comes from the view,
// so a literal with zeros inside must be passed with an explicit length or it ends at the first
// one.
std::string Wide(std::u16string_view s) {
  return std::string(reinterpret_cast<const char*>(s.data()), s.size() * 2);
}

class RegistryRoundTrip : public Registry, public ::testing::WithParamInterface<TypedValue> {};

TEST_P(RegistryRoundTrip, ReadsBackExactlyTheBytesWrittenAfterReloadFromTheFile) {
  const TypedValue& v = GetParam();
  // Written as "value" and first queried as "VALUE", so the name must also match without regard to
  // case after the reload.
  ASSERT_EQ(RegSetValueExW(key_, u"value", 0, v.type, reinterpret_cast<const BYTE*>(v.bytes.data()),
                           DWORD(v.bytes.size())),
            ERROR_SUCCESS);
  TouchHive("user");
  DWORD type = 0, size = 0;
  ASSERT_EQ(RegQueryValueExW(key_, u"VALUE", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, v.type);
  // The size must match exactly: six bytes for "abc" without a terminator, three for the
  // odd-length string, zero for the empty binary. A store that added a terminator or rounded up to
  // whole units would fail here.
  ASSERT_EQ(size, v.bytes.size());
  std::string got(size, '\0');
  ASSERT_EQ(
      RegQueryValueExW(key_, u"value", nullptr, &type, reinterpret_cast<LPBYTE>(got.data()), &size),
      ERROR_SUCCESS);
  EXPECT_EQ(got, v.bytes);
}

// Several string rows have no plain text form: an odd byte count, a zero in the middle, a
// surrogate without its partner. They must come back byte for byte all the same, as must a DWORD
// of two bytes and a type number that the registry does not define.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, RegistryRoundTrip,
    ::testing::Values(
        TypedValue{"Dword", REG_DWORD, std::string("\x2a\0\0\x80", 4)},
        TypedValue{"Qword", REG_QWORD, std::string("\x01\x02\x03\x04\x05\x06\x07\xff", 8)},
        TypedValue{"Sz", REG_SZ, Wide(std::u16string(u"C:\\Program Files\\x", 18) + u'\0')},
        TypedValue{"SzWithQuotesAndControls", REG_SZ,
                   Wide(u"say \"hi\"\n\ttab\\%]\u00e9\u4e2d" + std::u16string(1, 0))},
        TypedValue{"SzWithoutTerminator", REG_SZ, Wide(u"abc")},
        TypedValue{"SzOddLength", REG_SZ, std::string("a\0b", 3)},
        TypedValue{"SzEmbeddedNul", REG_SZ, Wide(std::u16string(u"a\0b\0", 4))},
        TypedValue{"SzLoneSurrogate", REG_SZ, Wide(std::u16string{0xD800, u'x', 0})},
        TypedValue{"ExpandSz", REG_EXPAND_SZ, Wide(std::u16string(u"%TEMP%\\log") + u'\0')},
        TypedValue{"Binary", REG_BINARY, std::string("\0\xff\x10\n", 4)},
        TypedValue{"EmptyBinary", REG_BINARY, std::string()},
        TypedValue{"MultiSz", REG_MULTI_SZ, Wide(std::u16string(u"one\0two\0\0", 9))},
        TypedValue{"MultiSzEmptyList", REG_MULTI_SZ, Wide(std::u16string(u"\0", 1))},
        TypedValue{"DwordOfWrongSize", REG_DWORD, std::string("\x01\x02", 2)},
        TypedValue{"UnknownType", 0x1234u, std::string("xyz")}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(Registry, SizeLimitedReadAnswersMoreDataAndTheSizeNeeded) {
  const std::u16string text = u"twelve chars";
  ASSERT_EQ(RegSetValueExW(key_, u"s", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                           DWORD((text.size() + 1) * 2)),
            ERROR_SUCCESS);
  BYTE buf[8];
  DWORD size = sizeof buf, type = 0;
  EXPECT_EQ(RegQueryValueExW(key_, u"s", nullptr, &type, buf, &size), ERROR_MORE_DATA);
  // Twelve characters and the terminator make 13 units, or 26 bytes. The call reports that size
  // and the type although the 8-byte buffer was too small.
  EXPECT_EQ(size, 26u);
  EXPECT_EQ(type, REG_SZ);

  // The A form answers with the UTF-8 size.
  size = sizeof buf;
  EXPECT_EQ(RegQueryValueExA(key_, "s", nullptr, nullptr, buf, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 13u);
  char narrow[13];
  size = sizeof narrow;
  ASSERT_EQ(RegQueryValueExA(key_, "s", nullptr, nullptr, reinterpret_cast<LPBYTE>(narrow), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(narrow, "twelve chars");

  // A data buffer without a size is refused, since the call could not know how much fits.
  EXPECT_EQ(RegQueryValueExW(key_, u"s", nullptr, nullptr, buf, nullptr), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(RegQueryValueExW(key_, u"missing", nullptr, nullptr, nullptr, &size),
            ERROR_FILE_NOT_FOUND);
}

TEST_F(Registry, NarrowFormsConvertStringValuesBothWays) {
  const char text[] = "gr\xc3\xbc\xc3\x9f";  // 6 characters, 8 bytes
  ASSERT_EQ(
      RegSetValueExA(key_, "name", 0, REG_SZ, reinterpret_cast<const BYTE*>(text), sizeof text),
      ERROR_SUCCESS);
  // The UTF-8 input has six bytes for four letters, and sizeof adds the terminator to make seven.
  // Stored as UTF-16 that is five units; read back through the narrow call it is seven bytes
  // again.
  EXPECT_EQ(QueryW(u"name"), std::u16string(u"gr\u00fc\u00df") + u'\0');

  DWORD size = 0;
  ASSERT_EQ(RegQueryValueExA(key_, "NAME", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, sizeof text);

  // Non-string values pass through unconverted.
  DWORD v = 0x01020304;
  // These four bytes would change if they were taken for text and converted between UTF-8 and
  // UTF-16.
  ASSERT_EQ(RegSetValueExA(key_, "d", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  DWORD got = 0;
  size = 4;
  ASSERT_EQ(RegQueryValueExA(key_, "d", nullptr, nullptr, reinterpret_cast<BYTE*>(&got), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(got, v);
}

TEST_F(Registry, KeysAreCaseInsensitiveCreatedOnceAndEnumeratedInNameOrder) {
  DWORD disposition = 0;
  HKEY k;
  for (const char16_t* name : {u"beta", u"Alpha", u"gamma", u"Al_x"}) {
    ASSERT_EQ(RegCreateKeyExW(key_, name, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, &disposition),
              ERROR_SUCCESS);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    RegCloseKey(k);
  }
  // The same key by an absolute path with the case of its letters swapped: it must be found, not
  // created a second time beside "beta".
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (FoldedPath() + u"\\BETA").c_str(), 0, nullptr, 0,
                            KEY_READ, nullptr, &k, &disposition),
            ERROR_SUCCESS);
  EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
  RegCloseKey(k);

  // After the reload the order and the spelling of the names come from the file.
  TouchHive("user");
  std::vector<std::u16string> names;
  WCHAR name[32];
  for (DWORD i = 0;; ++i) {
    // On input the capacity with the terminator, on output the length without it, so it must be
    // set again for each index. Otherwise a short name would leave too little room for the next
    // one.
    DWORD cch = 32;
    LSTATUS s = RegEnumKeyExW(key_, i, name, &cch, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(s, ERROR_SUCCESS);
    EXPECT_EQ(cch, std::char_traits<char16_t>::length(name));
    names.emplace_back(name);
  }
  // Ordered by upper-case form, as Windows orders them: '_' after the letters.
  EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"Al_x", u"beta", u"gamma"}));

  DWORD cch = 5;  // "Alpha" needs 6 with its terminator
  EXPECT_EQ(RegEnumKeyExW(key_, 0, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_MORE_DATA);
}

TEST_F(Registry, ValuesEnumerateInCreationOrderWithTypesAndData) {
  DWORD one = 1;
  ASSERT_EQ(RegSetValueExW(key_, u"zeta", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), 4),
            ERROR_SUCCESS);
  // A null name addresses the key's default value, which is enumerated with an empty name. It is
  // written second and must stay behind "zeta", though sorting by name would put it first.
  ASSERT_EQ(RegSetValueExW(key_, nullptr, 0, REG_BINARY, reinterpret_cast<const BYTE*>("ab"), 2),
            ERROR_SUCCESS);
  TouchHive("user");
  WCHAR name[16];
  DWORD cch = 16, type = 0, size = 4;
  BYTE data[4];
  ASSERT_EQ(RegEnumValueW(key_, 0, name, &cch, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(std::u16string(name), u"zeta");
  EXPECT_EQ(type, REG_DWORD);
  cch = 16;
  size = 1;
  // One byte of room for two bytes of data: the call fails but reports the size needed, and the
  // same index can then be read with enough room.
  EXPECT_EQ(RegEnumValueW(key_, 1, name, &cch, nullptr, &type, data, &size), ERROR_MORE_DATA);
  EXPECT_EQ(size, 2u);
  cch = 16;
  size = 4;
  ASSERT_EQ(RegEnumValueW(key_, 1, name, &cch, nullptr, &type, data, &size), ERROR_SUCCESS);
  EXPECT_EQ(cch, 0u);  // the default value has the empty name
  cch = 16;
  EXPECT_EQ(RegEnumValueW(key_, 2, name, &cch, nullptr, nullptr, nullptr, nullptr),
            ERROR_NO_MORE_ITEMS);
}

// A key with subkeys cannot be deleted, so the grandchild has to go first. Its handle is still
// open at that point: writing through it reports the deletion, yet it must still be closed, and
// closing it a second time is an error.
TEST_F(Registry, DeletionRulesAndHandlesToDeletedKeys) {
  HKEY child, grandchild;
  ASSERT_EQ(RegCreateKeyW(key_, u"child", &child), ERROR_SUCCESS);
  ASSERT_EQ(RegCreateKeyA(child, "grandchild", &grandchild), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(key_, u"child"), ERROR_ACCESS_DENIED);  // has a subkey
  EXPECT_EQ(RegDeleteKeyA(key_, "CHILD\\GRANDCHILD"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteKeyW(key_, u"child\\grandchild"), ERROR_FILE_NOT_FOUND);

  DWORD v = 7;
  EXPECT_EQ(RegSetValueExW(grandchild, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_KEY_DELETED);
  EXPECT_EQ(RegCloseKey(grandchild), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(grandchild), ERROR_INVALID_HANDLE);

  // Deleting the grandchild leaves its parent's handle working.
  ASSERT_EQ(RegSetValueExW(child, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueA(child, "X"), ERROR_SUCCESS);
  EXPECT_EQ(RegDeleteValueW(child, u"x"), ERROR_FILE_NOT_FOUND);
  RegCloseKey(child);
}

// The rights asked for when the key was opened decide what the handle may do. KEY_READ permits
// neither setting a value nor creating a subkey, although the same key was opened with full access
// in SetUp.
TEST_F(Registry, AccessRightsOfTheHandleAreEnforced) {
  HKEY ro;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, key_path_, 0, KEY_READ, &ro), ERROR_SUCCESS);
  DWORD v = 1;
  EXPECT_EQ(RegSetValueExW(ro, u"x", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_ACCESS_DENIED);
  // Not closed afterwards, because the refused call is expected to hand out no key.
  HKEY sub;
  EXPECT_EQ(RegCreateKeyExW(ro, u"new", 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr),
            ERROR_ACCESS_DENIED);
  RegCloseKey(ro);
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nope", 0, KEY_READ, &ro),
            ERROR_FILE_NOT_FOUND);
}

TEST(RegistryHives, PredefinedKeysAreSeparateHivesAndCurrentUserOpens) {
  HKEY k;
  ASSERT_EQ(
      RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\x\\Parameters", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
      ERROR_SUCCESS);
  RegCloseKey(k);
  // The key just made under the machine root must not show up under the other two roots.
  EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "SYSTEM", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "SYSTEM", 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(RegOpenCurrentUser(KEY_READ, &k), ERROR_SUCCESS);
  EXPECT_EQ(RegCloseKey(k), ERROR_SUCCESS);
  // Closing a predefined root is accepted.
  EXPECT_EQ(RegCloseKey(HKEY_LOCAL_MACHINE), ERROR_SUCCESS);
  // In the file a key is a bracketed path below the hive's root, without the root's name and with
  // the case it was created in.
  EXPECT_NE(
      ReadText(HiveFile("machine")).find("[SYSTEM\\CurrentControlSet\\Services\\x\\Parameters]"),
      std::string::npos);
}

// HKEY_LOCAL_MACHINE\HARDWARE is the running system's: kept in the runtime
// directory, so two runtime directories on one state directory see maps of their
// own, however the key is reached, while the rest of the machine hive is shared.
TEST(RegistryHives, HardwareBelongsToTheRuntimeDirectory) {
  const std::string first = tv::RuntimeDir(), second = tv::test::MakeTempDir("run");
  // Writes 10 bytes, which is four UTF-16 characters and the terminator, so the text passed must
  // be exactly four characters long. A failed ASSERT leaves only this lambda, not the test.
  auto write = [](const char16_t* data) {
    HKEY k;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, 0,
                              KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(k, u"port", 0, REG_SZ, reinterpret_cast<const BYTE*>(data), 10),
              ERROR_SUCCESS);
    RegCloseKey(k);
  };
  // Through the machine's root opened as a key, and a relative path from there.
  auto read = []() -> std::u16string {
    // The answers "?" and "none" keep a root that would not open apart from a key that is missing.
    HKEY root, k;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"", 0, KEY_READ, &root) != ERROR_SUCCESS) return u"?";
    const LSTATUS opened = RegOpenKeyExW(root, u"hardware\\devicemap\\serialcomm", 0, KEY_READ, &k);
    RegCloseKey(root);
    if (opened != ERROR_SUCCESS) return u"none";
    char16_t data[8] = {};
    // Two bytes fewer than the array holds, so the last unit stays zero and the text is terminated
    // whatever was stored.
    DWORD size = sizeof data - 2;
    RegQueryValueExW(k, u"port", nullptr, nullptr, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(k);
    return data;
  };
  write(u"COM5");
  // Takes effect at the next registry call within the same process, so one process can play two
  // runtime directories in turn.
  setenv("TESSAVIEW_RUNTIME_DIR", second.c_str(), 1);
  EXPECT_EQ(read(), u"none");
  write(u"COM7");
  EXPECT_EQ(read(), u"COM7");
  setenv("TESSAVIEW_RUNTIME_DIR", first.c_str(), 1);
  // Back in the first directory the old value is there again: the write of COM7 went to the other
  // map.
  EXPECT_EQ(read(), u"COM5");
  EXPECT_NE(ReadText(first + "/hardware.reg").find("COM5"), std::string::npos);
  EXPECT_EQ(ReadText(HiveFile("machine")).find("DEVICEMAP"), std::string::npos);

  // A runtime directory of another user's is no runtime directory: the hive reads
  // empty, refuses writes, and nothing is written anywhere else.
  const std::string foreign = tv::test::MakeTempDir("foreign");
  // Giving a directory to another user needs privileges, so without them the rest is skipped. The
  // variable already names the first directory again by then, so later tests are not affected.
  if (chown(foreign.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away";
  setenv("TESSAVIEW_RUNTIME_DIR", foreign.c_str(), 1);
  HKEY k;
  EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"HARDWARE\\DEVICEMAP", 0, nullptr, 0,
                            KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_ACCESS_DENIED);
  EXPECT_EQ(read(), u"none");
  // Restored before the last checks, since later tests in this process use the same variable.
  setenv("TESSAVIEW_RUNTIME_DIR", first.c_str(), 1);
  struct stat st {};
  // If the refused directory were treated as an empty path, the hive and its lock file would be
  // created in the root folder under these names.
  EXPECT_NE(stat("/hardware.reg", &st), 0);
  EXPECT_NE(stat("/hardware.lock", &st), 0);
}

// Returns 0xFFFFFFFF when the key cannot be opened, and the same starting value is left when the
// query delivers nothing. Tests must not store that number as a real value.
DWORD ReadDword(LPCWSTR name) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &k) != ERROR_SUCCESS)
    return 0xFFFFFFFF;
  DWORD v = 0xFFFFFFFF, size = 4;
  RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&v), &size);
  RegCloseKey(k);
  return v;
}

// Creates the key or opens the one that is there. A failed ASSERT returns from this function only;
// the caller carries on, and the failure is recorded for the running test.
void WriteDword(LPCWSTR name, DWORD v) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Shared", &k), ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExW(k, name, 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4), ERROR_SUCCESS);
  RegCloseKey(k);
}

// Takes the number to write as its argument. Exit code 1 means that the key could not be opened, 2
// that the value was not set.
TV_CHILD_MAIN(reg_writer) {
  HKEY k;
  if (RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Shared", &k) != ERROR_SUCCESS) return 1;
  DWORD v = DWORD(std::stoul(args.at(0)));
  LSTATUS s = RegSetValueExW(k, u"fromChild", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4);
  RegCloseKey(k);
  return s == ERROR_SUCCESS ? 0 : 2;
}

// The value travels as the exit code, of which only the low eight bits reach the parent, so it
// must be small; the test uses 17.
TV_CHILD_MAIN(reg_reader) {
  return int(ReadDword(u"fromParent"));
}

TEST(RegistryProcesses, AWriteByOneProcessIsSeenByTheNextReadOfAnother) {
  WriteDword(u"fromChild", 1);
  EXPECT_EQ(ReadDword(u"fromChild"), 1u);  // the parent has the hive cached now

  pid_t pid = tv::test::StartChild("reg_writer", {"42"});
  ASSERT_EQ(tv::test::WaitChild(pid), 0);
  // The parent must notice that the file changed behind its cache; a stale copy would still answer
  // 1.
  EXPECT_EQ(ReadDword(u"fromChild"), 42u);

  WriteDword(u"fromParent", 17);
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("reg_reader")), 17);
  // Values the child did not touch survive its write.
  EXPECT_EQ(ReadDword(u"fromParent"), 17u);
}

// Rewrites a large value over and over until killed.
TV_CHILD_MAIN(reg_busy_writer) {
  HKEY k;
  if (RegCreateKeyW(HKEY_CURRENT_USER, u"Software\\Busy", &k) != ERROR_SUCCESS) return 1;
  std::string big(32 * 1024, '\0');
  for (DWORD i = 1;; ++i) {
    // All bytes of one write are equal and differ from those of the write before, so a mixture of
    // two writes can be recognised.
    std::fill(big.begin(), big.end(), char(i));
    RegSetValueExW(k, u"big", 0, REG_BINARY, reinterpret_cast<const BYTE*>(big.data()),
                   DWORD(big.size()));
    // Written after the large value, so a reader that sees round 3 knows that the large value has
    // been through at least three writes.
    RegSetValueExW(k, u"round", 0, REG_DWORD, reinterpret_cast<BYTE*>(&i), 4);
  }
}

TEST(RegistryProcesses, WriterKilledMidWriteLeavesACompleteHive) {
  WriteDword(u"before", 11);
  pid_t pid = tv::test::StartChild("reg_busy_writer");
  HKEY k = nullptr;
  ASSERT_TRUE(tv::test::WaitFor([&] {
    // The child may not have created the key yet, so the open is tried again on each poll. Once it
    // succeeds the handle is kept for the checks after the kill.
    if (!k && RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Busy", 0, KEY_READ, &k) != 0)
      return false;
    // Stays 0 while the value does not exist yet, which keeps the wait going.
    DWORD round = 0, size = 4;
    RegQueryValueExW(k, u"round", nullptr, nullptr, reinterpret_cast<BYTE*>(&round), &size);
    return round >= 3;
  }));
  // The kill comes at no chosen moment, so it may fall in the middle of a write to the hive.
  tv::test::KillChild(pid);
  std::string big(32 * 1024, '\0');
  DWORD size = DWORD(big.size()), type = 0;
  ASSERT_EQ(RegQueryValueExW(k, u"big", nullptr, &type, reinterpret_cast<BYTE*>(big.data()), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(size, big.size());
  EXPECT_EQ(big.find_first_not_of(big[0]), std::string::npos);  // one write's bytes, whole
  RegCloseKey(k);
  EXPECT_EQ(ReadDword(u"before"), 11u);
  WriteDword(u"after", 12);  // the lock died with the writer
  EXPECT_EQ(ReadDword(u"after"), 12u);
}

// Writes values "<prefix>0" .. "<prefix>9" one call at a time.
void WriteSeries(const std::string& prefix) {
  for (int i = 0; i < 10; ++i) {
    std::string name = prefix + std::to_string(i);
    // Each value takes an open, a write and a close of its own, which leaves the other writers
    // room to get in between.
    WriteDword(std::u16string(name.begin(), name.end()).c_str(), DWORD(i));
  }
}

TV_CHILD_MAIN(reg_series_writer) {
  WriteSeries("child");
  // The ASSERTs in the helper only record their failure, so it has to be turned into an exit code
  // for the parent to see it.
  return ::testing::Test::HasFailure() ? 1 : 0;
}

// Three writers add ten values each to the same key. If one of them wrote back a hive it had read
// before another's update, that update would be gone, so all 30 values are read at the end.
TEST(RegistryProcesses, ConcurrentWritersInTwoProcessesAndTwoThreadsLoseNoUpdate) {
  pid_t pid = tv::test::StartChild("reg_series_writer");
  std::thread other([] { WriteSeries("thread"); });
  WriteSeries("parent");
  other.join();
  ASSERT_EQ(tv::test::WaitChild(pid), 0);
  for (const char* prefix : {"child", "thread", "parent"})
    for (int i = 0; i < 10; ++i) {
      std::string name = prefix + std::to_string(i);
      EXPECT_EQ(ReadDword(std::u16string(name.begin(), name.end()).c_str()), DWORD(i)) << name;
    }
}

TEST(RegistryProcesses, LeftoverTemporaryFileFromACrashedWriterIsIgnored) {
  WriteDword(u"kept", 5);
  // A writer that died between writing its temporary file and renaming it.
  std::ofstream(HiveFile("user") + ".tmp") << "[Software\\Shared]\n\"kept\"=dword:000";
  // Forces a fresh parse, so that a reader that preferred the leftover file would meet its
  // truncated value. The write further down must also succeed with that file in its way.
  TouchHive("user");
  EXPECT_EQ(ReadDword(u"kept"), 5u);
  WriteDword(u"next", 6);
  EXPECT_EQ(ReadDword(u"kept"), 5u);
  EXPECT_EQ(ReadDword(u"next"), 6u);
}

// A hive and its predefined key.
struct HiveCase {
  const char* file;
  HKEY root;
};

// args: hive file name. Writes a 4 MiB value, then a 2 MiB one that would take the
// hive's text past what any reader accepts. Exit code 0 when the first is taken,
// the second refused with ERROR_FILE_TOO_LARGE and the file left as it was.
TV_CHILD_MAIN(reg_oversize_writer) {
  // Any argument other than "user" selects the machine hive.
  const HKEY root = args.at(0) == "user" ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  HKEY k;
  if (RegCreateKeyW(root, u"Software\\Big", &k) != ERROR_SUCCESS) return 1;
  const std::string first(4 << 20, '\x5A'), second(2 << 20, '\xA5');
  if (RegSetValueExW(k, u"first", 0, REG_BINARY, reinterpret_cast<const BYTE*>(first.data()),
                     DWORD(first.size())) != ERROR_SUCCESS)
    return 2;
  // Taken after the first value is stored, so the comparison at the end covers only the refused
  // write.
  const std::string before = ReadText(HiveFile(args.at(0).c_str()));
  const LSTATUS s =
      RegSetValueExW(k, u"second", 0, REG_BINARY, reinterpret_cast<const BYTE*>(second.data()),
                     DWORD(second.size()));
  RegCloseKey(k);
  // Exit code 3 stands for a second write that was taken or failed for another reason, 4 for a
  // file that changed although the write was refused.
  if (s != ERROR_FILE_TOO_LARGE) return 3;
  return ReadText(HiveFile(args.at(0).c_str())) == before ? 0 : 4;
}

class RegistryOversize : public ::testing::TestWithParam<HiveCase> {};

TEST_P(RegistryOversize, WritePastTheReadersBoundIsRefusedAndTheHiveStaysUsable) {
  const HiveCase& hive = GetParam();
  ASSERT_EQ(tv::test::WaitChild(tv::test::StartChild("reg_oversize_writer", {hive.file}),
                                tv::test::kHeavyChildTimeout),
            0);
  // Another program still reads and writes the hive.
  HKEY k;
  // Opened by the parent, which has to parse the file of more than 4 MiB that the child left
  // behind.
  ASSERT_EQ(RegOpenKeyExW(hive.root, u"Software\\Big", 0, KEY_ALL_ACCESS, &k), ERROR_SUCCESS);
  DWORD size = 0;
  EXPECT_EQ(RegQueryValueExW(k, u"first", nullptr, nullptr, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(size, DWORD(4 << 20));
  EXPECT_EQ(RegQueryValueExW(k, u"second", nullptr, nullptr, nullptr, &size), ERROR_FILE_NOT_FOUND);
  DWORD v = 7;
  // A small value still fits beside the large one: it is the resulting size that gets refused, not
  // further writing.
  EXPECT_EQ(RegSetValueExW(k, u"after", 0, REG_DWORD, reinterpret_cast<BYTE*>(&v), 4),
            ERROR_SUCCESS);
  // Deleting the large value must work too, and it makes the hive shared with the other tests
  // small again.
  EXPECT_EQ(RegDeleteValueW(k, u"first"), ERROR_SUCCESS);
  RegCloseKey(k);
}

INSTANTIATE_TEST_SUITE_P(Hives, RegistryOversize,
                         ::testing::Values(HiveCase{"user", HKEY_CURRENT_USER},
                                           HiveCase{"machine", HKEY_LOCAL_MACHINE}),
                         [](const auto& info) { return std::string(info.param.file); });

TEST(RegistryProcesses, DamagedLinesInTheHiveLoseOnlyThemselves) {
  WriteDword(u"good", 9);
  // Names a key that the file already has. Its lines must add to that key, so "good" from the
  // earlier section survives, and "fine" must be read although broken lines stand directly before
  // it.
  std::ofstream(HiveFile("user"), std::ios::app)
      << "[Software\\Shared]\n\"bad\"=dword:12\n\"worse\"=hex(3):0\n\"unterminated=sz:\"x\n"
      << "garbage line\n\"fine\"=sz:\"ok\"\n";
  EXPECT_EQ(ReadDword(u"good"), 9u);
  // The eight-digit form is what the other hand-written lines use for a DWORD; the short one is
  // dropped, not read as 0x12, so the helper's starting value comes back.
  EXPECT_EQ(ReadDword(u"bad"), 0xFFFFFFFFu);
  HKEY k;
  ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Shared", 0, KEY_READ, &k), ERROR_SUCCESS);
  char text[8];
  DWORD size = sizeof text;
  EXPECT_EQ(RegQueryValueExA(k, "fine", nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(text, "ok");
  RegCloseKey(k);
}

// ---- nesting depth ----

// The value of `name` under HKEY_CURRENT_USER\path, or the error of the open.
LSTATUS ReadDwordAt(const std::u16string& path, LPCWSTR name, DWORD* value) {
  HKEY k;
  // Any result other than ERROR_SUCCESS, which is zero, ends the call here, and *value is left
  // untouched.
  if (LSTATUS s = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &k)) return s;
  DWORD size = sizeof *value;
  LSTATUS s = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(value), &size);
  RegCloseKey(k);
  return s;
}

// Appends "\a" until the path is upTo levels deep. The caller states how many levels the path
// already has, as they are not counted: Levels(u"b", 1, 3) gives "b\a\a".
std::u16string Levels(std::u16string path, size_t levels, size_t upTo) {
  while (levels < upTo) {
    path += u"\\a";
    ++levels;
  }
  return path;
}

struct DeepHiveCase {
  const char* name;
  // "Software" is level 1 and the case's own key below it level 2.
  size_t levels;  // of the key line, counted from the hive's root
  bool kept;
};

class RegistryDeepHive : public ::testing::TestWithParam<DeepHiveCase> {};

// A hive file written by hand (or damaged) may nest a key far beyond what any
// program can create; every reader of the hive must survive it.
TEST_P(RegistryDeepHive, KeyBeyondTheLimitIsDroppedWithItsValuesAndTheRestKept) {
  const DeepHiveCase& c = GetParam();
  const std::string tag = c.name;
  // The label becomes part of the key name, so the cases do not meet each other's keys in the hive
  // they share.
  const std::u16string top = u"Software\\Deep" + std::u16string(tag.begin(), tag.end());
  const std::u16string deep = Levels(top, 2, c.levels);
  // Adds the deep key with a value and then a shallow neighbour with another, so the parser has to
  // find its way back after dropping a section.
  std::ofstream(HiveFile("user"), std::ios::app)
      << "[" << std::string(deep.begin(), deep.end()) << "]\n\"v\"=dword:00000001\n"
      << "[" << std::string(top.begin(), top.end()) << "After]\n\"next\"=dword:00000002\n";
  std::u16string debug;
  // In place before the first read, because that read parses the changed file and reports what it
  // drops.
  tv::win32::ScopedDebugOutputCapture capture([&](const std::u16string& s) { debug += s; });

  DWORD v = 0;
  ASSERT_EQ(ReadDwordAt(top + u"After", u"next", &v), ERROR_SUCCESS);
  EXPECT_EQ(v, 2u);
  if (c.kept) {
    ASSERT_EQ(ReadDwordAt(deep, u"v", &v), ERROR_SUCCESS);
    EXPECT_EQ(v, 1u);
    EXPECT_EQ(debug, u"");
  } else {
    // The value of a dropped section must not end up on an ancestor that is within the limit.
    EXPECT_EQ(ReadDwordAt(top, u"v", &v), ERROR_FILE_NOT_FOUND);
    EXPECT_NE(debug.find(u"dropped"), std::u16string::npos);
  }
  // A write parses and writes out the whole hive again; it keeps what was kept.
  WriteDword(u"afterDeep", 3);
  EXPECT_EQ(ReadDwordAt(top + u"After", u"next", &v), ERROR_SUCCESS);
  // For the deepest cases the lookup path itself has 20000 or 100000 levels; it must be answered
  // with an ordinary error.
  EXPECT_EQ(ReadDwordAt(deep, u"v", &v), c.kept ? ERROR_SUCCESS : ERROR_FILE_NOT_FOUND);
}

// The limit is 512 levels: one row sits on it, one is a single level past it, and two go far
// beyond.
INSTANTIATE_TEST_SUITE_P(Levels, RegistryDeepHive,
                         ::testing::Values(DeepHiveCase{"AtTheLimit", 512, true},
                                           DeepHiveCase{"OneBeyond", 513, false},
                                           DeepHiveCase{"TwentyThousand", 20000, false},
                                           DeepHiveCase{"HundredThousand", 100000, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RegistryDepth, CreatingAKeyBeyondTheLimitIsRefusedFromAnyHandle) {
  const std::u16string top = u"Software\\DepthByCall";
  HKEY k;
  EXPECT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, Levels(top, 2, 513).c_str(), &k),
            ERROR_INVALID_PARAMETER);
  // The refused call must not leave the upper part of the path behind, so not even the second
  // level exists.
  EXPECT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, top.c_str(), 0, KEY_READ, &k), ERROR_FILE_NOT_FOUND);
  HKEY mid;
  ASSERT_EQ(RegCreateKeyW(HKEY_CURRENT_USER, Levels(top, 2, 500).c_str(), &mid), ERROR_SUCCESS);
  // The limit counts from the hive's root, not from the handle: 500 levels and 13 more make 513
  // and are refused, while 12 more make exactly 512 and are accepted.
  EXPECT_EQ(RegCreateKeyW(mid, Levels(u"b", 1, 13).c_str(), &k), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(RegCreateKeyW(mid, Levels(u"b", 1, 12).c_str(), &k), ERROR_SUCCESS);
  RegCloseKey(k);
  RegCloseKey(mid);
  DWORD v = 0;
  // The same key by its absolute path, again 500 and 12 levels; the value asked for was never set.
  EXPECT_EQ(ReadDwordAt(Levels(top, 2, 500) + Levels(u"\\b", 1, 12), u"none", &v),
            ERROR_FILE_NOT_FOUND);
}

}  // namespace
