// Placeholders of the back-end functions not written yet: each answers 254 (not
// supported) with the card last error set, so the SDK links and runs meanwhile.
// Whoever writes a function removes its placeholder here.
#include "AutoLock.h"
#include "NUVGRB_common.h"
#include "TessaviewEx.h"

namespace {
[[maybe_unused]] NUVGRB_STATUS NotYet() {
  return NUVGRB_Fail(NUVGRB_ERR_NOT_SUPPORTED);
}
}  // namespace
