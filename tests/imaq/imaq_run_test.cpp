// imaq-run as a user runs it, against the device host of this test process (the
// program shares its state and runtime directories).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "api_fixture.h"
#include "tv_test.h"

namespace {

struct RunResult {
  int exitCode = -1;
  std::string output;  // stdout and stderr
};

// Puts the pieces into one shell command line and waits for it. As a shell splits the line, args
// can hold quoted text, and prefix goes in front of the program to wrap it. Standard error joins
// standard output, so one string serves every check on the text.
RunResult ImaqRun(const std::string& args, const std::string& prefix = "") {
  const std::string command = prefix + std::string(IMAQ_RUN_PROGRAM) + " --adaptor " +
                              ZENTAK_IMAQ_MODULE + " " + args + " 2>&1";
  RunResult run;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return run;
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.output.append(buffer, n);
  // pclose waits for the command and returns a wait status, not an exit code, so the status has to
  // be unpacked. A run ended by a signal keeps -1, as does a popen failure above, and neither can
  // match the codes 0, 1 and 2 the tests expect.
  const int status = pclose(pipe);
  run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class ImaqRunTest : public testing::Test {
 protected:
  void SetUp() override {
    host_.Start(1, false);
    // The size and bit depth set here are what later checks count on: 640 in the listing, and 640
    // x 480 samples with a top value of 4095 in the PGM files.
    ASSERT_EQ(host_.host().Control("device 0 set 0 width=640 height=480 bit_depth=12 fps=100"),
              "ok");
  }
  apitest::CardHost host_;
};

TEST_F(ImaqRunTest, ListShowsDevicesFormatsAndPropertyValues) {
  const RunResult run = ImaqRun("list");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  // Each text is looked for by itself, so neither the order of the lines nor the wording between
  // them is fixed by this test.
  for (const char* text :
       {"Device 1: Tessaview Express port 1", "Device 2: Tessaview Express port 2",
        "MONO8 (0, default)", "MONO12 (2)", "Source: Tessaview Express (1)",
        "Width = 640 (integer 0 to 8192, default 640), read-only whileRunning", "Port = 2 (2;"}) {
    EXPECT_NE(run.output.find(text), std::string::npos) << text << "\n" << run.output;
  }
}

TEST_F(ImaqRunTest, GrabWritesSixteenBitPgmFiles) {
  const std::string dir = tv::test::MakeTempDir("frames") + "/out";
  const RunResult run = ImaqRun("grab 1 MONO12 3 " + dir);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  // 4095 is the largest 12-bit value. A PGM whose top value exceeds 255 stores two bytes per
  // sample, so a file is 16 header bytes plus 614400 sample bytes.
  const std::string header = "P5\n640 480\n4095\n";
  for (int i = 0; i < 3; ++i) {
    const std::string file = dir + "/frame000" + std::to_string(i) + ".pgm";
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), header.size() + 640u * 480u * 2u) << file;
    EXPECT_EQ(bytes.substr(0, header.size()), header);
    // Samples most significant byte first, all within 12 bits.
    size_t wide = 0;
    // The first byte of each pair is the high one. The largest 12-bit sample, 0x0FFF, starts with
    // 0x0F, so a first byte of 0x10 or more means extra bits are set or the bytes are swapped.
    for (size_t s = header.size(); s < bytes.size(); s += 2) wide += uint8_t(bytes[s]) >= 0x10;
    EXPECT_EQ(wide, 0u) << file;
  }
  // Numbering starts at 0, so three frames end at frame0002; a fourth file would mean the count
  // was overrun.
  EXPECT_FALSE(std::filesystem::exists(dir + "/frame0003.pgm"));
}

TEST_F(ImaqRunTest, FailureExitsWithTheAdaptorsText) {
  const RunResult run = ImaqRun("grab 1 " + tv::test::PrivateFile("missing.cxf") + " 1 " +
                                tv::test::MakeTempDir("none"));
  // Exit code 1 stands for a failure while running; arguments refused up front give 2, as the
  // usage tests below check.
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.output.find("openDevice: Error: H_ERR_DNA"), std::string::npos) << run.output;
}

// Device and count are text because they are pasted into the shell command as they stand: two
// single quotes reach the program as an empty argument.
struct BadArgumentCase {
  const char* name;
  const char* device;
  const char* count;
};

class ImaqRunBadArgument : public ImaqRunTest,
                           public testing::WithParamInterface<BadArgumentCase> {};

