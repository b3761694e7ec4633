// Open and Grab against the simulated card: the images, the open's codes, and
// what a failed open leaves behind.
#include "hacq_fixture.h"

namespace hacqtest {
namespace {

using tv::halcon::Image;
using tv::halcon::Recorder;
using Settings = std::vector<std::pair<std::string, std::string>>;

struct ImageRow {
  const char* name;
  tv::cardsim::CameraSettings camera;
  Settings open;
  int32_t width, height;
  size_t images;
  int32_t kind, bits;
  uint32_t x0, y0;  // where the image starts in the camera's frame
};

class ImageTest : public HacqTest, public testing::WithParamInterface<ImageRow> {};

// Colour: red (x + y), green (y + frame), blue (x + frame) of the camera's frame.
testing::AssertionResult FollowsColourPattern(const std::vector<Image>& rgb, uint32_t x0,
                                              uint32_t y0) {
  const uint32_t frame = (Sample(rgb[2], 0, 0) - x0) & 0xFF;
  for (int y = 0; y < rgb[0].height; ++y)
    for (int x = 0; x < rgb[0].width; ++x) {
      const uint32_t cx = x0 + uint32_t(x), cy = y0 + uint32_t(y);
      const uint32_t want[3] = {(cx + cy) & 0xFF, (cy + frame) & 0xFF, (cx + frame) & 0xFF};
      for (int c = 0; c < 3; ++c)
        if (Sample(rgb[size_t(c)], x, y) != want[c])
          return testing::AssertionFailure()
                 << "channel " << c << " at (" << x << ", " << y << ") is "
                 << Sample(rgb[size_t(c)], x, y) << ", want " << want[c];
    }
  return testing::AssertionSuccess();
}

TEST_P(ImageTest, GrabShowsTheCamerasPatternInThePart) {
  const ImageRow& row = GetParam();
  SetCamera(0, row.camera);
  card_.card().RunFrame(0);  // measured by the card, for an open that learns the size
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance(row.open), &opened), HACQ_OK);
  EXPECT_EQ(opened->record().params.image_width, row.width);
  EXPECT_EQ(opened->record().params.image_height, row.height);
  EXPECT_EQ(opened->record().num_channels, int64_t(row.images));

  std::vector<Image> images;
  ASSERT_EQ(Grab(*opened, &images), HACQ_OK);
  ASSERT_EQ(images.size(), row.images);
  for (const Image& image : images) {
    EXPECT_EQ(image.width, row.width);
    EXPECT_EQ(image.height, row.height);
    EXPECT_EQ(image.kind, row.kind);
    EXPECT_EQ(image.bits, row.bits);
  }
  if (row.images == 3)
    EXPECT_TRUE(FollowsColourPattern(images, row.x0, row.y0));
  else
    EXPECT_TRUE(FollowsPattern(images[0], row.x0, row.y0, row.bits - 8));
}

tv::cardsim::CameraSettings Rgb(uint32_t width, uint32_t height) {
  auto camera = Camera(width, height, 24);
  return camera;
}

