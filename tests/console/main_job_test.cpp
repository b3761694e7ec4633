// The shipped script run by the console program against a device host on
// private directories: the transcript against its golden file, the files it
// wrote and the images the save example makes of the first, and what it leaves
// claimed; and a second console holding a port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <tiffio.h>
#include <unistd.h>

#include <chrono>
#include <csetjmp>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tv_test.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

// A program started with its standard input and output on pipes.
struct Program {
  pid_t pid = -1;
  int in = -1;   // its standard input (write end), -1 when it reads /dev/null
  int out = -1;  // its standard output (read end)
};

Program Start(const std::vector<std::string>& argv, const std::string& dir, bool keyboard) {
  Program p;
  int outPipe[2], inPipe[2] = {-1, -1};
  if (pipe(outPipe) != 0) return p;
  if (keyboard && pipe(inPipe) != 0) return p;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (keyboard)
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  else
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_addclose(&fa, outPipe[0]);
  if (keyboard) posix_spawn_file_actions_addclose(&fa, inPipe[1]);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (posix_spawn(&p.pid, args[0], &fa, nullptr, args.data(), environ) != 0) p.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  close(outPipe[1]);
  p.out = outPipe[0];
  if (keyboard) {
    close(inPipe[0]);
    p.in = inPipe[1];
  }
  return p;
}

// Reads the program's output until it closes it (or the time runs out) and
// waits for it; the output.
std::string Finish(Program& p, std::chrono::seconds limit = 60s) {
  // The end of its keyboard input ends a program that reads the keyboard.
  if (p.in >= 0) close(p.in);
  p.in = -1;
  std::string text;
  auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd f{p.out, POLLIN, 0};
    if (poll(&f, 1, int(left.count())) <= 0) break;
    char buf[4096];
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  close(p.out);
  EXPECT_EQ(tv::test::WaitChild(p.pid, 10s), 0) << text;
  return text;
}

