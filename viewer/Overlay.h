// The idle overlay: two lines of translucent red text and a translucent bitmap
// that bounce inside the visible part of the live view's image. Configured only by
// the profile section "Overlay", read once. Thread-bound (the user-interface thread).
#pragma once

#include <QFont>
#include <QImage>
#include <QString>
#include <memory>

#include "win32/windef.h"

class QPainter;

class ZntOverlayImage {
 public:
  // The overlay of the profile, null when "IsEnable" is 0.
  static std::unique_ptr<ZntOverlayImage> FromProfile();

  // One animation step inside m_rcBounds.
  void Step();
  // Draws text and bitmap at their positions (coordinates of m_rcBounds).
  void Draw(QPainter& painter) const;

  bool m_bEnable = false;
  QString m_strImagePath;
  QImage m_bmpImage;  // null without a readable bitmap
  int m_nImageWidth = 0, m_nImageHeight = 0;
  bool m_bImageEnable = false;
  uint8_t m_nImageAlpha = 64;
  int m_nImageDy = 1, m_nImageDx = 2;
  int m_nImageX = 100, m_nImageY = 100;
  bool m_bStringEnable = false;
  QString m_strText1, m_strText2;
  QString m_strFontFace;
  int m_nFontSize = 24;
  int m_nTextWidth = 0;
  int m_nText1Height = 0;
  int m_nText2Height = 0;
  uint8_t m_nTextAlpha = 64;
  int m_nTextDy = -1, m_nTextDx = -2;
  int m_nTextX = 100, m_nTextY = 200;
  RECT m_rcBounds{};

 private:
  QFont Font() const;
};
