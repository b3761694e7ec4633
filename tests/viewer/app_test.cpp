/*
 * Checks what the viewer leaves behind when it crashes and how its logging starts. The crash
 * happens in a child process, so the test survives it and can then look at the exit code and the
 * dump folder. The dump's name is also tested alone with a fixed time, and the log tests close the
 * log after each start.
 */
#include <signal.h>

#include <QDir>
#include <regex>

#include "core/AppStart.h"
#include "log/Log.h"
#include "viewer_fixture.h"

namespace viewertest {
namespace {

TV_CHILD_MAIN(viewer_crash) {
  viewer::InstallCrashFilter();
  // The volatile accesses keep the compiler from dropping the write. Address 16 lies in the
  // unmapped first page, so the write raises SIGSEGV, with the filter already installed.
  volatile uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
  return 0;
}

TEST_F(ViewerTest, CrashLeavesADumpNamedAfterProgramAndTimeAndDiesOfTheSignal) {
  EXPECT_EQ(tv::test::WaitChild(tv::test::StartChild("viewer_crash")), 128 + SIGSEGV);
  QDir dumps(QString::fromStdString(dataDir_ + "/Zentak/Dump"));
  QStringList files = dumps.entryList(QDir::Files);
  ASSERT_EQ(files.size(), 1) << files.join(QLatin1Char(' ')).toStdString();
  EXPECT_TRUE(std::regex_match(files[0].toStdString(), std::regex("test_viewer_20[0-9]{12}\\.dmp")))
      << files[0].toStdString();
  QFile dump(dumps.filePath(files[0]));
  ASSERT_TRUE(dump.open(QIODevice::ReadOnly));
  EXPECT_TRUE(dump.readAll().contains("signal 11 (SEGV)"));
}

TEST(DumpName, FolderProgramAndLocalTime) {
  SYSTEMTIME t{};
  t.wYear = 2011;
  t.wMonth = 3;
  t.wDay = 5;
  t.wHour = 14;
  t.wMinute = 7;
  t.wSecond = 9;
  EXPECT_EQ(viewer::DumpFileName(u"/d/Zentak/Dump/", u"Tessaview", t),
            u"/d/Zentak/Dump/Tessaview_20110305140709.dmp");
}

TEST(ViewerLog, DefaultsLeaveEveryOutputOffAndHighThresholdsActAsErrors) {
  viewer::StartLogging({});
  EXPECT_FALSE(LogIsEnabled(0, LOG_SEVERITY_MANDATORY, nullptr));
  LogClose(0);

  viewer::LogOptions options;
  options.fileDetail = 5;
  options.fileThreshold = 7;
  std::string dir = tv::test::MakeTempDir("log");
  options.logDir = std::u16string(dir.begin(), dir.end());
  viewer::StartLogging(options);
  EXPECT_TRUE(LogIsEnabled(0, LOG_SEVERITY_ERROR, nullptr));
  EXPECT_TRUE(LogIsEnabled(0, LOG_SEVERITY_MANDATORY, nullptr));
  EXPECT_FALSE(LogIsEnabled(0, LOG_SEVERITY_WARNING, nullptr));
  LogClose(0);
}

}  // namespace
}  // namespace viewertest
