// The peer of the viewer's start: a bare Qt 6 main window with a menu bar, a tool bar,
// a status bar and an empty central widget, nothing else.
#include <QApplication>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QToolBar>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.setWindowTitle(QStringLiteral("Bare window"));
  for (const char* title : {"&File", "&View", "&Help"}) {
    QMenu* menu = window.menuBar()->addMenu(QString::fromLatin1(title));
    menu->addAction(QStringLiteral("Item"));
  }
  QToolBar* tools = window.addToolBar(QStringLiteral("Tools"));
  tools->addAction(QStringLiteral("One"));
  tools->addAction(QStringLiteral("Two"));
  window.statusBar()->showMessage(QStringLiteral("Ready"));
  window.setCentralWidget(new QWidget);
  window.resize(800, 600);
  window.show();
  return app.exec();
}
