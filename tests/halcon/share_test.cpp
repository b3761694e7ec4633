// Instances that share a port's device: what a refused Open or SetParam leaves,
// and when the port's DMA is given back.
#include "hacq_fixture.h"

namespace hacqtest {
namespace {

using tv::halcon::Image;
using tv::halcon::Value;
using Settings = std::vector<std::pair<std::string, std::string>>;

const Settings kSmall = {{"horizontal_resolution", "64"}, {"vertical_resolution", "16"}};

HacqValue Integer(int64_t l) {
  HacqValue v{};
  v.type = HACQ_VALUE_INT;
  v.v.l = l;
  return v;
}

// A refused Open of a second instance on the same port leaves the first one's
// description and preparation: its grab still gives the small camera's image.
// The refused file asks for a frame far larger than the small camera's.
TEST_F(HacqTest, RefusedOpenLeavesTheOtherInstanceOfThePortAsItWas) {
  tv::halcon::Instance* first = nullptr;
  ASSERT_EQ(Open(NewInstance(kSmall), &first), HACQ_OK);
  const std::string big = WriteCameraFile("big.cxf", 2048, 2048, 16, 10);
  tv::halcon::Instance* second = nullptr;
  EXPECT_EQ(Open(NewInstance({{"camera_type", big}, {"bits_per_channel", "16"}}), &second), 5104);

  std::vector<Image> images;
  ASSERT_EQ(Grab(*first, &images), HACQ_OK);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_EQ(images[0].width, 64);
  EXPECT_EQ(images[0].height, 16);
  EXPECT_TRUE(FollowsPattern(images[0], 0, 0));
  EXPECT_EQ(Close(second), HACQ_OK) << "nothing to close";
  EXPECT_FALSE(PortFree(0)) << "the first instance still holds the port";
}

// Refusals of SetParam: the value, the port and the image stay as they were.
struct RefusedSetRow {
  const char* name;
  const char* parameter;
  int64_t value;
  HacqStatus status;
  bool holdPort1;  // another client holds port 1's DMA meanwhile
};

class RefusedSetParamTest : public HacqTest, public testing::WithParamInterface<RefusedSetRow> {};

TEST_P(RefusedSetParamTest, KeepsValuesPortAndImage) {
  const RefusedSetRow& row = GetParam();
  SetCamera(0, Camera(64, 16, 16));
  tv::halcon::Instance* opened = nullptr;
  Settings open = kSmall;
  open.push_back({"bits_per_channel", "16"});
  ASSERT_EQ(Open(NewInstance(open), &opened), HACQ_OK);
  hNUVGRB other = nullptr;
  if (row.holdPort1) {
    other = NUVGRB_Init();
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(NUVGRB_GetDMAAccessEx(other, 1), NUVGRB_OK);
  }
  EXPECT_EQ(host_.SetParam(*opened, row.parameter, Integer(row.value)), row.status);
  if (other) {
    NUVGRB_ReleaseDMAAccessEx(other, 1);
    NUVGRB_Done(other);
  }
  Value tapOrder;
  ASSERT_EQ(host_.GetParam(*opened, "TapOrder", &tapOrder), HACQ_OK);
  EXPECT_EQ(tapOrder.s, "1");
  EXPECT_FALSE(PortFree(0));
  EXPECT_TRUE(PortFree(1));
  std::vector<Image> images;
  ASSERT_EQ(Grab(*opened, &images), HACQ_OK);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(FollowsPattern(images[0], 0, 0, 8));
}

// Tap order 5 is a two-channel order the 16-bit camera's mode cannot take; port 1
// cannot be claimed while another client has it.
INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedSetParamTest,
    testing::Values(RefusedSetRow{"TapOrderTheModeRefuses", "TapOrder", 5, 5104, false},
                    RefusedSetRow{"ChannelHeldElsewhere", "Channel", 1, 5312, true}),
    [](const auto& info) { return std::string(info.param.name); });

// One instance is one share of the port, however often it opened: its Close
// gives the DMA back, also after a second Open that was refused.
struct ReopenRow {
  const char* name;
  Settings second;  // the second Open's settings
  HacqStatus status;
};

class ReopenTest : public HacqTest, public testing::WithParamInterface<ReopenRow> {};

TEST_P(ReopenTest, CloseGivesThePortBack) {
  const ReopenRow& row = GetParam();
  card_.card().RunFrame(0);  // for an open that learns the size
  auto instance = NewInstance(kSmall);
  ASSERT_EQ(host_.Open(*instance), HACQ_OK);
  for (const auto& [name, value] : row.second) {
    std::string error;
    ASSERT_TRUE(instance->params().Set(name, value, &error)) << error;
  }
  EXPECT_EQ(host_.Open(*instance), row.status);
  EXPECT_EQ(host_.Close(*instance), HACQ_OK);
  EXPECT_TRUE(PortFree(0));
  EXPECT_EQ(tv::halcon::Recorder::LiveAllocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Opens, ReopenTest,
    testing::Values(ReopenRow{"SameSettings", {}, HACQ_OK},
                    ReopenRow{"RefusedBeforeTheCard", {{"bits_per_channel", "9"}}, 5301},
                    ReopenRow{"RefusedAfterLearning",
                              {{"horizontal_resolution", "0"}, {"image_width", "65"}},
                              5308}),
    [](const auto& info) { return std::string(info.param.name); });

// Opening with the learnt size right after the card started: the size comes from
// the camera's first frame whenever it comes within the port's snap time-out.
TEST_F(HacqTest, OpenBeforeTheFirstFrameLearnsTheSizeFromIt) {
  tv::halcon::Instance* opened = nullptr;
  std::atomic<bool> done{false};
  HacqStatus status = 0;
  std::thread opener([&] {
    status = Open(NewInstance(), &opened);
    done = true;
  });
  while (!done) {
    card_.card().RunFrame(0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  opener.join();
  ASSERT_EQ(status, HACQ_OK);
  EXPECT_EQ(opened->record().params.image_width, 64);
  EXPECT_EQ(opened->record().params.image_height, 16);
}

// Without any frame to learn from, the open answers its own error (the card could
// not be opened as asked), not a part outside a frame of size 0.
TEST_F(HacqTest, OpenWithoutAnyFrameToLearnFromAnswersItsOwnError) {
  hNUVGRB h = NUVGRB_Init();
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(NUVGRB_GetDMAAccessEx(h, 0), NUVGRB_OK);
  ASSERT_EQ(NUVGRB_SetDMATimeoutEx(h, 0, 50), NUVGRB_OK);
  NUVGRB_ReleaseDMAAccessEx(h, 0);
  NUVGRB_Done(h);
  EXPECT_EQ(Open(NewInstance()), 5312);
  EXPECT_TRUE(PortFree(0));
  EXPECT_EQ(tv::halcon::Recorder::LiveAllocations(), 0u);
}

// A camera description larger than an image of the library (32767 pixels a side)
// cannot be handed over, and its frame would not fit in memory: refused at Open
// with the image-memory error, the port free and nothing allocated.
struct HugeRow {
  const char* name;
  uint32_t width, height;
};

class HugeDescriptionTest : public HacqTest, public testing::WithParamInterface<HugeRow> {};

TEST_P(HugeDescriptionTest, IsRefusedAtOpen) {
  const HugeRow& row = GetParam();
  const std::string path = WriteCameraFile("huge.cxf", row.width, row.height, 8);
  EXPECT_EQ(Open(NewInstance({{"camera_type", path}})), 6001);
  EXPECT_TRUE(PortFree(0));
  EXPECT_EQ(tv::halcon::Recorder::LiveAllocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Sizes, HugeDescriptionTest,
                         testing::Values(HugeRow{"OneColumnTooWide", 32768, 16},
                                         HugeRow{"OneLineTooTall", 64, 32768},
                                         HugeRow{"LargestWords", 0xFFFFFFFFu, 0xFFFFFFFFu}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace hacqtest
