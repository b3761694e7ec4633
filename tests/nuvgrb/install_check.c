/* A C program of an SDK user: includes the umbrella header, links with -lNUVGRB. */
#include <nuvgrb/NUVGRB.h>
#include <stdio.h>

int main(void) {
  NUVGRB_STATUS status = NUVGRB_CardLastError();
  printf("last error %u\n", (unsigned)status);
  return status == NUVGRB_OK && NUVGRB_SystemLastError() == 0 ? 0 : 1;
}
