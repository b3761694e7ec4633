/*
 * Builds a moving overlay from profile settings, advances it and paints it. FromProfile loads the
 * bitmap and measures both text lines once; Step then moves the bitmap and the text block
 * separately inside m_rcBounds, and Draw paints them where Step left them. Font() serves measuring
 * and drawing alike, so the measured extents fit the painted text.
 */
#include "Overlay.h"

#include <QFontMetrics>
#include <QImageReader>
#include <QPainter>

#include "dialogs/ViewerProfile.h"

namespace {

// One axis of a bouncing position: a step that would leave [low, high - extent]
// turns the direction round and stays.
void Bounce(int* pos, int* step, int extent, LONG low, LONG high) {
  // With low 0, high 640 and extent 100, a position of 539 and a step of 2 would end at 641, so
  // the step becomes -2 and the position stays 539 until the next call. An extent wider than the
  // range turns the step on every call and never moves.
  const int n = *pos + *step;
  if (high < n + extent || n < low)
    *step = -*step;
  else
    *pos = n;
}

}  // namespace

std::unique_ptr<ZntOverlayImage> ZntOverlayImage::FromProfile() {
  const tv::ui::AppProfile profile = viewer::Profile();
  const std::u16string section = u"Overlay";
  if (!profile.GetProfileInt(section, u"IsEnable", 0)) return nullptr;
  auto o = std::make_unique<ZntOverlayImage>();
  auto text = [&](const char16_t* name, const char16_t* def) {
    return QString::fromStdU16String(profile.GetProfileString(section, name, def));
  };
  o->m_bEnable = true;
  o->m_bImageEnable = profile.GetProfileInt(section, u"IsImageEnable", 0) != 0;
  o->m_strImagePath = text(u"ImagePath", u"");
  // The cast keeps the low eight bits: 255 is opaque, and a stored 256 becomes 0.
  o->m_nImageAlpha = uint8_t(profile.GetProfileInt(section, u"ImageTransp", 64));
  o->m_bStringEnable = profile.GetProfileInt(section, u"IsStringEnable", 0) != 0;
  o->m_strText1 = text(u"StringValue", u"Welcome to Zentak!");
  o->m_strText2 = text(u"StringValue2", u"Welcome to Zentak2!");
  o->m_strFontFace = text(u"FontFace", u"Times New Roman");
  o->m_nFontSize = int(profile.GetProfileInt(section, u"FontSize", 24));
  o->m_nTextAlpha = uint8_t(profile.GetProfileInt(section, u"StringTransp", 64));

  if (!o->m_strImagePath.isEmpty()) {
    QImageReader reader(o->m_strImagePath);
    QImage image = reader.read();
    if (!image.isNull()) {
      o->m_bmpImage = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
      o->m_nImageWidth = image.width();
      o->m_nImageHeight = image.height();
    }
  }
  const QFontMetrics metrics(o->Font());
  const QRect layout(0, 0, 1000, 1000);
  const QRect r1 = metrics.boundingRect(layout, Qt::AlignLeft | Qt::AlignTop, o->m_strText1);
  const QRect r2 = metrics.boundingRect(layout, Qt::AlignLeft | Qt::AlignTop, o->m_strText2);
  // Both lines move as one block, so the wider one sets its width and Step adds the heights.
  o->m_nTextWidth = std::max(r1.width(), r2.width());
  o->m_nText1Height = r1.height();
  o->m_nText2Height = r2.height();
  return o;
}

QFont ZntOverlayImage::Font() const {
  QFont font(m_strFontFace);
  // QFont refuses a pixel size of 0 or less.
  font.setPixelSize(std::max(1, m_nFontSize));
  return font;
}

void ZntOverlayImage::Step() {
  if (!m_bEnable) return;
  const RECT& b = m_rcBounds;
  Bounce(&m_nImageX, &m_nImageDx, m_nImageWidth, b.left, b.right);
  Bounce(&m_nImageY, &m_nImageDy, m_nImageHeight, b.top, b.bottom);
  Bounce(&m_nTextX, &m_nTextDx, m_nTextWidth, b.left, b.right);
  Bounce(&m_nTextY, &m_nTextDy, m_nText1Height + m_nText2Height, b.top, b.bottom);
}

void ZntOverlayImage::Draw(QPainter& p) const {
  if (!m_bEnable) return;
  p.save();
  if (m_bStringEnable) {
    p.setFont(Font());
    p.setPen(QColor(255, 0, 0, m_nTextAlpha));
    const int flags = Qt::AlignLeft | Qt::AlignTop | Qt::TextDontClip;
    // The rectangle is empty and gives only the corner; TextDontClip lets the text run past it.
    p.drawText(QRect(m_nTextX, m_nTextY, 0, 0), flags, m_strText1);
    p.drawText(QRect(m_nTextX, m_nTextY + m_nText1Height, 0, 0), flags, m_strText2);
  }
  if (m_bImageEnable && !m_bmpImage.isNull()) {
    // Set after the text, whose pen has its own alpha; the opacity would multiply with it.
    p.setOpacity(m_nImageAlpha / 255.0);
    p.setCompositionMode(QPainter::CompositionMode_SourceOver);
    p.drawImage(QPoint(m_nImageX, m_nImageY), m_bmpImage);
  }
  p.restore();
}