// Reads output until `what` appears; all read so far.
std::string ReadUntil(Program& p, const std::string& what, std::string text = {}) {
  auto end = std::chrono::steady_clock::now() + 30s;
  while (text.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd f{p.out, POLLIN, 0};
    if (poll(&f, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = read(p.out, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, size_t(n));
  }
  return text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Paths become <dir>; each run of frame lines ("number time-stamp") one line.
std::string Mask(const std::string& transcript, const std::string& dir, int* frameLines) {
  std::string text = transcript, masked;
  for (size_t at; (at = text.find(dir)) != std::string::npos;)
    text.replace(at, dir.size(), "<dir>");
  static const std::regex frame("^-?[0-9]+ -?[0-9]+$");
  std::istringstream lines(text);
  std::string line;
  bool inFrames = false;
  *frameLines = 0;
  while (std::getline(lines, line)) {
    if (std::regex_match(line, frame)) {
      ++*frameLines;
      // The grab prints its blank line before it stops, so a frame or two may
      // still come after it: those belong to the same run.
      static const std::string kRunEnd = "<frame number> <time stamp>\n\n";
      const bool afterRunEnd =
          masked.size() >= kRunEnd.size() &&
          masked.compare(masked.size() - kRunEnd.size(), kRunEnd.size(), kRunEnd) == 0;
      if (!inFrames && !afterRunEnd) masked += "<frame number> <time stamp>\n";
      inFrames = true;
      continue;
    }
    inFrames = false;
    masked += line + "\n";
  }
  return masked;
}

struct JpegError {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

// Width and height of a JPEG file, or 0 x 0 when it does not decode.
std::pair<unsigned, unsigned> JpegSize(const std::string& path) {
  FILE* f = fopen(path.c_str(), "rb");
  if (!f) return {0, 0};
  jpeg_decompress_struct info{};
  JpegError err{};
  info.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = [](j_common_ptr c) {
    longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1);
  };
  std::pair<unsigned, unsigned> size{0, 0};
  if (setjmp(err.jump) == 0) {
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, f);
    jpeg_read_header(&info, TRUE);
    jpeg_start_decompress(&info);
    std::vector<JSAMPLE> row(size_t(info.output_width) * size_t(info.output_components));
    while (info.output_scanline < info.output_height) {
      JSAMPROW r = row.data();
      jpeg_read_scanlines(&info, &r, 1);
    }
    jpeg_finish_decompress(&info);
    size = {info.output_width, info.output_height};
  }
  jpeg_destroy_decompress(&info);
  fclose(f);
  return size;
}

std::pair<uint32_t, uint32_t> TiffSize(const std::string& path) {
  TIFF* t = TIFFOpen(path.c_str(), "r");
  if (!t) return {0, 0};
  uint32_t w = 0, h = 0;
  TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
  TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
  std::vector<uint8_t> line(size_t(TIFFScanlineSize(t)));
  for (uint32_t y = 0; y < h; ++y)
    if (TIFFReadScanline(t, line.data(), y) < 0) w = h = 0;
  TIFFClose(t);
  return {w, h};
}

// The save example takes a frame as the console saves it, the port's frame size:
// the frame padded to whole 4 KiB pages, or the frame alone; nothing shorter or
// longer.
TEST(SaveRawExample, TakesAFrameOfThePortsFrameSize) {
  const std::string dir = tv::test::MakeTempDir("save_raw");
  constexpr size_t kFrame = 401 * 400, kPadded = 40 * 4096;
  struct Case {
    size_t bytes;
    bool taken;
  };
  for (const Case c : {Case{kPadded, true}, Case{kFrame, true}, Case{kFrame - 1, false},
                       Case{kPadded + 1, false}}) {
    std::string raw(c.bytes, '\0');
    for (size_t i = 0; i < raw.size(); ++i) raw[i] = char(i % 251);
    WriteFile(dir + "/frame.raw", raw);
    Program save =
        Start({TV_SAVE_RAW_PATH, "401", "400", "8", "frame.raw", "frame.bmp"}, dir, false);
    ASSERT_GT(save.pid, 0);
    if (c.taken) {
      EXPECT_EQ(Finish(save), "frame.bmp OK\n") << c.bytes;
      const std::string bmp = ReadFile(dir + "/frame.bmp");
      ASSERT_GE(bmp.size(), 54u + 1024u + 404u * 400u) << c.bytes;
      // The picture's top row is the file's last row.
      EXPECT_EQ(bmp.substr(54 + 1024 + 404 * 399, 401), raw.substr(0, 401)) << c.bytes;
    } else {
      // Refused: no output, exit status 1.
      char buf[64];
      EXPECT_EQ(read(save.out, buf, sizeof buf), 0) << c.bytes;
      close(save.out);
      EXPECT_EQ(tv::test::WaitChild(save.pid, 10s), 1) << c.bytes;
    }
  }
}

class MainJob : public testing::Test {
 protected:
  void SetUp() override {
    host_ = Start({TV_DEVHOST_PATH, "--driver", TV_DRIVER_PATH}, "", false);
    ASSERT_GT(host_.pid, 0);
    std::string socket = tv::test::RuntimeDir() + "/devhost.sock";
    struct stat st {};
    ASSERT_TRUE(tv::test::WaitFor([&] { return stat(socket.c_str(), &st) == 0; }));
    // The socket comes first; the card is there once the driver has started it.
    ASSERT_TRUE(tv::test::WaitFor([&] {
      Program ctl = Start({TV_DEVHOST_PATH, "ctl", "list"}, "", false);
      return ctl.pid > 0 && Finish(ctl, 10s).find("present D0") != std::string::npos;
    }));
  }
  void TearDown() override {
    if (host_.pid > 0) {
      kill(host_.pid, SIGTERM);
      tv::test::WaitChild(host_.pid, 10s);
      close(host_.out);
    }
  }
  // Runs a console on a script in `dir`; its transcript.
  std::string RunScript(const std::string& dir, const std::string& script) {
    Program p = Start({TV_CONSOLE_PATH, "-i", script}, dir, false);
    EXPECT_GT(p.pid, 0);
    return p.pid > 0 ? Finish(p) : std::string();
  }

  Program host_;
};

TEST_F(MainJob, ShippedScriptMatchesItsTranscriptAndLeavesNothingClaimed) {
  const std::string dir = tv::test::MakeTempDir("out");
  const std::string transcript = RunScript(dir, TV_MAIN_SCRIPT);
  int frameLines = 0;
  const std::string masked = Mask(transcript, dir, &frameLines);
  if (getenv("TV_UPDATE_GOLDEN")) WriteFile(TV_MAIN_GOLDEN, masked);
  EXPECT_EQ(masked, ReadFile(TV_MAIN_GOLDEN)) << "raw transcript:\n" << transcript;
  EXPECT_GT(frameLines, 0);

  // Three frames of one size, each with its own frame number (the camera stamps
  // it into the first two pixels).
  std::set<unsigned> stamps;
  for (const char* name : {"0.raw", "1.raw", "2.raw"}) {
    std::string raw = ReadFile(dir + "/" + name);
    ASSERT_EQ(raw.size(), 640u * 480u) << name;
    stamps.insert(uint8_t(raw[0]) | uint8_t(raw[1]) << 8);
  }
  EXPECT_EQ(stamps.size(), 3u);

  // The SDK example saves the first frame as BMP, JPEG and TIFF.
  Program save = Start(
      {TV_SAVE_RAW_PATH, "640", "480", "8", "0.raw", "frame0.bmp", "frame0.jpg", "frame0.tif"}, dir,
      false);
  ASSERT_GT(save.pid, 0);
  EXPECT_EQ(Finish(save), "frame0.bmp OK\nframe0.jpg OK\nframe0.tif OK\n");
  std::string bmp = ReadFile(dir + "/frame0.bmp");
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  int32_t width = 0, height = 0;
  memcpy(&width, bmp.data() + 18, 4);
  memcpy(&height, bmp.data() + 22, 4);
  EXPECT_EQ(width, 640);
  EXPECT_EQ(std::abs(height), 480);
  EXPECT_EQ(JpegSize(dir + "/frame0.jpg"), std::make_pair(640u, 480u));
  EXPECT_EQ(TiffSize(dir + "/frame0.tif"), std::make_pair(640u, 480u));

  // A new client gets DMA and the serial line of both ports at once.
  const std::string claim = dir + "/claim.tvs";
  WriteFile(claim, "InitDMA 0\nInitDMA 1\nInitUart 0\nInitUart 1\nquit\n");
  EXPECT_EQ(RunScript(dir, claim), "InitDMA Ok\nInitDMA Ok\nInitUart Ok\nInitUart Ok\n");
}

TEST_F(MainJob, PortHeldByAnotherConsoleGivesTheFailureLine) {
  const std::string dir = tv::test::MakeTempDir("held");
  Program holder = Start({TV_CONSOLE_PATH}, dir, true);
  ASSERT_GT(holder.pid, 0);
  const std::string line = "InitDMA 0\n";
  ASSERT_EQ(write(holder.in, line.data(), line.size()), ssize_t(line.size()));
  EXPECT_NE(ReadUntil(holder, "InitDMA Ok\n").find("InitDMA Ok\n"), std::string::npos);

  const std::string script = dir + "/second.tvs";
  WriteFile(script, "InitDMA 0\n");
  const std::string out = RunScript(dir, script);
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(out, m,
                       std::regex("InitDMA Failed\\. ErrorCode = ([0-9]+), ResultCode = ([0-9]+), "
                                  "GetLastError = ([0-9]+)\n")))
      << out;
  EXPECT_NE(m[1], "0") << out;
  EXPECT_NE(m[2], "0") << out;  // the driver's result word of the refusal
  // The system error is whatever the refused request left (it may be 0).
  Finish(holder);  // its keyboard input ends: the holder quits
}

// A snapshot into a folder nobody can write to any more (the console's folder was
// removed while it ran: root cannot write there either): the snap's own line, then
// a line for each file naming it and the reason.
TEST_F(MainJob, SnapNamesEveryFileItCannotWrite) {
  const std::string dir = tv::test::MakeTempDir("gone");
  Program console = Start({TV_CONSOLE_PATH}, dir, true);
  ASSERT_GT(console.pid, 0);
  const std::string claim = "InitDMA 0\n";
  ASSERT_EQ(write(console.in, claim.data(), claim.size()), ssize_t(claim.size()));
  std::string out = ReadUntil(console, "InitDMA Ok\n");
  ASSERT_NE(out.find("InitDMA Ok\n"), std::string::npos) << out;
  ASSERT_EQ(rmdir(dir.c_str()), 0);
  const std::string snap = "Prepare 0 640 480 8 0 1\nSnap 0 2\nDoneDMA 0\n";
  ASSERT_EQ(write(console.in, snap.data(), snap.size()), ssize_t(snap.size()));
  out = ReadUntil(console, "DoneDMA Ok\n", out);
  Finish(console);
  EXPECT_NE(out.find("Prepare OK\nSnap OK\n"
                     "0.raw not written: access denied (GetLastError = 5)\n"
                     "1.raw not written: access denied (GetLastError = 5)\nDoneDMA Ok\n"),
            std::string::npos)
      << out;
}

}  // namespace
