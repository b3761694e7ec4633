// The base of the viewer's tool windows: modeless dialogs owned by the main frame
// that remember their place and visibility across runs, hide instead of closing,
// ignore Enter and Esc unless a window says otherwise, and tell their owner what
// happened with WM_COMMAND(MAKEWPARAM(template id, code), window handle).
// Thread-bound (the user-interface thread).
#pragma once

#include <QDialog>

#include "ui/window.h"

class CFloatingDlg : public tv::ui::MessageWindow<QDialog> {
 public:
  // visible: m_bVisible before creation; showState: > 0 show, < 0 hide, 0 follow
  // the saved placement.
  CFloatingDlg(int visible, int showState);

  virtual UINT GetTemplateID() const = 0;
  // Creates the window with its controls and restores its placement. FALSE when
  // it exists already.
  virtual BOOL Create(QWidget* parent);
  // Leaves the creation to the first show (or to an explicit Create), for a window
  // that is hidden at start.
  void CreateAtFirstShow(QWidget* parent) { m_pCreateParent = parent; }
  void setVisible(bool visible) override;
  // The run-time class name, which names the stored placement.
  virtual const char16_t* ClassName() const = 0;

  // Synchronous: returns after the owner handled the notification.
  void NotifyOwner(UINT code);
  // Close: hide, and remember that the user closed it.
  virtual void CloseWindow();
  // The close-time work of the window (its placement is stored); the owner runs it
  // in its shut-down order, before any destructor.
  virtual void OnDestroy();

  // Whether the window was created (and not destroyed).
  bool Exists() const { return m_bCreated; }
  // The code a window sends when it is shown, closed or destroyed, so that its owner
  // can claim or give back what the window uses; -1 (the default): none.
  virtual int VisibilityCode() const { return -1; }

  int m_bVisible;
  int m_nShowState;

 protected:
  // Builds the controls; runs once, from Create.
  virtual void OnInitDialog() {}
  virtual void OnOK() {}
  virtual void OnCancel() {}

  // A control's unsigned number; 0 while the window does not exist.
  UINT GetItemUint(const QWidget* control) const;
  // Writes the number and repaints the control at once (nothing without a window).
  void SetItemUint(QWidget* control, UINT value);

  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void showEvent(QShowEvent* e) override;
  void reject() override { OnCancel(); }

 private:
  void NotifyVisibility(bool visible);

  bool m_bCreated = false;
  // The window has its place: stored, or chosen at its first show.
  bool m_bPlaced = false;
  QWidget* m_pCreateParent = nullptr;  // CreateAtFirstShow's owner until created
  // What the owner was last told by the visibility notification.
  bool m_bToldVisible = false;
};
