// The tap configuration's two companions of the camera parameters dialog:
// CCustomTapConfig, the modal "Custom tap config" grid built from the tap property
// set (resource 103), and CTapReconstrPreview, the "Tap preview" window that
// animates the read-out order of the current configuration. Thread-bound.
#pragma once

#include <QDialog>
#include <QImage>

#include "core/PropertyMap.h"
#include "nuvgrb/NUVGRB.h"
#include "ui/window.h"

class QTableWidget;

class CCustomTapConfig : public QDialog {
 public:
  // The configuration starts as predefined configuration 1; the caller sets
  // m_tapConfig to the one to edit before running the dialog (exec) and reads it
  // back after OK.
  explicit CCustomTapConfig(QWidget* parent = nullptr);

  QTableWidget* m_Grid = nullptr;
  CPropertyMap m_PropertyMap;
  NUVGRB_TapConfig m_tapConfig{};

  void accept() override;

  // The value cell text of a grid row (combo cells: the current choice).
  std::u16string CellText(int row) const;

 protected:
  void showEvent(QShowEvent* e) override;

 private:
  void SetUpGrid();
  bool m_bShown = false;
};

class CTapReconstrPreview : public tv::ui::MessageWindow<QWidget> {
 public:
  explicit CTapReconstrPreview(QWidget* parent = nullptr);

  virtual void GetTapConfig(NUVGRB_TapConfig* taps) const;
  // Shows the configuration from its first step.
  virtual void SetTapConfig(const NUVGRB_TapConfig* taps);

  // Timer 1 (40 ms while visible): one more read-out step.
  void OnTimer(UINT_PTR id) override;
  // The last picture painted (tests read it).
  const QImage& BackBuffer() const { return m_BackBuffer; }

  unsigned m_nStep = 0;
  QRect m_rcClient;
  NUVGRB_TapConfig m_tapConfig{};

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  QImage m_BackBuffer;
};
