// Shared main of every test executable: private directories per process, child
// dispatch, and removal of what the process created.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "tv_test.h"

namespace tv::test {
std::map<std::string, ChildMain>& ChildTable();
}

namespace {

// Makes `root`/state and `root`/run (mode 0700) and points the process at them.
bool UseDirectories(const std::string& root) {
  const std::string state = root + "/state", runtime = root + "/run";
  std::error_code ec;
  std::filesystem::create_directories(state, ec);
  std::filesystem::create_directories(runtime, ec);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace, ec);
  if (ec) return false;
  setenv("TESSAVIEW_STATE_DIR", state.c_str(), 1);
  setenv("TESSAVIEW_RUNTIME_DIR", runtime.c_str(), 1);
  return true;
}

// The tests of one process run one after another (CTest runs a GoogleTest test suite
// as one process): each starts on fresh state and runtime directories, as it would
// in a process of its own. They stay until the process ends, so a layer that keeps
// a path it was given keeps one that exists.
class FreshDirectories : public ::testing::EmptyTestEventListener {
 public:
  explicit FreshDirectories(std::string root) : root_(std::move(root)) {}
  void OnTestStart(const ::testing::TestInfo&) override {
    if (!UseDirectories(root_ + "/test" + std::to_string(next_++)))
      ADD_FAILURE() << "cannot make the test's directories under " << root_;
  }

 private:
  std::string root_;
  int next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strncmp(argv[1], "--tv-child=", 11) == 0) {
    std::string name = argv[1] + 11;
    auto& table = tv::test::ChildTable();
    auto it = table.find(name);
    if (it == table.end()) return 126;
    std::vector<std::string> args(argv + 2, argv + argc);
    return it->second(args);
  }

  // A child inherits the parent's directories; a top-level test process makes its own.
  bool owner = false;
  std::string root;
  if (!std::getenv("TV_TEST_TMPROOT")) {
    std::string base = std::filesystem::temp_directory_path().string() + "/tvtest-XXXXXX";
    if (!mkdtemp(base.data())) return 125;
    root = base;
    owner = true;
    setenv("TV_TEST_TMPROOT", root.c_str(), 1);
    if (!UseDirectories(root)) return 125;
    setenv("TESSAVIEW_DEVHOST", "off", 0);
  }

  ::testing::InitGoogleTest(&argc, argv);
  if (owner) ::testing::UnitTest::GetInstance()->listeners().Append(new FreshDirectories(root));
  int rc = RUN_ALL_TESTS();
  if (owner && !std::getenv("TV_TEST_KEEP")) {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  return rc;
}