INSTANTIATE_TEST_SUITE_P(
    Cameras, ImageTest,
    testing::Values(
        // Size 0: the margins are the start values on both sides.
        ImageRow{"MarginsOfTheStartValues",
                 Camera(1000, 800),
                 {{"horizontal_resolution", "1000"},
                  {"vertical_resolution", "800"},
                  {"start_x", "10"},
                  {"start_y", "20"}},
                 980,
                 760,
                 1,
                 HACQ_IMAGE_BYTE,
                 8,
                 10,
                 20},
        // 997 pixels a row (not a multiple of 4) from column 4: the part ends at
        // the frame's right edge.
        ImageRow{"OddWidthUpToTheEdge",
                 Camera(1001, 40),
                 {{"horizontal_resolution", "1001"},
                  {"vertical_resolution", "40"},
                  {"image_width", "997"},
                  {"image_height", "30"},
                  {"start_x", "4"},
                  {"start_y", "10"}},
                 997,
                 30,
                 1,
                 HACQ_IMAGE_BYTE,
                 8,
                 4,
                 10},
        ImageRow{"GrayTwelveBits",
                 Camera(64, 16, 12),
                 {{"horizontal_resolution", "64"},
                  {"vertical_resolution", "16"},
                  {"color_space", "Gray"},
                  {"bits_per_channel", "12"}},
                 64,
                 16,
                 1,
                 HACQ_IMAGE_UINT2,
                 12,
                 0,
                 0},
        ImageRow{"RgbCamera",
                 Rgb(66, 16),
                 {{"horizontal_resolution", "66"},
                  {"vertical_resolution", "16"},
                  {"color_space", "rgb"},
                  {"start_x", "4"}},
                 58,
                 16,
                 3,
                 HACQ_IMAGE_BYTE,
                 8,
                 4,
                 0},
        // The learned frame size of a camera that has sent a frame.
        ImageRow{"LearnedSize", Camera(64, 16), {}, 64, 16, 1, HACQ_IMAGE_BYTE, 8, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A camera file gives the geometry, whatever the image part says.
TEST_F(HacqTest, CameraFileGivesTheGeometry) {
  SetCamera(0, Camera(1024, 1024));
  const std::string path = WriteCameraFile("camera1024.cxf", 1024, 1024, 8);

  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance({{"camera_type", path},
                              {"image_width", "100"},
                              {"image_height", "3000"},
                              {"start_x", "7"}}),
                 &opened),
            HACQ_OK);
  EXPECT_EQ(opened->record().params.image_width, 1024);
  EXPECT_EQ(opened->record().params.image_height, 1024);
  std::vector<Image> images;
  ASSERT_EQ(Grab(*opened, &images), HACQ_OK);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(FollowsPattern(images[0], 0, 0));
}

// The Bayer phase of the file for the camera's red-green-green-blue filter.
constexpr uint8_t kRggbStart = 1;

// An "rgb" open of a Bayer camera's file keeps the file's depth: the card is
// prepared for the mosaic the camera sends, and the colour comes out at 8 bits.
TEST_F(HacqTest, RgbOfABayerCameraFileKeepsItsDepth) {
  auto camera = Camera(64, 16, 12);
  camera.bayer = tv::cardsim::Bayer::kRGGB;
  SetCamera(0, camera);
  const std::string path = WriteCameraFile("bayer12.cxf", 64, 16, 12, 1, 1, kRggbStart);

  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance({{"camera_type", path}, {"color_space", "rgb"}}), &opened), HACQ_OK);
  std::vector<Image> images;
  ASSERT_EQ(Grab(*opened, &images), HACQ_OK);
  ASSERT_EQ(images.size(), 3u);
  // Red is x + y at every red site, and between neighbours that differ by one
  // elsewhere, so within one of x + y (the frame and line stamps of columns 0
  // to 3 and the borders left out).
  for (const Image& image : images) EXPECT_EQ(image.kind, HACQ_IMAGE_BYTE);
  for (int y = 2; y < 14; ++y)
    for (int x = 6; x < 62; ++x) {
      const int want = (x + y) & 0xFF;
      const int got = int(Sample(images[0], x, y));
      EXPECT_LE(std::abs(got - want), 1) << "(" << x << ", " << y << ")";
    }
}

struct CodeRow {
  const char* name;
  Settings open;
  int64_t port;  // the port Open sees (OpenRequest is made for port 0)
  HacqStatus status;
};

class OpenCodeTest : public HacqTest, public testing::WithParamInterface<CodeRow> {};

