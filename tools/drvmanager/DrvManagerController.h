// The state and logic of the driver settings manager, without its window: the
// seven values of the driver's Parameters key, how the dialog shows them, and
// Apply and Flush over the program's SDK copy and the registry.
//
// Thread-safety: thread-bound (the user-interface thread).
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "nuvgrb/NUVGRB.h"

// The values in the order they are read and written.
struct DrvSettings {
  DWORD LogEnabled = 0;
  DWORD LogLevel = 0;
  DWORD LogOutput = 1;
  DWORD BuffSize = 0x100000;
  DWORD DeleteOld = 1;
  DWORD IgnoreCL_RTS_0 = 0;
  DWORD IgnoreCL_RTS_1 = 0;
};

// The registry and SDK calls the manager makes; tests replace some of them.
struct DrvManagerServices {
  // One value of the Parameters key: true when it was read (as 4 bytes) or written.
  std::function<bool(const char16_t* name, DWORD* value)> readValue;
  std::function<bool(const char16_t* name, DWORD value)> writeValue;
  hNUVGRB (*Init)();
  NUVGRB_STATUS (*Done)(hNUVGRB);
  NUVGRB_STATUS (*LoadLogOptions)(hNUVGRB);
  NUVGRB_STATUS (*FlushLog)(hNUVGRB);
};
// HKLM SYSTEM\CurrentControlSet\Services\TView_Ex\Parameters and the program's SDK copy.
DrvManagerServices LinkedDrvManagerServices();

// What the dialog's controls hold.
struct DrvControls {
  bool logging = false;
  DWORD eventBits = 0;  // the LogLevel bits of the nine event check boxes
  int output = 0;       // list selection, -1 for none
  std::u16string bufferKb;
  bool deleteOld = false;
  bool channel1 = false;
  bool channel2 = false;
};

// The event check boxes: control id, caption and LogLevel bit, in the dialog's order.
struct DrvEventBox {
  int id;
  const char16_t* caption;
  DWORD bit;
};
extern const DrvEventBox kDrvEventBoxes[9];

class CDrvManagerController {
 public:
  explicit CDrvManagerController(DrvManagerServices services = LinkedDrvManagerServices(),
                                 HWND owner = nullptr);
  ~CDrvManagerController();
  CDrvManagerController(const CDrvManagerController&) = delete;
  CDrvManagerController& operator=(const CDrvManagerController&) = delete;

  // Opens the card (a message when there is none) and reads the values.
  void Start();
  // The controls as the values stand.
  DrvControls Shown() const;
  // Takes the controls into the values, writes them and asks the driver to load
  // them; false when the buffer size was refused or a value could not be written.
  bool Apply(const DrvControls& controls);
  void Flush();
  // Closes the card.
  void End();

  const DrvSettings& Settings() const { return m_settings; }
  bool HasCard() const { return m_card != nullptr; }

 private:
  void Error(const std::u16string& text) const;

  DrvManagerServices m_services;
  HWND m_owner;
  hNUVGRB m_card = nullptr;
  DrvSettings m_settings;
  DrvControls m_shown;  // as last shown, so values the controls cannot show stay untouched
};
