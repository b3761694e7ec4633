// The hacq-run program against the test's device host: it loads the plug-in,
// opens with the parameters named on its command line and writes the images.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <random>
#include <sstream>

#include "hacq_fixture.h"

// Each test runs hacq-run as a child process and judges it from outside: by its exit code, its
// stderr, the image files it leaves and whether port 0 is free afterwards. Run turns a list of
// arguments into a spawned program, keeps frames coming while it waits, and returns the result
// once the child is reaped. Tests that need a particular camera call SetCamera before Run. The
// parameterised fixtures reuse Run with rows of image formats and of camera files.
extern char** environ;

namespace hacqtest {
namespace {

struct RunResult {
  // Stays -1 when the program could not be spawned. A child ended by a signal gives 128 plus the
  // signal, so SIGKILL (9) reads as 137.
  int exitCode = -1;
  std::string output;  // stderr
};

class HacqRunTest : public HacqTest {
 protected:
  // Runs hacq-run with `args`, making frames on `port` until it has ended.
  RunResult Run(const std::vector<std::string>& args, int port = 0) {
    RunResult result;
    // Stderr goes to a file, not a pipe: the parent reads nothing until the child has ended, and a
    // full pipe would block both.
    const std::string errors = tv::test::PrivateFile("hacq-run.err");
    // Must come before the spawn, as the child gets its environment from `environ` at that moment.
    setenv("TESSAVIEW_HACQ_PLUGIN", HACQ_PLUGIN_MODULE, 1);
    std::vector<std::string> all = {HACQ_RUN_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of `all`, so `all` must be complete before this loop and
    // stay unchanged until the spawn.
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0);
    // Without a child, pid is still -1, and waitpid(-1) would wait for any child of the test
    // process.
    if (spawned != 0) return result;
    int status = 0;
    // waitpid blocks here until the child ends, so the frames it needs have to come from Pumped in
    // the meantime. The lambda answers HACQ_OK only when this very child was reaped.
    Pumped(port, [&] { return waitpid(pid, &status, 0) == pid ? HACQ_OK : 0; });
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(errors);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    return result;
  }

