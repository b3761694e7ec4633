/* The card SDK: one header for applications.
 *
 * Every function that works on a card takes the handle first and returns an
 * NUVGRB_STATUS; nothing is thrown across the API. The three last errors are
 * process-wide: a value read after a call belongs to that call only while no
 * other thread uses the SDK. */
#ifndef NUVGRB_H
#define NUVGRB_H

#include "nuvgrb/NUVGRB_camera.h"
#include "nuvgrb/NUVGRB_config.h"
#include "nuvgrb/NUVGRB_grab.h"
#include "nuvgrb/NUVGRB_image.h"
#include "nuvgrb/NUVGRB_noexp.h"
#include "nuvgrb/NUVGRB_oldgrab.h"
#include "nuvgrb/NUVGRB_pulse.h"
#include "nuvgrb/NUVGRB_types.h"
#include "nuvgrb/NUVGRB_uart.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The status of the last call that recorded one. */
NUVGRB_API uint32_t NUVGRB_CardLastError(void);
/* The system error the SDK took after the last failed system call. */
NUVGRB_API uint32_t NUVGRB_SystemLastError(void);
/* The driver's result word of the last driver request that failed. */
NUVGRB_API uint32_t NUVGRB_DriverLastError(void);

#ifdef __cplusplus
}
#endif

#endif /* NUVGRB_H */
