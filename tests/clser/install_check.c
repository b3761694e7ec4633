/* A program of the serial standard: loads the installed library by path and asks
 * it through the installed header's types and codes. No card: no port. */
#include <dlfcn.h>
#include <nuvgrb/clserznt.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  int (*info)(char*, unsigned int*, unsigned int*) =
      (int (*)(char*, unsigned int*, unsigned int*))dlsym(lib, "clGetManufacturerInfo");
  int (*ports)(unsigned int*) = (int (*)(unsigned int*))dlsym(lib, "clGetNumSerialPorts");
  int (*init)(unsigned int, void**) = (int (*)(unsigned int, void**))dlsym(lib, "clSerialInit");
  /* Typed by the installed header: a client calls it with the standard's four
   * arguments. */
  __typeof__(clGetErrorText)* errorText = (__typeof__(clGetErrorText)*)dlsym(lib, "clGetErrorText");
  if (!info || !ports || !init || !errorText) return 4;
  char name[16];
  char text[16] = "unchanged";
  unsigned int textSize = sizeof text;
  if (errorText("Zentak", CL_ERR_TIMEOUT, text, &textSize) != CL_ERR_ERROR_NOT_FOUND ||
      strcmp(text, "unchanged") || textSize != sizeof text)
    return 8;
  unsigned int size = sizeof name, version = 0, count = 99;
  void* ref = 0;
  if (info(name, &size, &version) != CL_ERR_NO_ERR || strcmp(name, "Zentak") || version != 3)
    return 5;
  if (ports(&count) != CL_ERR_NO_ERR || count != 0) return 6;
  if (init(0, &ref) != CL_ERR_INVALID_INDEX) return 7;
  dlclose(lib);
  printf("ok\n");
  return 0;
}
