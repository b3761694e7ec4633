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

// What an error code of an open or a grab means to the user of this program, and
// which of its NAME=VALUE settings to change; the interface answers only the code.
std::string Cause(HacqStatus status, tv::halcon::Instance& instance) {
  const HacqOpenParams& p = instance.params().record();
  // port=-1 takes the first free instance slot and that slot's port; this program
  // opens one instance, so that is always port 0.
  const std::string port = p.port == -1
                               ? "0 (port=-1 takes the first free instance slot's port, here 0)"
                               : std::to_string(p.port);
  switch (status) {
    case 5104:
      return "the card did not take the camera set-up or sent no frame: check image_width, "
             "image_height, bits_per_channel and camera_type against the camera";
    case 5301:
      return "bits_per_channel=" + std::to_string(p.bits_per_channel) +
             " does not suit color_space=" + (p.color_space ? p.color_space : "") +
             " (gray: 8, 10, 12, 14 or 16; rgb: 8)";
    case 5302:
      return std::string("device=") + (p.device ? p.device : "") +
             " names no card (0, 1 or default)";
    case 5308:
      return "the image part (image_width, image_height, start_x, start_y) lies outside the "
             "full frame of horizontal_resolution x vertical_resolution";
    case 5312:
      return "the card could not be opened, or port " + port +
             " is held by another program, or camera_type names no camera file that describes a "
             "camera";
    case 5313:
      return "external_trigger is not supported: leave it at false";
    case 5314:
      return "line_in is not supported: leave it out";
    case 5315:
      return std::string("color_space=") + (p.color_space ? p.color_space : "") +
             " is not known (gray or rgb)";
    case 5316:
    case HACQ_ERR_NO_INSTANCE:
      return "port=" + std::to_string(p.port) +
             " is no port of the card (0, 1, or -1 for the first free instance slot's port, "
             "which in hacq-run is 0)";
    case 5323:
      return "gain must not be negative";
    case 6001:
      return "no memory for the image, or its frame could not be unpacked";
    default:
      return "";
  }
}

void Refused(const char* what, HacqStatus status, tv::halcon::Instance& instance) {
  const std::string cause = Cause(status, instance);
  std::fprintf(stderr, "hacq-run: %s: error %d%s%s\n", what, status, cause.empty() ? "" : ": ",
               cause.c_str());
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
    Refused("open failed", opened, *instance);
    return 1;
  }
  int result = 0;
  std::vector<tv::halcon::Image> images;
  for (long n = 0; n < count; ++n) {
    const HacqStatus grabbed = host.Grab(*instance, &images);
    if (grabbed != HACQ_OK) {
      Refused(("grab " + std::to_string(n) + " failed").c_str(), grabbed, *instance);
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
