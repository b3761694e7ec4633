/*
 * Saves a widget's show state and normal rectangle in a WINDOWPLACEMENT, applies one to a widget,
 * and converts the struct to and from a flat byte form. The struct's rectangle covers the outer
 * frame with exclusive right and bottom edges, while Qt's geometry covers the client area with
 * inclusive ones, so both directions go through FrameMargins and a shift of one pixel. The byte
 * form is eleven 32-bit little-endian values in field order.
 */
#include "ui/placement.h"

#include <cstring>

namespace tv::ui {
namespace {

// Frame margins of a top-level window (zero for children and on frameless platforms).
QMargins FrameMargins(const QWidget* w) {
  if (!w->isWindow()) return {};
  QRect frame = w->frameGeometry(), client = w->geometry();
  return {client.left() - frame.left(), client.top() - frame.top(), frame.right() - client.right(),
          frame.bottom() - client.bottom()};
}

void PutLong(BYTE* p, LONG v) {
  // Shifting an unsigned copy makes the byte order independent of the host: 0x01020304 is stored
  // as 04 03 02 01.
  auto u = uint32_t(v);
  for (int i = 0; i < 4; ++i) p[i] = BYTE(u >> (8 * i));
}

LONG GetLong(const BYTE* p) {
  uint32_t u = 0;
  for (int i = 0; i < 4; ++i) u |= uint32_t(p[i]) << (8 * i);
  return LONG(u);
}

}  // namespace

BOOL GetWindowPlacement(const QWidget* w, WINDOWPLACEMENT* wp) {
  if (!w || !wp) return FALSE;
  *wp = {};
  wp->length = sizeof(WINDOWPLACEMENT);
  wp->showCmd = w->isMinimized()   ? SW_SHOWMINIMIZED
                : w->isMaximized() ? SW_SHOWMAXIMIZED
                                   : SW_SHOWNORMAL;
  wp->ptMinPosition = {-1, -1};
  wp->ptMaxPosition = {-1, -1};
  QRect normal = (w->isMinimized() || w->isMaximized()) ? w->normalGeometry() : w->geometry();
  // Qt gives an empty normalGeometry() for child widgets, so the current geometry stands in.
  if (!normal.isValid()) normal = w->geometry();
  normal = normal.marginsAdded(FrameMargins(w));
  // QRect::right() is left + width - 1: a frame at x 100 that is 300 wide has right() 399 and is
  // stored as 400.
  wp->rcNormalPosition = {normal.left(), normal.top(), normal.right() + 1, normal.bottom() + 1};
  return TRUE;
}

BOOL SetWindowPlacement(QWidget* w, const WINDOWPLACEMENT* wp) {
  if (!w || !wp || wp->length != sizeof(WINDOWPLACEMENT)) return FALSE;
  const bool minimized = wp->showCmd == SW_SHOWMINIMIZED || wp->showCmd == SW_MINIMIZE ||
                         wp->showCmd == SW_SHOWMINNOACTIVE;
  const bool maximized = wp->showCmd == SW_SHOWMAXIMIZED;
  // A top-level window knows its frame only once shown: show first, then place.
  if (wp->showCmd == SW_HIDE)
    w->hide();
  else if (!minimized && !maximized)
    w->showNormal();
  const RECT& r = wp->rcNormalPosition;
  QRect outer(QPoint(r.left, r.top), QPoint(r.right - 1, r.bottom - 1));
  // resize() takes the client size, so the frame comes off first. An empty rectangle leaves no
  // positive size, and then only the position is applied.
  QRect client = outer.marginsRemoved(FrameMargins(w));
  if (client.width() > 0 && client.height() > 0) w->resize(client.size());
  // move() places the outer frame of a top-level window and the widget of a child.
  w->move(outer.topLeft());
  if (minimized) w->showMinimized();
  if (maximized) w->showMaximized();
  return TRUE;
}

std::array<BYTE, sizeof(WINDOWPLACEMENT)> PlacementBytes(const WINDOWPLACEMENT& wp) {
  const LONG fields[] = {LONG(wp.length),           LONG(wp.flags),
                         LONG(wp.showCmd),          wp.ptMinPosition.x,
                         wp.ptMinPosition.y,        wp.ptMaxPosition.x,
                         wp.ptMaxPosition.y,        wp.rcNormalPosition.left,
                         wp.rcNormalPosition.top,   wp.rcNormalPosition.right,
                         wp.rcNormalPosition.bottom};
  // Ties the list to the struct: 11 fields of 4 bytes are 44, and a field missing from the list
  // breaks the build.
  static_assert(sizeof(fields) == sizeof(WINDOWPLACEMENT));
  std::array<BYTE, sizeof(WINDOWPLACEMENT)> out{};
  for (size_t i = 0; i < std::size(fields); ++i) PutLong(out.data() + 4 * i, fields[i]);
  return out;
}

BOOL PlacementFromBytes(const BYTE* data, size_t size, WINDOWPLACEMENT* wp) {
  if (!data || !wp || size != sizeof(WINDOWPLACEMENT)) return FALSE;
  LONG f[11];
  for (size_t i = 0; i < 11; ++i) f[i] = GetLong(data + 4 * i);
  *wp = {UINT(f[0]), UINT(f[1]), UINT(f[2]), {f[3], f[4]}, {f[5], f[6]}, {f[7], f[8], f[9], f[10]}};
  return TRUE;
}

}  // namespace tv::ui
