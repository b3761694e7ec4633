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
  if (!info || !ports || !init) return 4;
  char name[16];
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
