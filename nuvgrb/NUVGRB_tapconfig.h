// Conversions between the older camera record, the Ex record and the raw-pixel
// description; used inside the SDK only (old-style preparation, PrepareEx on the
// CardBus card). Reentrant.
#pragma once

#include "nuvgrb/NUVGRB_camera.h"

// Fills *pixelInfo from an old camera record. The old record has no line-scan
// field, so pixelInfo's cameraData.LineScan survives; everything else is rewritten.
void ConvertCameraDataToPixelInfo(const NUVGRB_CameraData& old, NUVGRB_RawPixelInfo* pixelInfo);

// Fills *old from an Ex record; what the old record cannot hold is dropped.
void ConvertCameraDataExToCameraData(const NUVGRB_CameraDataEx& ex, NUVGRB_CameraData* old);

// The names under which the capture filter and the MATLAB adaptor list the
// predefined configurations; index = number - 1.
extern const char* const kPredefinedTapConfigNames[NUVGRB_PREDEFINED_TAP_CONFIGS];
