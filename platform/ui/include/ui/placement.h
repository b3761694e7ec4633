// WINDOWPLACEMENT to and from widget geometry, and its stored 44-byte form.
// Thread-bound (the widget's thread), except the byte conversions (reentrant).
#pragma once

#include <QWidget>
#include <array>

#include "win32/windef.h"

typedef struct tagWINDOWPLACEMENT {
  UINT length;
  UINT flags;
  UINT showCmd;
  POINT ptMinPosition;
  POINT ptMaxPosition;
  RECT rcNormalPosition;
} WINDOWPLACEMENT, *PWINDOWPLACEMENT, *LPWINDOWPLACEMENT;
static_assert(sizeof(WINDOWPLACEMENT) == 44);
static_assert(offsetof(WINDOWPLACEMENT, showCmd) == 8);
static_assert(offsetof(WINDOWPLACEMENT, ptMinPosition) == 12);
static_assert(offsetof(WINDOWPLACEMENT, ptMaxPosition) == 20);
static_assert(offsetof(WINDOWPLACEMENT, rcNormalPosition) == 28);

#define SW_HIDE 0u
#define SW_SHOWNORMAL 1u
#define SW_NORMAL 1u
#define SW_SHOWMINIMIZED 2u
#define SW_SHOWMAXIMIZED 3u
#define SW_MAXIMIZE 3u
#define SW_SHOWNOACTIVATE 4u
#define SW_SHOW 5u
#define SW_MINIMIZE 6u
#define SW_SHOWMINNOACTIVE 7u
#define SW_SHOWNA 8u
#define SW_RESTORE 9u
#define SW_SHOWDEFAULT 10u

#define WPF_SETMINPOSITION 0x0001u
#define WPF_RESTORETOMAXIMIZED 0x0002u

namespace tv::ui {

// The widget's placement: showCmd SW_SHOWMINIMIZED, SW_SHOWMAXIMIZED or
// SW_SHOWNORMAL (also for a hidden window, as on Windows); rcNormalPosition the
// outer rectangle of the normal (restored) window.
BOOL GetWindowPlacement(const QWidget* w, WINDOWPLACEMENT* wp);
// Moves and sizes the normal window to rcNormalPosition and shows it by showCmd.
// FALSE (nothing changed) when length is not sizeof(WINDOWPLACEMENT).
BOOL SetWindowPlacement(QWidget* w, const WINDOWPLACEMENT* wp);

// Little-endian 32-bit fields in declaration order.
std::array<BYTE, sizeof(WINDOWPLACEMENT)> PlacementBytes(const WINDOWPLACEMENT& wp);
// FALSE for a size other than 44 bytes.
BOOL PlacementFromBytes(const BYTE* data, size_t size, WINDOWPLACEMENT* wp);

}  // namespace tv::ui
