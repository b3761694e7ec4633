/*
 * Holds the viewer's message and caption texts and shows its message boxes. RegisterStrings hands
 * the texts, keyed by resource id, to the table in tv::ui, and LoadStringText looks them up there.
 * AppMessageBox takes either a finished text or an id, and both ways end in the same MessageBoxW
 * call with the title taken from that table. The strings therefore have to be registered before
 * the first box is shown.
 */
#include "StringTable.h"

#include "ChildView.h"
#include "resource.h"
#include "ui/strings.h"
#include "ui/window.h"

namespace viewer {

void RegisterStrings() {
  // Entries with %s, %d or %u are format strings: the arguments have to match them in number,
  // order and type, as the path does that Message in Player.cpp passes for IDS_CANT_OPEN_FILE. The
  // position and tap texts are runs counted from a first id. IDS_POSITION_FIRST takes six
  // consecutive ids and IDS_TAP_FIRST fifteen, so IDS_TAP_FIRST + 13 is "4 tap, Quad Converge",
  // and no other string may use an id inside a run.
  tv::ui::AddStringTable({
      {IDS_OLE_INIT_FAILED,
       u"OLE initialization failed.  Make sure that the OLE libraries are the correct version."},
      {IDS_NOT_SUPPORTED, u"Operation is not supported on this card"},
      {IDS_OPERATION_FAILED, u"Operation failed"},
      {IDS_MEDIUM_MODE_FIRMWARE,
       u"Your Tessaview Express firmware needs to be upgraded to\nversion 0.2.0.0 or greater to "
       u"support medium "
       u"mode or product of\nnumber of taps and bit depth should not exceed 24"},
      {IDS_PACKED_FIRMWARE,
       u"The firmware of your Tessaview Express card needs to be upgraded to version 0.1.0.7 or "
       u"greater.\n"
       u"The upgrade can be obtained from %s.\n"
       u"If you ignore this warning, the 'packed' option of the Camera Parameters dialog is not "
       u"available."},
      {IDS_ZERO_SIZE, u"Image width or image height can't be zero."},
      {IDS_CANT_INIT_UART, u"Can't initialize serial port interface."},
      {IDS_CANT_ACCESS_REGISTERS, u"Can't access registers"},
      {IDS_CANT_READ_FILE, u"Can't read file '%s'."},
      {IDS_CANT_OPEN_FILE, u"Can't open file '%s' ."},
      {IDS_INVALID_FILE, u"File '%s\" is invalid."},
      {IDS_START_CAPTURE, u"Start Capture"},
      {IDS_STOP_CAPTURE, u"Stop Capture"},
      {IDS_POSITION_FIRST + 0, u"Top Left"},
      {IDS_POSITION_FIRST + 1, u"Top Center"},
      {IDS_POSITION_FIRST + 2, u"Top Right"},
      {IDS_POSITION_FIRST + 3, u"Bottom Left"},
      {IDS_POSITION_FIRST + 4, u"Bottom Center"},
      {IDS_POSITION_FIRST + 5, u"Bottom Right"},
      {IDS_FPS_ZERO, u"FPS should be greater than zero"},
      {IDS_EMPTY_FILENAME, u"Empty file/path name specified."},
      {IDS_FILENAME_TOO_LONG,
       u"The file/path name is too long for the names of the files it gives."},
      {IDS_TIME_TOO_LONG,
       u"This time is too long: a capture time can be at most 1193 hours 2 minutes 47 "
       u"seconds, and each of its fields at most 32767."},
      {IDS_OUT_OF_MEMORY,
       u"System ran out of memory.\nCapture Stopped.\n\nFrames captured: %d\nMemory used: %d "
       u"MBytes"},
      {IDS_FRAME_NOT_SAVED,
       u"%u captured frame could not be saved in \"%s\".\nCheck the folder and the free space "
       u"of its disk."},
      {IDS_FRAMES_NOT_SAVED,
       u"%u captured frames could not be saved in \"%s\".\nCheck the folder and the free space "
       u"of its disk."},
      {IDS_NO_MANUAL, u"No manual is installed with this viewer."},
      {IDS_CC_START, u"Start"},
      {IDS_CC_STOP, u"Stop"},
      {IDS_MASTER_WIDTH_TOO_LONG, u"Master pulse width should not exceed Master pulse period"},
      {IDS_SLAVE_WIDTH_TOO_LONG, u"Slave pulse width should not exceed Master pulse period"},
      {IDS_SLAVE_DELAY_TOO_LONG, u"Slave pulse delay should not exceed Master pulse period"},
      {IDS_MEAN_RGB, u"Mean RGB = {%d, %d, %d}"},
      {IDS_APP_TITLE, u"Tessaview Express"},
      {IDS_HISTOGRAM_TITLE, u"Histogram"},
      {IDS_POSITION_PANE, u"XXXX x YYYY"},
      {IDS_VALUE_PANE, u"(ZZZZZ,ZZZZZ,ZZZZZ)"},
      {IDS_DMA_INACTIVE, u"DMA Inactive"},
      {IDS_DMA_ACTIVE, u"DMA Active"},
      {IDS_CAMERA_OFFLINE, u"Camera offline"},
      {IDS_CAMERA_ONLINE, u"Camera online"},
      {IDS_GRABBING_COUNT, u"Grabbing count:00000000"},
      {IDS_GRABBING_RATE, u"Grabbing rate:00000"},
      {IDS_CAMERA_RATE, u"Camera Rate:00000"},
      {IDS_TAP_FIRST + 0, u"1 tap, L->R"},
      {IDS_TAP_FIRST + 1, u"1 tap, R->L"},
      {IDS_TAP_FIRST + 2, u"2 tap, L->R Interleaved"},
      {IDS_TAP_FIRST + 3, u"2 tap, R->L Interleaved"},
      {IDS_TAP_FIRST + 4, u"2 tap, L->R Separate"},
      {IDS_TAP_FIRST + 5, u"2 tap, R->L Separate"},
      {IDS_TAP_FIRST + 6, u"2 tap, Converge Separate"},
      {IDS_TAP_FIRST + 7, u"2 tap, Diverge Separate"},
      {IDS_TAP_FIRST + 8, u"3 tap, L->R Separate"},
      {IDS_TAP_FIRST + 9, u"4 tap, L->R Separate"},
      {IDS_TAP_FIRST + 10, u"4 tap, R->L Separate"},
      {IDS_TAP_FIRST + 11, u"4 tap, 2 Seg, Interleaved"},
      {IDS_TAP_FIRST + 12, u"4 tap, 2 Seg, Converge Interleaved"},
      {IDS_TAP_FIRST + 13, u"4 tap, Quad Converge"},
      {IDS_TAP_FIRST + 14, u"Custom"},
      {IDS_START_GRAB, u"Start grab"},
      {IDS_STOP_GRAB, u"Stop grab"},
  });
}

int AppMessageBox(QWidget* owner, const std::u16string& text, UINT type) {
  // The icon is a number in a field of bits, not a flag: adding the exclamation mark (0x30) to a
  // question mark (0x20) would give 0x30 and lose the question. So it is added only when the field
  // is 0; MB_YESNO (0x04) becomes 0x34.
  if ((type & MB_ICONMASK) == 0) type |= MB_ICONEXCLAMATION;
  // The title's temporary string lives until the call returns, which is when the user has
  // answered.
  return MessageBoxW(tv::ui::HwndOf(owner), text.c_str(),
                     tv::ui::LoadStringText(IDS_APP_TITLE).c_str(), type);
}

// Shows the table's text as it stands, with no arguments filled in; a format string has to be
// filled in first and go through the other overload.
int AppMessageBox(QWidget* owner, UINT stringId, UINT type) {
  return AppMessageBox(owner, tv::ui::LoadStringText(stringId), type);
}

}  // namespace viewer
