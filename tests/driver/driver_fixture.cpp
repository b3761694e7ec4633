/*
 * Brings the simulated driver environment up and down for each test and edits the driver's
 * registry options. Start-up loads the driver module, adds each card behind its interrupt gate and
 * only then begins listening for clients. Shutdown stops the host, fails the test on any violation
 * the host collected, and deletes the option values so they don't carry over into the next test.
 */
#include "driver_fixture.h"

namespace tvex_test {

namespace {
const char16_t kParameters[] = u"SYSTEM\\CurrentControlSet\\Services\\TView_Ex\\Parameters";
const char16_t* const kOptionNames[] = {u"LogEnabled",    u"LogLevel",  u"LogOutput",
                                        u"BuffSize",      u"DeleteOld", u"IgnoreCL_RTS_0",
                                        u"IgnoreCL_RTS_1"};
}  // namespace

void SetOption(const char16_t* name, DWORD value) {
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
      ERROR_SUCCESS);
  RegCloseKey(key);
}

void ClearOptions() {
  HKEY key;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kParameters, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                      nullptr) != ERROR_SUCCESS)
    return;
  // The result is ignored because an option that was never set has no value to delete.
  for (const char16_t* name : kOptionNames) RegDeleteValueW(key, name);
  RegCloseKey(key);
}

void DriverTest::StartHost(int cards, uint16_t deviceId) {
  std::string error;
  ASSERT_TRUE(host_.LoadDriver(TV_EX_MODULE, &error)) << error;
  for (int i = 0; i < cards; ++i) {
    tv::cardsim::CardSettings settings;
    settings.deviceId = deviceId;
    settings.stepped = true;
    settings.port[1].width = 640;
    settings.port[1].height = 480;
    cards_.push_back(std::make_shared<tv::cardsim::Card>(settings));
    gates_.push_back(std::make_shared<InterruptGate>(cards_.back()));
    ASSERT_EQ(host_.AddDevice(gates_.back()), i);
  }
  ASSERT_TRUE(host_.Listen(&error)) << error;
  // Set last: a failed assertion above returns early, and StopHost then does nothing.
  started_ = true;
}

void DriverTest::StopHost() {
  if (!started_) return;
  started_ = false;
  host_.Stop();
  EXPECT_THAT(host_.TakeViolations(), ::testing::IsEmpty());
  ClearOptions();
}

}  // namespace tvex_test
