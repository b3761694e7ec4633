/*
 * Starts and ends the viewer: COM first, then logging with options from the profile, then the main
 * window; at exit the window goes before COM.
 */
#include "Tessaview.h"

#include <windows.h>

#include <QCoreApplication>

#include "core/AppStart.h"
#include "dialogs/ViewerProfile.h"
#include "resource.h"

namespace viewer {

LogOptions ReadLogOptions() {
  tv::ui::AppProfile profile = Profile();
  LogOptions o;
  o.sysDetail = profile.GetProfileInt(u"Log", u"SysOutDetail", 0);
  o.fileDetail = profile.GetProfileInt(u"Log", u"FileOutDetail", 0);
  o.ideDetail = profile.GetProfileInt(u"Log", u"IdeOutDetail", 0);
  o.sysThreshold = profile.GetProfileInt(u"Log", u"SysSeverityThrsh", 7);
  o.fileThreshold = profile.GetProfileInt(u"Log", u"FileSeverityThrsh", 7);
  o.ideThreshold = profile.GetProfileInt(u"Log", u"IdeSeverityThrsh", 7);
  o.logDir = profile.GetProfileString(u"Log", u"LogDir");
  return o;
}

}  // namespace viewer

BOOL CTessaviewApp::InitInstance(viewer::PendingCardChoice* card) {
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  viewer::StartLogging(viewer::ReadLogOptions());
  m_pMainWnd = std::make_unique<CMainFrame>();
  // A window that fails to set up is destroyed at once, so m_pMainWnd is null after a failed
  // start.
  if (!m_pMainWnd->OnCreate(card)) {
    m_pMainWnd.reset();
    return FALSE;
  }
  m_pMainWnd->show();
  return TRUE;
}

int CTessaviewApp::ExitInstance() {
  // Destroyed while COM is still open, so that the window's destructor can use it.
  m_pMainWnd.reset();
  CoUninitialize();
  return 0;
}
