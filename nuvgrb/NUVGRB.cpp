#include "nuvgrb/NUVGRB.h"

#include "NUVGRB_common.h"

NUVGRB_LOG_SOURCE("ProxyFunctions", "NUVGRB3")

// The getters neither trace nor log: applications call them right after a
// failure, and they must not change what they report.
extern "C" {

NUVGRB_API uint32_t NUVGRB_CardLastError(void) {
  return NUVGRB_SharedCardLastError();
}
NUVGRB_API uint32_t NUVGRB_SystemLastError(void) {
  return NUVGRB_SharedSystemLastError();
}
NUVGRB_API uint32_t NUVGRB_DriverLastError(void) {
  return NUVGRB_SharedDriverLastError();
}

}  // extern "C"
