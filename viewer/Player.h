// The player of saved frames ("Play Files"): CPlayer, the picture window (template
// 151), and CPlayerCtrl, its control panel (template 152) with the folder, the list
// of the folder's .bmp and .jpg files in name order, the transport buttons and the
// picture size. Playing selects the next file of the list on a window timer.
// Thread-bound (the user-interface thread; the timers run on it).
#pragma once

#include <QDialog>
#include <QImage>
#include <memory>
#include <string>

#include "core/PlayerImage.h"
#include "resource.h"
#include "ui/window.h"

#define WM_PLAYER_SHOW_FILE (WM_USER + 2)
#define WM_PLAYER_STEP (WM_USER + 2)
#define PLAYER_STEP_NEXT 1
#define PLAYER_STEP_PREVIOUS 2

class CPlayer;
class QAbstractButton;
class QLineEdit;
class QListWidget;

// The picture: the whole bitmap stretched over the window in halftone mode, drawn
// into a back buffer that tests read.
class CPlayerView : public QWidget {
 public:
  using QWidget::QWidget;
  const viewer::DibImage* m_pShown = nullptr;
  const QImage& BackBuffer() const { return m_BackBuffer; }
  int StretchMode() const { return m_nStretchMode; }
  // Draws the back buffer at the window's size now.
  void Render();

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage m_BackBuffer;
  int m_nStretchMode = 0;
};

class CPlayerCtrl : public tv::ui::MessageWindow<QDialog> {
 public:
  explicit CPlayerCtrl(CPlayer* player);
  ~CPlayerCtrl() override;

  // Reads "PlayerFolder" (the desktop when missing or empty), builds the controls
  // and fills the list.
  void OnInitDialog();
  void FillList();
  void OnFolderEdited();
  void OnBrowse();
  void OnSelChange();
  // Writes the folder back to "PlayerFolder".
  void OnDestroy();
  QString Folder() const;
  QStringList Files() const;
  int Selection() const;
  // The transport button of a command id, nullptr for any other id.
  QAbstractButton* Button(UINT id) const;

  CPlayer* m_pPlayer;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  // Escape and the close box close the player: the panel has no life of its own.
  void reject() override;
  void closeEvent(QCloseEvent* e) override;

 private:
  LRESULT OnStep(WPARAM direction);
  bool m_bDestroyed = false;

  // The controls, made by OnInitDialog.
  QLineEdit* m_pFolder = nullptr;
  QListWidget* m_pFiles = nullptr;
  QAbstractButton* m_pButtons[6] = {};  // IDC_PLAYER_REWIND .. IDC_PLAYER_STOP
};

class CPlayer : public tv::ui::MessageWindow<QDialog> {
 public:
  // picture: the first picture area (the main frame's size).
  CPlayer(QWidget* parent, QSize picture);
  ~CPlayer() override;

  // Creates the control panel, checks its size radio, lays out.
  void OnInitDialog();
  // "Play Files" on an existing player.
  void BringToTop();
  // Whether the window was made and not yet closed.
  bool IsWindow() const { return m_bWindow; }
  // WM_CLOSE: the control panel's window, then the player's own.
  void OnClose();
  void OnTimer(UINT_PTR id) override;
  // The transport buttons as the player runs them (checked: the twin's state).
  void OnButton(UINT id, bool checked);
  void SetSizeMode(int mode);
  void ShowFile(const std::u16string& path);
  // The hidden twin of a transport button, nullptr for any other id.
  QAbstractButton* Button(UINT id) const;

  CPlayerCtrl* m_pCtrl = nullptr;
  CPlayerView m_wndPicture;
  std::unique_ptr<viewer::DibImage> m_pBitmap;
  int m_nMode = IDC_PLAYER_STOP;
  int m_nPicWidth, m_nPicHeight;
  int m_nSizeMode = IDC_PLAYER_SIZE_FULL;

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
  void closeEvent(QCloseEvent* e) override;
  // Escape closes the window as its close box does.
  void reject() override { close(); }

 private:
  void Stop();
  void SetChecked(UINT id, bool checked);
  void Layout();

  bool m_bWindow = false;
  // The template's transport buttons, kept hidden: the panel's twins hold their state.
  QAbstractButton* m_pButtons[6] = {};
};
