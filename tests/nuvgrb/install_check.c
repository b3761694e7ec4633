/* A C program of an SDK user: includes the umbrella header, links with -lNUVGRB.
 * Run on a machine of one CardBus card in slot 4 and no device host: the SDK lists
 * that card, through the card's driver module that it loads from the install. */
#include <nuvgrb/NUVGRB.h>
#include <stdio.h>

int main(void) {
  NUVGRB_STATUS status = NUVGRB_CardLastError();
  printf("last error %u\n", (unsigned)status);
  if (status != NUVGRB_OK || NUVGRB_SystemLastError() != 0) return 1;

  hDevEnum list = NUVGRB_EnumInit();
  if (list == NULL) return 2;
  NUVGRB_EnumData data = {0};
  data.cbSize = NUVGRB_ENUM_DATA_SIZE;
  unsigned cardbus = 0, others = 0;
  while (NUVGRB_EnumNext(list, &data) == NUVGRB_OK) {
    if (NUVGRB_GetDeviceTypeEx(data.DeviceInterfaceDetail) == NUVGRB_DEVICE_TV && data.Slot == 4)
      ++cardbus;
    else
      ++others;
  }
  NUVGRB_EnumClose(list);
  printf("CardBus cards %u, others %u\n", cardbus, others);
  return cardbus == 1 && others == 0 ? 0 : 3;
}
