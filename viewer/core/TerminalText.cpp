/*
 * Converts terminal traffic between raw bytes, escaped text and hex groups. Sending brings the box
 * content into escaped form, from which one loop builds both the bytes and the text for the log;
 * received bytes are escaped directly. The log view joins the stored escaped texts and renders
 * them by mode. The functions share no state, and the escaped form is what links them.
 */
#include "TerminalText.h"

#include <windows.h>

namespace viewer {
namespace {

bool Printable(uint32_t c) {
  return c >= 0x20 && c <= 0x7E;
}

bool IsHexDigit(char16_t c) {
  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

int HexValue(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return 0;
}

void AppendHex(std::u16string& out, uint32_t value) {
  WCHAR text[16];
  swprintf_s(text, 16, u"%02X ", value);
  out += text;
}

void ReplaceAll(std::u16string& s, std::u16string_view from, std::u16string_view to) {
  // Resumes behind the inserted text, so a replacement that contains the pattern cannot loop.
  for (size_t at = s.find(from); at != std::u16string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
}

std::u16string ShowLine(const std::u16string& text, int mode) {
  if (mode == 1) return TextToHex(text);
  std::u16string s = text;
  // The pair must come first, or one CR LF would turn into two line breaks.
  for (std::u16string_view escape : {u"\\0D\\0A", u"\\0A", u"\\0a", u"\\0D", u"\\0d"})
    ReplaceAll(s, escape, u"\r\n");
  return s;
}

}  // namespace

std::u16string EscapeBytes(const uint8_t* data, size_t length) {
  std::u16string out;
  for (size_t i = 0; i < length; ++i) {
    if (Printable(data[i])) {
      out += char16_t(data[i]);
    } else {
      WCHAR text[8];
      swprintf_s(text, 8, u"\\%02X", unsigned(data[i]));
      out += text;
    }
  }
  return out;
}

int HexPairToByte(std::u16string_view pair) {
  if (pair.size() < 2) return -1;
  return HexValue(pair[0]) * 16 + HexValue(pair[1]);
}

std::u16string HexToText(std::u16string_view hex) {
  std::u16string out;
  // Steps over the separator unread: 41 0A becomes A\0A.
  for (size_t i = 0; i + 2 <= hex.size(); i += 3) {
    const int byte = HexPairToByte(hex.substr(i, 2));
    if (Printable(uint32_t(byte))) {
      out += char16_t(byte);
    } else {
      out += u'\\';
      out += hex.substr(i, 2);
    }
  }
  return out;
}

std::u16string TextToHex(std::u16string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // An escape passes its digits through, so A\0A gives 41 0A; a backslash without two hex digits
    // after it is coded as 5C.
    if (text[i] == u'\\' && i + 2 < text.size() && IsHexDigit(text[i + 1]) &&
        IsHexDigit(text[i + 2])) {
      out += text.substr(i + 1, 2);
      out += u' ';
      i += 2;
    } else {
      AppendHex(out, text[i]);
    }
  }
  return out;
}

TerminalSend BuildSendBytes(std::u16string_view box, int sendAs, int append,
                            const uint8_t appendBytes[4]) {
  std::u16string escaped;
  if (sendAs == 0) {
    escaped = box;
    std::u16string tail;
    // This order pairs with appendBytes and fixes the sending order, whatever the bit values. An
    // append of 12 with the bytes 0D and 0A gives \0D\0A, escaped so that the loop below reads it
    // like typed text.
    const int bits[] = {kAppendCR, kAppendLF, kAppendNull, kAppendOther};
    for (int k = 0; k < 4; ++k)
      if (append & bits[k]) AppendHex(tail, appendBytes[k]);
    escaped += HexToText(tail);
  } else {
    escaped = HexToText(box);
  }
  TerminalSend send;
  for (size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == u'\\' && i + 2 < escaped.size() && IsHexDigit(escaped[i + 1]) &&
        IsHexDigit(escaped[i + 2])) {
      const int byte = HexPairToByte(std::u16string_view(escaped).substr(i + 1, 2));
      send.bytes += char(byte);
      // An escaped printable byte is logged plainly, \41 as A, while others keep their digits as
      // typed.
      if (Printable(uint32_t(byte)))
        send.display += char16_t(byte);
      else
        send.display += escaped.substr(i, 3);
      i += 2;
      continue;
    }
    // One character in the ANSI code page (which may take more than one byte).
    char narrow[8];
    const int n = WideCharToMultiByte(CP_ACP, 0, &escaped[i], 1, narrow, int(sizeof narrow),
                                      nullptr, nullptr);
    send.bytes.append(narrow, size_t(n > 0 ? n : 0));
    send.display += escaped[i];
  }
  return send;
}

std::u16string BuildLogText(const std::deque<TerminalLogEntry>& log, int sendAs, int receiveAs) {
  std::u16string text;
  // Starting as if after a sent entry makes a first received entry open its own line.
  int previous = 1;
  size_t lineStart = 0;  // just after the open line's marker
  std::u16string line;
  for (const TerminalLogEntry& e : log) {
    if (e.kind == 1 || previous == 1) {
      if (!text.empty()) text += u"\r\n";
      text += e.kind == 1 ? u'>' : u'<';
      lineStart = text.size();
      line.clear();
    }
    line += e.text;
    // Drops the open line's earlier rendering and renders the whole run again, so that \0D and \0A
    // arriving in separate entries still make one line break.
    text.resize(lineStart);
    text += ShowLine(line, e.kind == 1 ? sendAs : receiveAs);
    previous = e.kind;
  }
  return text;
}

}  // namespace viewer
