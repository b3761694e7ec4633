// TessaviewConsole [-i script]: drives the first card with one-line commands from
// the keyboard or from a script file.
#include <cstring>

#include "LineReader.h"
#include "SdkCardApi.h"
#include "StaticInit.h"

namespace {
// The program's log engine, opened from the SDK's log options before main runs and
// closed after it returns.
CStaticInit g_staticInit;
}  // namespace

int main(int argc, char** argv) {
  using namespace tvconsole;
  SdkCardApi api;
  StdConsole screen;
  Console console(api, screen, screen);
  console.Open();

  // A flag with an i in it names a script; one that cannot be opened leaves the
  // keyboard.
  HANDLE input = INVALID_HANDLE_VALUE;
  bool script = false;
  if (argc >= 3 && (strchr(argv[1], 'i') || strchr(argv[1], 'I'))) {
    input = OpenScript(argv[2]);
    script = input != INVALID_HANDLE_VALUE;
  }
  if (!script) input = GetStdHandle(STD_INPUT_HANDLE);
  LineReader reader(input, script, kMaxLine);

  std::u16string line;
  for (;;) {
    LineReader::Result r = reader.Next(&line);
    if (r == LineReader::Result::kEnd) break;
    if (r == LineReader::Result::kTooLong) {
      console.RejectLongLine();
      continue;
    }
    if (!console.RunLine(line)) break;
  }
  console.Close();
  return 0;
}
