// The tool windows the main frame owns beside the statistics and camera windows.
#pragma once

#include "CCControlDlg.h"
#include "CaptureSettingsDlg.h"
#include "CardTesterDlg.h"
#include "FloatingDlg.h"
#include "RGBControlDlg.h"
#include "TerminalDlg.h"
