// The application object: start-up and shut-down around the main frame.
// Thread-bound (the user-interface thread).
#pragma once

#include <memory>

#include "MainFrm.h"

class CTessaviewApp {
 public:
  // Logging from the profile, the main frame (which opens the card, or takes
  // `card`'s choice), shown. FALSE when the frame cannot be created.
  BOOL InitInstance(viewer::PendingCardChoice* card = nullptr);
  int ExitInstance();

  std::unique_ptr<CMainFrame> m_pMainWnd;
};

namespace viewer {
// Reads the profile's "Log" section.
struct LogOptions;
LogOptions ReadLogOptions();
}  // namespace viewer
