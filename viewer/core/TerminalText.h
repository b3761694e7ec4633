// The terminal's text rules, free of any window: the escaped form of bytes
// (printable 0x20-0x7E as themselves, any other byte as a backslash and two hex
// digits), the send bytes built from the send box, and the log view built from the
// entries. Reentrant.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace viewer {

struct TerminalLogEntry {
  int kind;             // 1 sent, 0 received
  std::u16string text;  // escaped form
};

// The append bits of the send row.
enum TerminalAppend : int { kAppendOther = 1, kAppendNull = 2, kAppendLF = 4, kAppendCR = 8 };

// The escaped form of received bytes; escapes in upper-case digits.
std::u16string EscapeBytes(const uint8_t* data, size_t length);
// Two hex digits (either case; any other character counts 0): the byte, or -1 for
// fewer than two characters.
int HexPairToByte(std::u16string_view pair);
// Groups of two digits and a separator to escaped text. A trailing lone digit is
// dropped, never read as a byte.
std::u16string HexToText(std::u16string_view hex);
// Escaped text to "XX " groups.
std::u16string TextToHex(std::u16string_view text);

struct TerminalSend {
  std::string bytes;
  std::u16string display;  // escaped form, kept in the log
};
// sendAs 0: the box is text (with escapes) followed by the append bytes chosen by
// `append`; 1: the box is hex groups and `append` is ignored.
TerminalSend BuildSendBytes(std::u16string_view box, int sendAs, int append,
                            const uint8_t appendBytes[4]);

// The log view: a line per sent entry and per run of received entries, marked ">"
// and "<", each shown by its mode (0 text, 1 hex).
std::u16string BuildLogText(const std::deque<TerminalLogEntry>& log, int sendAs, int receiveAs);

}  // namespace viewer
