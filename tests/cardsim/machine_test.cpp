// The machine settings file and the control commands of the device host's channel.
#include "cardsim/machine.h"

#include <gtest/gtest.h>

#include <fstream>

#include "fake_host.h"
#include "tv_test.h"

namespace tv::cardsim::test {
namespace {

// Needs a state directory without machine.ini, because CreateMachine takes its cards from that
// file when it exists.
TEST(Machine, DefaultIsOneCardWithAMonoAndABayerCamera) {
  std::string error;
  auto devices = CreateMachine(&error);
  ASSERT_EQ(devices.size(), 1u) << error;
  // The cast only borrows the card, so the devices vector must stay alive for as long as the
  // pointer is used.
  auto* card = dynamic_cast<Card*>(devices[0].get());
  ASSERT_NE(card, nullptr);
  EXPECT_EQ(card->VendorId(), kVendorId);
  EXPECT_EQ(card->DeviceId(), 2);
  const CameraSettings mono = card->Camera(0), colour = card->Camera(1);
  // The default camera set-up of a camera file: 640 x 480, 8 bits, one tap.
  EXPECT_EQ(mono.width, 640u);
  EXPECT_EQ(mono.height, 480u);
  EXPECT_EQ(mono.taps, 1);
  EXPECT_EQ(mono.bitDepth, 8u);
  EXPECT_EQ(mono.bayer, Bayer::kNone);
  EXPECT_EQ(mono.fps, 30.0);
  EXPECT_EQ(colour.width, 640u);
  EXPECT_EQ(colour.height, 480u);
  EXPECT_EQ(colour.bitDepth, 8u);
  EXPECT_NE(colour.bayer, Bayer::kNone);
  EXPECT_EQ(colour.fps, 15.0);
  EXPECT_EQ(mono.serial, SerialMode::kCommands);
  EXPECT_EQ(colour.serial, SerialMode::kCommands);
  EXPECT_EQ(mono.model, "TV-SIM mono 640x480") << "the identity names the geometry";
  EXPECT_EQ(colour.model, "TV-SIM colour 640x480");
}

TEST(Machine, FileInTheStateDirectoryDescribesTheCards) {
  {
    std::ofstream file(tv::test::StateDir() + "/machine.ini");
    // A second [card] begins a new card, and each [portN] section belongs to the [card] above it:
    // port1 goes to the first card, port0 to the second. The text also exercises both comment
    // forms, a whole line after # and the rest of a line after a semicolon.
    file << "# two cards\n"
            "[card]\n"
            "device_id = 1\n"
            "budget = 150   ; MB/s\n"
            "[port1]\n"
            "width = 640\n"
            "height = 480\n"
            "bit_depth = 10\n"
            "taps = 2\n"
            "tap_output = interleaved\n"
            "trigger = cc2\n"
            "[card]\n"
            "stepped = 1\n"
            "[port0]\n"
            "serial = echo\n";
  }
  std::string error;
  MachineSettings machine;
  ASSERT_TRUE(LoadMachine(&machine, &error)) << error;
  ASSERT_EQ(machine.cards.size(), 2u);
  const CardSettings& a = machine.cards[0];
  EXPECT_EQ(a.deviceId, 1);
  EXPECT_EQ(a.budgetMBps, 150.0);
  EXPECT_FALSE(a.port[0].connected) << "a port without a section has no camera";
  EXPECT_EQ(a.port[1].width, 640u);
  EXPECT_EQ(a.port[1].bitDepth, 10u);
  EXPECT_EQ(a.port[1].taps, 2);
  // Words in the file are stored as numbers: interleaved becomes 2 here, and cc2 becomes trigger
  // 2.
  EXPECT_EQ(a.port[1].tapOutput, 2);
  EXPECT_EQ(a.port[1].trigger, 2);
  EXPECT_TRUE(machine.cards[1].stepped);
  EXPECT_EQ(machine.cards[1].port[0].serial, SerialMode::kEcho);
  EXPECT_EQ(CreateMachine(&error).size(), 2u);
  // Removed so that a later CreateMachine on this directory falls back to the default single card.
  std::remove((tv::test::StateDir() + "/machine.ini").c_str());
}

// The name becomes the suffix of the generated test, so it must be unique within the list and hold
// only letters, digits and underscores.
struct BadFile {
  const char* name;
  const char* text;
  const char* error;
};

class BadMachineFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadMachineFile, IsRefusedWithTheLine) {
  // Starting from one card lets the count below show a leak: the DeviceId case opens a [card]
  // before it fails, and appending that card to the caller's machine would make two.
  MachineSettings machine = DefaultMachine();
  std::string error;
  EXPECT_FALSE(ParseMachine(GetParam().text, &machine, &error));
  EXPECT_EQ(error, GetParam().error);
  EXPECT_EQ(machine.cards.size(), 1u) << "untouched";
}

INSTANTIATE_TEST_SUITE_P(
    Files, BadMachineFile,
    ::testing::Values(
        BadFile{"UnknownSection", "[cards]\n", "line 1: unknown section [cards]"},
        BadFile{"NoEquals", "[card]\ndevice_id 2\n", "line 2: expected key = value"},
        BadFile{"DeviceId", "[card]\ndevice_id = 3\n", "line 2: device_id must be 1 or 2"},
        BadFile{"UnknownKey", "[port0]\ncolour = red\n",
                "line 2: unknown camera setting \"colour\""},
        BadFile{"BitDepth", "[port0]\nbit_depth = 9\n",
                "line 2: bit_depth must be 8, 10, 12, 14, 16, 24, 30 or 36"},
        BadFile{"Huge", "[port0]\nwidth = 8192\nheight = 8192\n", "line 3: frame too large"},
        BadFile{"ZeroFps", "[port0]\nfps = 0\n", "line 2: fps must be above 0 and at most 100000"},
        BadFile{"NegativeWidth", "[port0]\nwidth = -5\n", "line 2: bad value \"-5\" for width"},
        BadFile{"TapsTimesChannels", "[port0]\nchannels = 2\ntaps = 3\n",
                "line 3: taps must be 1-4 (channels x taps at most 4)"}),
    [](const auto& info) { return std::string(info.param.name); });

// CardFixture's constructor installs the manual clock before SetUp builds the card, and its
// destructor detaches the card while the host still exists.
class ControlTest : public ::testing::Test, public CardFixture {
 protected:
  void SetUp() override {
    CardSettings s;
    s.port[0] = SmallCamera();
    s.port[1] = SmallCamera();
    Make(s);
  }
};

// The first RunFrame uses up frame 0, so without a restart the frame after the set would be number
// 1.
TEST_F(ControlTest, SetChangesTheCameraAndRestartsItsFrameCount) {
  card->RunFrame(0);
  EXPECT_EQ(card->Control("set 0 width=32 height=4 bit_depth=12"), "ok");
  EXPECT_EQ(card->Camera(0).width, 32u);
  EXPECT_EQ(card->Camera(0).bitDepth, 12u);
  EXPECT_EQ(card->RunFrame(0).cameraFrame, 0);
  // The newline in the search text keeps a width such as 320 from matching.
  EXPECT_NE(card->Control("get 0").find("width=32\n"), std::string::npos);
}

// The queue holds a single page, so the first of the two frames takes it and the second finds no
// buffer and is dropped. The written frame has 64 x 8 one-byte samples, 512 bytes. It goes to page
// 2 because LoadQueue keeps its pointer table in page 0.
TEST_F(ControlTest, FrameAndCountersReportWhatHappened) {
  LoadQueue(0, 0, {FakeHost::Bus(2)});
  StartCapture(0);
  EXPECT_EQ(card->Control("frame 0 2"),
            "frame=0 written queue=0 dma_frame=1 bytes=512\nframe=1 dropped queue=-1 dma_frame=0 "
            "bytes=0");
  const std::string counters = card->Control("counters 0");
  EXPECT_NE(counters.find("camera_frames=2 dma_frames=1 drops=1"), std::string::npos) << counters;
}

struct BadCommand {
  const char* name;
  const char* command;
  const char* answer;
};

class BadControlTest : public ::testing::TestWithParam<BadCommand>, public CardFixture {
 protected:
  void SetUp() override { Make(CardSettings{}); }
};

TEST_P(BadControlTest, AnswersAnErrorAndChangesNothing) {
  const CameraSettings before = card->Camera(0);
  // rfind from position 0 tests for a prefix, so an expected answer may be just the start of the
  // message. The streamed Control call runs only when the check fails.
  EXPECT_EQ(card->Control(GetParam().command).rfind(GetParam().answer, 0), 0u)
      << card->Control(GetParam().command);
  // Comparing the formatted text covers the settings together. It matters most for SetBadValue,
  // where a valid width=32 comes before the bad bit_depth: a set must apply all its keys or none.
  EXPECT_EQ(FormatCamera(card->Camera(0)), FormatCamera(before));
}

// A missing port gets the same answer as one out of range, as NoPort and BadPort show.
INSTANTIATE_TEST_SUITE_P(
    Commands, BadControlTest,
    ::testing::Values(
        BadCommand{"UnknownCommand", "eject", "error: unknown command \"eject\""},
        BadCommand{"BadPort", "unplug 2", "error: port must be 0 or 1"},
        BadCommand{"NoPort", "plug", "error: port must be 0 or 1"},
        BadCommand{"SetWithoutValue", "set 0 width", "error: expected key=value"},
        BadCommand{"SetBadValue", "set 0 width=32 bit_depth=7", "error: bit_depth must be"},
        BadCommand{"SetNothing", "set 0", "error: nothing to set"},
        BadCommand{"SerialMode", "serial 0 loud", "error: bad value \"loud\" for serial"},
        BadCommand{"FrameCount", "frame 0 0", "error: count must be 1-10000"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tv::cardsim::test
