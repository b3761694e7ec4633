// The viewer program.
#include <QApplication>

#include "StringTable.h"
#include "Tessaview.h"
#include "core/AppStart.h"
#include "core/CardChoice.h"

int main(int argc, char** argv) {
  // Before anything else, as the application object's construction does.
  viewer::InstallCrashFilter();
  // A few requests to the device host, answered while Qt starts.
  viewer::PendingCardChoice card;
  QApplication app(argc, argv);
  QCoreApplication::setApplicationName(QStringLiteral("Tessaview"));
  QCoreApplication::setApplicationVersion(QStringLiteral(TV_VIEWER_VERSION));
  viewer::RegisterStrings();
  CTessaviewApp theApp;
  if (!theApp.InitInstance(&card)) return 1;
  app.exec();
  return theApp.ExitInstance();
}
