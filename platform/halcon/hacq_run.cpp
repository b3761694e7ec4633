// hacq-run [NAME=VALUE ...] COUNT DIR
//
// Loads the card's acquisition plug-in, opens it with the named open parameters
// (the rest at the interface's defaults), grabs COUNT images and writes them to
// DIR as image0000.pgm, image0001.pgm ... (.ppm for three channels). The plug-in
// is taken from TESSAVIEW_HACQ_PLUGIN, else from ../lib/tessaview beside the
// program's directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "halcon/host.h"

namespace {

constexpr const char* kPluginName = "hAcqHNuvGrb70.so";

std::string PluginPath() {
  if (const char* p = std::getenv("TESSAVIEW_HACQ_PLUGIN"); p && *p) return p;
  char exe[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return kPluginName;
  std::string dir(exe, size_t(n));
  dir.erase(dir.rfind('/'));
  return dir + "/../lib/tessaview/" + kPluginName;
}

int Usage() {
  std::fprintf(stderr, "usage: hacq-run [NAME=VALUE ...] COUNT DIR\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  char* end = nullptr;
  errno = 0;
  const long count = std::strtol(argv[argc - 2], &end, 10);
  if (errno != 0 || *end != '\0' || count < 0) return Usage();
  const std::string dir = argv[argc - 1];

  tv::halcon::Host host;
  std::string error;
  const std::string plugin = PluginPath();
  const HacqStatus init = host.Load(plugin, &error);
  if (init != HACQ_OK) {
    if (error.empty()) error = "FGInit answered " + std::to_string(init);
    std::fprintf(stderr, "hacq-run: cannot load %s: %s\n", plugin.c_str(), error.c_str());
    return 1;
  }
  auto instance = host.NewInstance();
  for (int i = 1; i < argc - 2; ++i) {
    const char* eq = std::strchr(argv[i], '=');
    if (eq == nullptr) return Usage();
    if (!instance->params().Set(std::string(argv[i], size_t(eq - argv[i])), eq + 1, &error)) {
      std::fprintf(stderr, "hacq-run: %s\n", error.c_str());
      return 2;
    }
  }
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "hacq-run: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
  }

  const HacqStatus opened = host.Open(*instance);
  if (opened != HACQ_OK) {
    std::fprintf(stderr, "hacq-run: open failed: error %d\n", opened);
    return 1;
  }
  int result = 0;
  std::vector<tv::halcon::Image> images;
  for (long n = 0; n < count; ++n) {
    const HacqStatus grabbed = host.Grab(*instance, &images);
    if (grabbed != HACQ_OK) {
      std::fprintf(stderr, "hacq-run: grab %ld failed: error %d\n", n, grabbed);
      result = 1;
      break;
    }
    char name[32];
    std::snprintf(name, sizeof name, "/image%04ld.%s", n, images.size() == 3 ? "ppm" : "pgm");
    if (!tv::halcon::WriteImageFile(images, dir + name, &error)) {
      std::fprintf(stderr, "hacq-run: %s\n", error.c_str());
      result = 1;
      break;
    }
  }
  host.Close(*instance);
  return result;
}
