// A CardBus card of the simulated machine, served by the in-process stand-in of
// its driver, opened as an SDK handle; the SDK's log records go to a capture.
// Shared by the CardBus serial/camera-control tests and the older grab tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../log/log_test_util.h"
#include "NUVGRB2_lib.h"
#include "NUVGRB_GIS.h"
#include "NUVGRB_common.h"
#include "cardbus/cardbus.h"
#include "log/LogEngine.h"
#include "nuvgrb/NUVGRB.h"
#include "tv_test.h"

namespace cbtest {

// A device-interface detail record as the enumeration hands it out: the whole
// record's size in its first 32-bit word, then the wide device path.
class Detail {
 public:
  explicit Detail(const std::u16string& path) {
    const size_t bytes = 4 + (path.size() + 1) * sizeof(char16_t);
    words_.assign((bytes + 3) / 4, 0);
    words_[0] = static_cast<uint32_t>(bytes);
    std::copy(path.begin(), path.end(), reinterpret_cast<char16_t*>(words_.data() + 1));
  }
  const NUVGRB_DeviceDetail* get() const {
    return reinterpret_cast<const NUVGRB_DeviceDetail*>(words_.data());
  }

 private:
  std::vector<uint32_t> words_;
};

class CardBusTest : public testing::Test {
 protected:
  // Extra keys of the card's "[cardbus]" section.
  virtual std::string MachineKeys() { return "stepped = 1\nserial = echo\n"; }

  void SetUp() override {
    {
      std::ofstream machine(tv::test::StateDir() + "/machine.ini", std::ios::trunc);
      machine << "[cardbus]\n" << MachineKeys();
    }
    tv::cardbus::ResetCards();
    tv::cardbus::Install();
    card_ = tv::cardbus::GetCard(0);
    ASSERT_NE(card_, nullptr);
    detail_.emplace(tv::cardbus::InterfacePath(0));
    handle_ = NUVGRB_InitByHandle(detail_->get(), 0);
    ASSERT_NE(handle_, nullptr);
    ASSERT_EQ(handle_->dwDeviceType, NUVGRB_DEVICE_TV);
    gis_ = static_cast<NUVGRB2_GIS*>(handle_->hGrabber);
    ASSERT_EQ(LogCreateEngine(NUVGRB_LOG_HANDLE), 0);
    ASSERT_EQ(LogOpen(NUVGRB_LOG_HANDLE, u"NUVGRB3", nullptr, FALSE, FALSE, 0, 0, 1), 0);
    LogSetSeverityThreshold(NUVGRB_LOG_HANDLE, LOG_OUTPUT_IDE, LOG_SEVERITY_WARNING);
    card_->ClearRequests();
    capture_.emplace();
  }

  void TearDown() override {
    capture_.reset();
    LogClose(NUVGRB_LOG_HANDLE);
    if (handle_) NUVGRB_Done(handle_);
    card_.reset();
    tv::cardbus::ResetCards();
  }

  // The records written since SetUp (or the last Clear), "SEVERITY: code; text".
  std::vector<std::u16string> Records() { return capture_->Lines(); }
  void ClearRecords() { capture_.emplace(); }
  bool HasRecord(const std::u16string& line) {
    for (auto& r : Records())
      if (r == line) return true;
    return false;
  }

  // The codes of the requests the driver got since the last ClearRequests.
  std::vector<uint32_t> RequestCodes() {
    std::vector<uint32_t> codes;
    for (auto& r : card_->Requests()) codes.push_back(r.code);
    return codes;
  }

  std::shared_ptr<tv::cardbus::Card> card_;
  std::optional<Detail> detail_;
  hNUVGRB handle_ = nullptr;
  NUVGRB2_GIS* gis_ = nullptr;
  std::optional<logtest::DebugCapture> capture_;
};

}  // namespace cbtest