// Every refusal comes before the card is opened: another client can claim the
// port at once, and no host memory is left behind.
TEST_P(OpenCodeTest, RefusesBeforeTouchingTheCard) {
  const CodeRow& row = GetParam();
  Settings open = {{"horizontal_resolution", "1000"}, {"vertical_resolution", "800"}};
  open.insert(open.end(), row.open.begin(), row.open.end());
  auto instance = NewInstance(open);
  HacqInstance& record = instance->record();
  record.params = instance->params().record();
  HacqProcContext proc;
  ASSERT_NE(host_.fg_class().OpenRequest(&proc, &record), nullptr);
  record.params.port = row.port;
  EXPECT_EQ(host_.fg_class().Open(&proc, &record), row.status);
  EXPECT_TRUE(PortFree(0));
  EXPECT_EQ(Recorder::LiveAllocations(), 0u);
  // Nothing of the failed open is left to close.
  EXPECT_EQ(host_.fg_class().Close(&proc, &record), HACQ_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, OpenCodeTest,
    testing::Values(
        CodeRow{"GrayNineBits", {{"bits_per_channel", "9"}}, 0, 5301},
        CodeRow{"RgbTenBits", {{"color_space", "RGB"}, {"bits_per_channel", "10"}}, 0, 5301},
        CodeRow{"Device2", {{"device", "2"}}, 0, 5302},
        CodeRow{"PartPastTheEdge", {{"image_height", "701"}, {"start_y", "100"}}, 0, 5308},
        CodeRow{"NegativeStart", {{"start_x", "-1"}}, 0, 5308},
        CodeRow{"StartOfHalfWithSizeZero", {{"start_x", "500"}}, 0, 5308},
        CodeRow{"HugePart", {{"image_width", "9223372036854775807"}, {"start_x", "1"}}, 0, 5308},
        CodeRow{"Port3", {}, 3, 5316}, CodeRow{"LineIn1", {{"line_in", "1"}}, 0, 5314},
        CodeRow{"NegativeGain", {{"gain", "-1"}}, 0, 5323},
        CodeRow{"Trigger", {{"external_trigger", "1"}}, 0, 5313},
        CodeRow{"Hsv", {{"color_space", "hsv"}}, 0, 5315}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HacqTest, PartUpToTheEdgeIsAccepted) {
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(Open(NewInstance({{"horizontal_resolution", "1000"},
                              {"vertical_resolution", "800"},
                              {"image_height", "700"},
                              {"start_y", "100"},
                              {"start_x", "499"}}),
                 &opened),
            HACQ_OK);
  EXPECT_EQ(opened->record().params.image_width, 2);
  EXPECT_EQ(opened->record().params.image_height, 700);
}

struct LateRow {
  const char* name;
  int port;
  Settings open;
  uint32_t fileTaps;  // nonzero: a camera file of that predefined tap configuration
  int failAllocation;
  HacqStatus status;
};

class LateFailureTest : public HacqTest, public testing::WithParamInterface<LateRow> {};

// Failures that need the card: what the open created is taken back.
TEST_P(LateFailureTest, LeavesThePortFree) {
  const LateRow& row = GetParam();
  Settings open = row.open;
  open.push_back({"port", std::to_string(row.port)});
  if (row.fileTaps != 0)
    open.push_back({"camera_type", WriteCameraFile("camera.cxf", 64, 16, 12, row.fileTaps)});
  card_.card().RunFrame(row.port);  // the card measures the camera
  Recorder::FailAllocation(row.failAllocation);
  EXPECT_EQ(Open(NewInstance(open)), row.status);
  EXPECT_TRUE(PortFree(uint8_t(row.port)));
  EXPECT_EQ(Recorder::LiveAllocations(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, LateFailureTest,
    testing::Values(LateRow{"LearnedPartTooBig", 0, {{"image_width", "65"}}, 0, 0, 5308},
                    // Four taps of 12 bits need the Medium configuration, refused on port 1.
                    LateRow{"MediumModeOnPort1", 1, {{"bits_per_channel", "12"}}, 10, 0, 5104},
                    LateRow{"NoMemoryForTheDevice",
                            0,
                            {{"horizontal_resolution", "64"}, {"vertical_resolution", "16"}},
                            0,
                            1,
                            6001}),
    [](const auto& info) { return std::string(info.param.name); });

// Two instances on one slot share its card by count.
TEST_F(HacqTest, SecondInstanceOfASlotGrabsAfterTheFirstCloses) {
  const Settings small = {{"horizontal_resolution", "64"}, {"vertical_resolution", "16"}};
  tv::halcon::Instance* first = nullptr;
  tv::halcon::Instance* second = nullptr;
  ASSERT_EQ(Open(NewInstance(small), &first), HACQ_OK);
  ASSERT_EQ(Open(NewInstance(small), &second), HACQ_OK);
  EXPECT_EQ(Close(first), HACQ_OK);
  EXPECT_FALSE(PortFree(0));
  std::vector<Image> images;
  ASSERT_EQ(Grab(*second, &images), HACQ_OK);
  ASSERT_EQ(images.size(), 1u);
  EXPECT_TRUE(FollowsPattern(images[0], 0, 0));
  EXPECT_EQ(Close(second), HACQ_OK);
  EXPECT_TRUE(PortFree(0));
  // A slot without a card: nothing to close.
  auto idle = NewInstance({{"port", "1"}});
  HacqProcContext proc;
  ASSERT_NE(host_.fg_class().OpenRequest(&proc, &idle->record()), nullptr);
  EXPECT_EQ(host_.Close(*idle), HACQ_OK);
}

// Global variable 64 is saved, switched and written back around the images,
// also when creating one fails.
TEST_F(HacqTest, GrabRestoresGlobalVariable64) {
  tv::halcon::Instance* opened = nullptr;
  ASSERT_EQ(
      Open(NewInstance({{"horizontal_resolution", "64"}, {"vertical_resolution", "16"}}), &opened),
      HACQ_OK);
  for (int fail : {0, 1}) {
    SCOPED_TRACE(fail ? "image creation fails" : "images created");
    Recorder::Reset();
    Recorder::SetGlobalVariable(64, 7);
    Recorder::FailImage(fail);
    std::vector<Image> images;
    EXPECT_EQ(Grab(*opened, &images), fail ? 6001 : HACQ_OK);
    const auto accesses = Recorder::GlobalAccesses();
    ASSERT_EQ(accesses.size(), 3u);
    EXPECT_EQ(accesses[0].mode, GV_READ_INFO);
    EXPECT_EQ(accesses[0].value, 7);
    EXPECT_EQ(accesses[1].mode, GV_WRITE_INFO);
    EXPECT_EQ(accesses[1].value, 0);
    EXPECT_EQ(accesses[2].mode, GV_WRITE_INFO);
    EXPECT_EQ(accesses[2].value, 7);
    for (const auto& a : accesses) EXPECT_EQ(a.id, 64);
    EXPECT_EQ(Recorder::GlobalVariable(64), 7);
  }
}

}  // namespace
}  // namespace hacqtest