// Refused as a usage error before anything is opened, and no frame is written.
TEST_P(ImaqRunBadArgument, IsAUsageErrorAndGrabsNothing) {
  const BadArgumentCase& c = GetParam();
  const std::string dir = tv::test::MakeTempDir("bad") + "/out";
  const RunResult run = ImaqRun(std::string("grab ") + c.device + " MONO8 " + c.count + " " + dir);
  EXPECT_EQ(run.exitCode, 2) << run.output;
  EXPECT_NE(run.output.find("usage:"), std::string::npos) << run.output;
  EXPECT_FALSE(std::filesystem::exists(dir));
}

// Each row spoils one argument and leaves the other valid. The 20-digit count is beyond even an
// unsigned 64-bit integer, and "+3" and "3x" are forms that strtol would read as 3.
INSTANTIATE_TEST_SUITE_P(Arguments, ImaqRunBadArgument,
                         testing::Values(BadArgumentCase{"NegativeCount", "1", "-5"},
                                         BadArgumentCase{"CountBeyondEveryInteger", "1",
                                                         "99999999999999999999"},
                                         BadArgumentCase{"CountBeyondTheLimit", "1", "100001"},
                                         BadArgumentCase{"ZeroCount", "1", "0"},
                                         BadArgumentCase{"CountWithSign", "1", "+3"},
                                         BadArgumentCase{"CountWithText", "1", "3x"},
                                         BadArgumentCase{"EmptyCount", "1", "''"},
                                         BadArgumentCase{"NegativeDevice", "-1", "1"},
                                         BadArgumentCase{"EmptyDevice", "''", "1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO named as the camera file is refused at once; `timeout` only ends a run that
// would wait for a writer.
TEST_F(ImaqRunTest, FifoCameraFileIsRefusedAtOnce) {
  const std::string file = tv::test::MakeTempDir("camera") + "/f.cam";
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  const std::string dir = tv::test::MakeTempDir("frames") + "/out";
  const RunResult run = ImaqRun("grab 1 " + file + " 1 " + dir, "timeout 20 ");
  // The timeout command reports 124 when it has to end a run, so a 1 here comes from the program
  // itself.
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_EQ(run.output.find("written"), std::string::npos) << run.output;
}

struct BadCameraFileCase {
  const char* name;
  std::string bytes;
  const char* error;  // the adaptor's text
};

class ImaqRunBadCameraFile : public ImaqRunTest,
                             public testing::WithParamInterface<BadCameraFileCase> {};

TEST_P(ImaqRunBadCameraFile, FailsWithTheAdaptorsErrorInsteadOfTheDefaultCamera) {
  const BadCameraFileCase& c = GetParam();
  const std::string file = tv::test::MakeTempDir("camera") + "/camera.cxf";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the program is started on it.
  std::ofstream(file, std::ios::binary) << c.bytes;
  const std::string dir = tv::test::MakeTempDir("frames") + "/out";
  const RunResult run = ImaqRun("grab 1 " + file + " 1 " + dir);
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find(c.error), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("written"), std::string::npos) << run.output;
}

// A xorshift generator with a fixed seed, so every run tests the same bytes. The seed must not be
// zero, since zero would stay zero through all three steps. The cast keeps the low eight bits: the
// first state is 0x2B1F4D63, which gives the byte 0x63.
std::string RandomBytes() {
  std::string bytes(3000, '\0');
  uint32_t x = 2463534242u;
  for (char& b : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = char(x);
  }
  return bytes;
}

// The rows fall into two groups. Content that gives no usable camera description is answered with
// "no camera file", including an old-style file that lacks XRes and YRes; a description that is
// understood but has an impossible size gets as far as H_ERR_DNA.
INSTANTIATE_TEST_SUITE_P(
    Files, ImaqRunBadCameraFile,
    testing::Values(
        BadCameraFileCase{"RandomBytes", RandomBytes(), "no camera file"},
        BadCameraFileCase{"Empty", "", "no camera file"},
        BadCameraFileCase{"OldStyleWithoutTheSize", "[Video]\nBitDepth=8\n", "no camera file"},
        BadCameraFileCase{"OldStyleHugeWidth", "[Video]\nXRes=99999999\nYRes=480\n", "H_ERR_DNA"},
        BadCameraFileCase{"OldStyleNegativeHeight", "[Video]\nXRes=640\nYRes=-5\n", "H_ERR_DNA"},
        BadCameraFileCase{"XmlHugeWidthNegativeHeight",
                          "<CameraParams><RawPixelInfo><CameraData><Width>99999999</Width>"
                          "<Height>-5</Height><BitDepth>8</BitDepth></CameraData></RawPixelInfo>"
                          "</CameraParams>",
                          "H_ERR_DNA"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