  // A file that cannot be opened gives an empty string, so a missing image shows up as a wrong
  // header in the caller.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
};

struct FileRow {
  const char* name;
  tv::cardsim::CameraSettings camera;
  std::vector<std::string> args;
  // Has to contain "0000", which the test replaces by each image's index.
  const char* file;    // the first image's name
  const char* header;  // and its header
  size_t bytes;        // its pixel bytes
};

class HacqRunFileTest : public HacqRunTest, public testing::WithParamInterface<FileRow> {};

TEST_P(HacqRunFileTest, WritesEachImage) {
  const FileRow& row = GetParam();
  SetCamera(0, row.camera);
  const std::string dir = tv::test::MakeTempDir("images");
  std::vector<std::string> args = row.args;
  // The count and the directory follow the parameters; two images show that the index in the name
  // advances.
  args.push_back("2");
  args.push_back(dir);
  const RunResult run = Run(args);
  ASSERT_EQ(run.exitCode, 0) << run.output;
  for (const char* index : {"0000", "0001"}) {
    std::string name = row.file;
    name.replace(name.find("0000"), 4, index);
    const std::string content = Read(dir + "/" + name);
    ASSERT_EQ(content.substr(0, strlen(row.header)), row.header) << name;
    // The exact size rules out missing and trailing bytes. For Gray8 the header has 13 bytes and
    // the pixels 64 * 16 = 1024, so the file must have 1037.
    EXPECT_EQ(content.size(), strlen(row.header) + row.bytes) << name;
  }
}

// Samples with a maximum above 255 take two bytes each in these formats, hence the factor 2 for
// Gray12. The Rgb row expects 60 columns from the 64-pixel camera with start_x=2, at three bytes a
// pixel: 2880 bytes.
INSTANTIATE_TEST_SUITE_P(
    Images, HacqRunFileTest,
    testing::Values(FileRow{"Gray8",
                            Camera(64, 16),
                            {"horizontal_resolution=64", "vertical_resolution=16"},
                            "image0000.pgm",
                            "P5\n64 16\n255\n",
                            64 * 16},
                    FileRow{"Gray12",
                            Camera(64, 16, 12),
                            {"horizontal_resolution=64", "vertical_resolution=16",
                             "bits_per_channel=12"},
                            "image0000.pgm",
                            "P5\n64 16\n4095\n",
                            64 * 16 * 2},
                    FileRow{"Rgb",
                            Camera(64, 16, 24),
                            {"horizontal_resolution=64", "vertical_resolution=16",
                             "color_space=rgb", "start_x=2"},
                            "image0000.ppm",
                            "P6\n60 16\n255\n",
                            60 * 16 * 3}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(HacqRunTest, FailedOpenPrintsTheCodeAndFails) {
  const std::string dir = tv::test::MakeTempDir("images");
  const RunResult run = Run({"bits_per_channel=9", "1", dir});
  EXPECT_NE(run.exitCode, 0);
  // The code is looked for anywhere in stderr, so the wording around it may change freely.
  EXPECT_NE(run.output.find("5301"), std::string::npos) << run.output;
  EXPECT_TRUE(PortFree(0));
}

// A camera file the loader reads only as defaults describes no camera: Open
// answers the interface's error and the run fails, with the port given back. An
// old-style file that gives the size is a camera file.
struct CameraFileRow {
  const char* name;
  // A std::string, since the random content can hold zero bytes that would cut a C string short.
  std::string content;
  int exitCode;
};

std::string RandomBytes(size_t count) {
  // The fixed seed gives the same bytes in every run, so a failure can be repeated.
  std::mt19937 random(57);
  std::string bytes(count, '\0');
  for (char& c : bytes) c = char(random());
  return bytes;
}

class HacqRunCameraFileTest : public HacqRunTest,
                              public testing::WithParamInterface<CameraFileRow> {};

TEST_P(HacqRunCameraFileTest, OnlyAFileThatDescribesTheCameraOpens) {
  const CameraFileRow& row = GetParam();
  SetCamera(0, Camera(64, 16));
  const std::string file = tv::test::PrivateFile("camera.cam");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // program reads it.
  std::ofstream(file, std::ios::binary) << row.content;
  const std::string dir = tv::test::MakeTempDir("images");
  const RunResult run = Run({"camera_type=" + file, "1", dir});
  EXPECT_EQ(run.exitCode, row.exitCode) << run.output;
  if (row.exitCode != 0) {
    EXPECT_NE(run.output.find("5312"), std::string::npos) << run.output;
    EXPECT_TRUE(PortFree(0));
  }
}

// The size in IniWithSize is that of the 64 x 16 camera set by the test, and no resolution is
// given on the command line.
INSTANTIATE_TEST_SUITE_P(Files, HacqRunCameraFileTest,
                         testing::Values(CameraFileRow{"RandomBytes", RandomBytes(100 * 1024), 1},
                                         CameraFileRow{"Empty", "", 1},
                                         CameraFileRow{"IniWithoutSize", "[Camera]\nModel=X\n", 1},
                                         CameraFileRow{"IniWithSize", "[Video]\nXRes=64\nYRes=16\n",
                                                       0}),
                         [](const auto& info) { return std::string(info.param.name); });

// A FIFO named as the camera type is refused at once, and the port given back.
TEST_F(HacqRunTest, FifoCameraFileIsRefusedAtOnce) {
  SetCamera(0, Camera(64, 16));
  const std::string file = tv::test::MakeTempDir("fifo") + "/f.cam";
  // No process opens the FIFO for writing, so an ordinary blocking open for reading would never
  // return, and Run, which waits without a limit, would hang with it.
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  const RunResult run = Run({"camera_type=" + file, "1", tv::test::MakeTempDir("images")});
  EXPECT_EQ(run.exitCode, 1) << run.output;
  EXPECT_NE(run.output.find("5312"), std::string::npos) << run.output;
  EXPECT_TRUE(PortFree(0));
}

TEST_F(HacqRunTest, UnknownParameterIsRefused) {
  const std::string dir = tv::test::MakeTempDir("images");
  const RunResult run = Run({"exposure=3", "1", dir});
  EXPECT_NE(run.exitCode, 0);
  // The message has to name the parameter, so that the user sees which argument was refused.
  EXPECT_NE(run.output.find("exposure"), std::string::npos) << run.output;
}

}  // namespace
}  // namespace hacqtest
