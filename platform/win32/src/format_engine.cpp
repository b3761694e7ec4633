// Conversion engine of the formatter (semantics documented in win32/format.h).
#include "format_engine.h"

#include <locale.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

#include "text_utf.h"

namespace tv::win32::fmt {
namespace {

// Turns a printf-style format and its va_list into char or char16_t units in a Sink. FormatImpl
// walks the format once, parses a conversion into a Spec, fetches the argument with the type that
// the size modifier calls for and hands both to one of the Emit functions, which add padding and
// write the text. Arguments are consumed in the order width, precision, value. The emitters do no
// space checks, because the Sink keeps counting past its capacity. After a false result the sink
// still holds what was written before the bad conversion.
enum class Size { kNone, kHH, kH, kL, kLL, kI32, kI64, kPtr, kLongDouble, kWide };

struct Spec {
  bool left = false, plus = false, space = false, alt = false, zero = false;
  size_t width = 0;
  // Keeps a missing precision apart from an explicit 0: %f prints six decimals, %.0f none.
  bool has_precision = false;
  size_t precision = 0;
  Size size = Size::kNone;
};

// Emits prefix (sign, base marker), `zeros` precision zeros and body with the
// width rule; zero padding goes between prefix and body.
template <typename C>
void EmitPadded(Sink<C>& out, const Spec& spec, const char* prefix, size_t prefix_len,
                const char* body, size_t body_len, bool zero_pad, size_t zeros = 0) {
  // For %+05d and 42 the prefix is "+" and the body "42", so total is 3 and pad is 2, giving
  // "+0042". Without the zero flag the same two units become spaces ahead of the sign.
  size_t total = prefix_len + zeros + body_len;
  size_t pad = spec.width > total ? spec.width - total : 0;
  if (!spec.left && !zero_pad) out.Fill(C(' '), pad);
  for (size_t i = 0; i < prefix_len; ++i) out.Put(C(prefix[i]));
  if (!spec.left && zero_pad) out.Fill(C('0'), pad);
  out.Fill(C('0'), zeros);
  for (size_t i = 0; i < body_len; ++i) out.Put(C(body[i]));
  if (spec.left) out.Fill(C(' '), pad);
}

// Takes sign and magnitude apart so that one digit loop serves signed and unsigned conversions.
// The digits are built backwards from the end of tmp; precision only adds leading zeros and never
// cuts digits.
template <typename C>
void EmitInteger(Sink<C>& out, const Spec& spec, uint64_t magnitude, bool negative, bool is_signed,
                 char conv) {
  unsigned base = conv == 'o' ? 8 : (conv == 'x' || conv == 'X') ? 16 : 10;
  const char* digits = conv == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
  // The longest case is a 64-bit value in octal, which takes 22 digits.
  char tmp[24];
  size_t n = sizeof(tmp);
  // Zero yields no digits here. The default minimum of one digit then supplies the "0", while %.0d
  // of 0 prints no digit at all.
  for (uint64_t v = magnitude; v != 0; v /= base) tmp[--n] = digits[v % base];
  size_t len = sizeof(tmp) - n;
  size_t min_digits = spec.has_precision ? spec.precision : 1;
  // %#o of 8 has the digits "10"; the minimum rises from 1 to 3 and gives "010". If the precision
  // already forces a leading zero, nothing is added.
  if (conv == 'o' && spec.alt && min_digits <= len) min_digits = len + 1;  // leading 0
  char prefix[3];
  size_t prefix_len = 0;
  if (is_signed) {
    if (negative)
      prefix[prefix_len++] = '-';
    else if (spec.plus)
      prefix[prefix_len++] = '+';
    else if (spec.space)
      prefix[prefix_len++] = ' ';
  }
  // A zero value gets no 0x marker.
  if (spec.alt && base == 16 && magnitude != 0) {
    prefix[prefix_len++] = '0';
    prefix[prefix_len++] = conv;
  }
  // An explicit precision or left alignment switches the zero flag off, so %05.2d of 7 is padded
  // with spaces to "   07".
  EmitPadded(out, spec, prefix, prefix_len, tmp + n, len,
             spec.zero && !spec.left && !spec.has_precision,
             min_digits > len ? min_digits - len : 0);
}

// Created on first use and kept for the life of the process, so callers must not free it.
locale_t CLocale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return loc;
}

// Non-finite values are spelled out here; finite ones go through snprintf, and the result is split
// into prefix and body so that zero padding lands behind the sign.
template <typename C>
void EmitFloat(Sink<C>& out, const Spec& spec, long double value, bool is_long, char conv) {
  bool upper = conv == 'E' || conv == 'F' || conv == 'G' || conv == 'A';
  if (std::isnan(value) || std::isinf(value)) {
    const char* text = std::isinf(value)     ? (upper ? "INF" : "inf")
                       : std::signbit(value) ? (upper ? "NAN(IND)" : "nan(ind)")
                                             : (upper ? "NAN" : "nan");
    char sign[1];
    size_t sign_len = 0;
    if (std::signbit(value))
      sign[sign_len++] = '-';
    else if (spec.plus)
      sign[sign_len++] = '+';
    else if (spec.space)
      sign[sign_len++] = ' ';
    // Zero padding is off whatever the flags say, so infinities and NaNs are filled with spaces.
    EmitPadded(out, spec, sign, sign_len, text, strlen(text), false);
    return;
  }
  // Finite values: the C library converts the digits (correctly rounded) in the
  // "C" locale; width and padding are ours.
  char f[16];
  // Builds a format such as "%+#.*Lf", at most nine units with its terminator. Width, '-' and '0'
  // are left out because EmitPadded applies them.
  size_t k = 0;
  f[k++] = '%';
  if (spec.plus) f[k++] = '+';
  if (spec.space) f[k++] = ' ';
  if (spec.alt) f[k++] = '#';
  f[k++] = '.';
  f[k++] = '*';
  if (is_long) f[k++] = 'L';
  f[k++] = conv;
  f[k] = 0;
  // Precision is bounded so that a stray huge value cannot make us allocate gigabytes.
  int precision = spec.has_precision             ? int(std::min<size_t>(spec.precision, 100000))
                  : (conv == 'a' || conv == 'A') ? 13
                                                 : 6;
  // uselocale affects the calling thread only. Without the switch the decimal point would follow
  // the current locale; the old locale has to come back after both print calls.
  locale_t old = uselocale(CLocale());
  // %La normalises differently from %a, so doubles stay doubles.
  auto print = [&](char* buf, size_t size) {
    return is_long ? snprintf(buf, size, f, precision, value)
                   : snprintf(buf, size, f, precision, double(value));
  };
  // The first call only measures and the second writes. The size passed then includes one more
  // unit for the terminator, which falls on the string's own.
  int n = print(nullptr, 0);
  std::string text(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) print(text.data(), text.size() + 1);
  uselocale(old);
  size_t prefix_len = 0;
  // For -3.5 with %08.2f the text is "-3.50"; one prefix unit leaves "3.50" as the body, and three
  // zeros between them give "-0003.50".
  while (prefix_len < text.size() &&
         (text[prefix_len] == '-' || text[prefix_len] == '+' || text[prefix_len] == ' '))
    ++prefix_len;
  if ((conv == 'a' || conv == 'A') && text.size() >= prefix_len + 2) prefix_len += 2;  // 0x
  EmitPadded(out, spec, text.data(), prefix_len, text.data() + prefix_len, text.size() - prefix_len,
             spec.zero && !spec.left);
}

// The runtime pads strings and characters with zeros too when asked to.
template <typename C>
C PadChar(const Spec& spec) {
  return spec.zero ? C('0') : C(' ');
}

// Units of a well-formed sequence starting with this lead unit.
inline size_t SequenceUnits(const char* p) {
  // Plain char may be signed, so the byte is made unsigned before the range tests. Continuation
  // bytes and invalid leads count as a single unit.
  auto b = static_cast<unsigned char>(*p);
  return b >= 0xF0 && b <= 0xF4 ? 4 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xC2 && b <= 0xDF ? 2 : 1;
}
inline size_t SequenceUnits(const char16_t* p) {
  return *p >= 0xD800 && *p <= 0xDBFF ? 2 : 1;
}

// Output units of that sequence once written in the other width.
inline size_t ConvertedUnits(const char*, size_t units) {
  // Only four-byte UTF-8 sequences lie beyond U+FFFF and need a surrogate pair.
  return units == 4 ? 2 : 1;
}
inline size_t ConvertedUnits(const char16_t* p, size_t units) {
  return units == 2 ? 4 : *p < 0x80 ? 1 : *p < 0x800 ? 2 : 3;
}

// Writes a string of either width into the output, converting between encodings;
// `limit` bounds the output units and never splits a sequence. Same-width text is
// copied as it is, ill-formed units included. Nothing past what the output can
// take is read, so a counted string needs no terminator when a precision is given.
template <typename C, typename S>
size_t EmitString(Sink<C>* out, const S* s, size_t limit) {
  size_t written = 0;
  for (size_t i = 0; written < limit && s[i] != 0;) {
    size_t expected = SequenceUnits(s + i);
    // Worked out from the lead unit before anything is decoded, so that the limit test comes
    // before the rest of the sequence is read. With a limit of 4 bytes, U+00E9 (2) followed by
    // U+20AC (3) stops after 2.
    size_t need = std::is_same_v<C, S> ? expected : ConvertedUnits(s + i, expected);
    if (written + need > limit) break;
    // Counts the units really present, stopping at the terminator, so a sequence cut short at the
    // end of the string is not read past it.
    size_t avail = 1;
    while (avail < expected && s[i + avail] != 0) ++avail;
    char32_t cp;
    bool ok;
    size_t used;
    if constexpr (std::is_same_v<S, char>)
      used = utf::DecodeUtf8(reinterpret_cast<const unsigned char*>(s + i), avail, &cp, &ok);
    else
      used = utf::DecodeUtf16(s + i, avail, &cp, &ok);
    if constexpr (std::is_same_v<C, S>) {
      // A null sink means that the caller only wants the length.
      if (out)
        for (size_t j = 0; j < used; ++j) out->Put(s[i + j]);
      written += used;
    } else {
      C units[4];
      size_t k;
      if constexpr (std::is_same_v<C, char>)
        k = utf::EncodeUtf8(cp, units);
      else
        k = utf::EncodeUtf16(cp, units);
      if (out)
        for (size_t j = 0; j < k; ++j) out->Put(units[j]);
      written += k;
    }
    i += used;
  }
  return written;
}

// Runs EmitString twice, first to measure and then to write, because right alignment needs the
// length before the first unit goes out. Both passes must get the same limit.
template <typename C, typename S>
void EmitStringPadded(Sink<C>& out, const Spec& spec, const S* s) {
  static const S kNull[] = {S('('), S('n'), S('u'), S('l'), S('l'), S(')'), S(0)};
  // The substitute text obeys the precision as well: %.3s of a null pointer prints "(nu".
  if (s == nullptr) s = kNull;
  size_t limit = spec.has_precision ? spec.precision : SIZE_MAX;
  size_t len = EmitString<C, S>(nullptr, s, limit);
  size_t pad = spec.width > len ? spec.width - len : 0;
  if (!spec.left) out.Fill(PadChar<C>(spec), pad);
  EmitString<C, S>(&out, s, limit);
  // Padding on the right is always spaces, even with the zero flag.
  if (spec.left) out.Fill(C(' '), pad);
}

// Writes one character and ignores the precision. A zero value is emitted like any other and does
// not end the output.
template <typename C>
void EmitChar(Sink<C>& out, const Spec& spec, int value, bool wide_arg) {
  C units[4];
  size_t k;
  if constexpr (std::is_same_v<C, char>) {
    if (wide_arg) {
      char32_t cp = char16_t(value);
      // A single argument can carry only half of a surrogate pair, which has no UTF-8 form of its
      // own.
      if (cp >= 0xD800 && cp <= 0xDFFF) cp = utf::kReplacement;
      k = utf::EncodeUtf8(cp, units);
    } else {
      units[0] = char(value);
      k = 1;
    }
  } else {
    if (wide_arg) {
      units[0] = char16_t(value);
    } else {
      unsigned char b = static_cast<unsigned char>(value);
      // A lone byte from 0x80 up is not a complete UTF-8 sequence, so there is no character to
      // widen it to.
      units[0] = b < 0x80 ? char16_t(b) : char16_t(utf::kReplacement);
    }
    k = 1;
  }
  size_t pad = spec.width > k ? spec.width - k : 0;
  if (!spec.left) out.Fill(PadChar<C>(spec), pad);
  for (size_t i = 0; i < k; ++i) out.Put(units[i]);
  if (spec.left) out.Fill(C(' '), pad);
}

template <typename C>
bool FormatImpl(Sink<C>& out, const C* f, va_list args) {
  // Decides what plain %s and %c read: wide arguments in the char16_t instance, narrow ones in the
  // char instance.
  constexpr bool kWideFunction = std::is_same_v<C, char16_t>;
  while (*f != 0) {
    if (*f != C('%')) {
      out.Put(*f++);
      continue;
    }
    ++f;
    if (*f == C('%')) {
      out.Put(*f++);
      continue;
    }
    Spec spec;
    // Flags may come in any order and may repeat. A leading 0 is taken here, so the width digits
    // never start with one.
    for (;; ++f) {
      if (*f == C('-'))
        spec.left = true;
      else if (*f == C('+'))
        spec.plus = true;
      else if (*f == C(' '))
        spec.space = true;
      else if (*f == C('#'))
        spec.alt = true;
      else if (*f == C('0'))
        spec.zero = true;
      else
        break;
    }
    if (*f == C('*')) {
      int w = va_arg(args, int);
      if (w < 0) {
        spec.left = true;
        // The negation of INT32_MIN does not fit an int, so it is clamped.
        w = w == INT32_MIN ? INT32_MAX : -w;
      }
      spec.width = size_t(w);
      ++f;
    } else {
      while (*f >= C('0') && *f <= C('9')) {
        spec.width = spec.width * 10 + size_t(*f++ - C('0'));
        // Tested after each digit, so a long run of digits ends the call before size_t can wrap.
        if (spec.width > INT32_MAX) return false;
      }
    }
    if (*f == C('.')) {
      ++f;
      // A dot with no digits after it leaves the precision at 0, which differs from no dot at all.
      spec.has_precision = true;
      if (*f == C('*')) {
        int p = va_arg(args, int);
        if (p < 0)
          spec.has_precision = false;  // as if omitted
        else
          spec.precision = size_t(p);
        ++f;
      } else {
        while (*f >= C('0') && *f <= C('9')) {
          spec.precision = spec.precision * 10 + size_t(*f++ - C('0'));
          if (spec.precision > INT32_MAX) return false;
        }
      }
    }
    switch (*f) {
      case C('h'):
        ++f;
        spec.size = Size::kH;
        if (*f == C('h')) {
          ++f;
          spec.size = Size::kHH;
        }
        break;
      case C('l'):
        ++f;
        spec.size = Size::kL;
        if (*f == C('l')) {
          ++f;
          spec.size = Size::kLL;
        }
        break;
      case C('w'):
        ++f;
        spec.size = Size::kWide;
        break;
      case C('L'):
        ++f;
        spec.size = Size::kLongDouble;
        break;
      case C('j'):
        ++f;
        spec.size = Size::kLL;
        break;
      case C('z'):
      case C('t'):
        ++f;
        spec.size = Size::kPtr;
        break;
      case C('I'):
        ++f;
        // The second unit is looked at only if the first matched, so a format ending here is not
        // read past its terminator.
        if (f[0] == C('6') && f[1] == C('4')) {
          f += 2;
          spec.size = Size::kI64;
        } else if (f[0] == C('3') && f[1] == C('2')) {
          f += 2;
          spec.size = Size::kI32;
        } else {
          spec.size = Size::kPtr;
        }
        break;
      default:
        break;
    }
    C conv = *f;
    if (conv == 0) return false;
    ++f;
    // A single l is absent on purpose: long has 32 bits on Windows, so %ld fetches an int.
    bool is64 = spec.size == Size::kLL || spec.size == Size::kI64 || spec.size == Size::kPtr;
    switch (conv) {
      case C('d'):
      case C('i'): {
        int64_t v = is64 ? int64_t(va_arg(args, long long)) : int64_t(va_arg(args, int));
        // Small types arrive promoted to int and are cut back here: %hd of 65535 prints -1.
        if (spec.size == Size::kH) v = int16_t(v);
        if (spec.size == Size::kHH) v = int8_t(v);
        // Subtracting in unsigned arithmetic also works for INT64_MIN, whose magnitude does not
        // fit int64_t.
        uint64_t mag = v < 0 ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        EmitInteger(out, spec, mag, v < 0, true, 'd');
        break;
      }
      case C('u'):
      case C('o'):
      case C('x'):
      case C('X'): {
        uint64_t v = is64 ? uint64_t(va_arg(args, unsigned long long))
                          : uint64_t(va_arg(args, unsigned int));
        if (spec.size == Size::kH) v = uint16_t(v);
        if (spec.size == Size::kHH) v = uint8_t(v);
        EmitInteger(out, spec, v, false, false, char(conv));
        break;
      }
      case C('p'): {
        auto v = reinterpret_cast<uintptr_t>(va_arg(args, void*));
        char digits[16];
        // Sixteen digits with leading zeros and no 0x; the precision plays no part.
        for (int i = 15; i >= 0; --i, v >>= 4) digits[i] = "0123456789ABCDEF"[v & 15];
        EmitPadded(out, spec, "", 0, digits, 16, false);
        break;
      }
      case C('e'):
      case C('E'):
      case C('f'):
      case C('F'):
      case C('g'):
      case C('G'):
      case C('a'):
      case C('A'): {
        long double v =
            spec.size == Size::kLongDouble ? va_arg(args, long double) : va_arg(args, double);
        EmitFloat(out, spec, v, spec.size == Size::kLongDouble, char(conv));
        break;
      }
      case C('s'):
      case C('S'): {
        // An explicit size wins over the letter's case. Without one, lowercase means the
        // function's own width and uppercase the other.
        bool wide = spec.size == Size::kL || spec.size == Size::kWide ? true
                    : spec.size == Size::kH                           ? false
                    : conv == C('s')                                  ? kWideFunction
                                                                      : !kWideFunction;
        if (wide)
          EmitStringPadded(out, spec, va_arg(args, const char16_t*));
        else
          EmitStringPadded(out, spec, va_arg(args, const char*));
        break;
      }
      case C('c'):
      case C('C'): {
        bool wide = spec.size == Size::kL || spec.size == Size::kWide ? true
                    : spec.size == Size::kH                           ? false
                    : conv == C('c')                                  ? kWideFunction
                                                                      : !kWideFunction;
        EmitChar(out, spec, va_arg(args, int), wide);
        break;
      }
      case C('n'):
        // Writing through a pointer taken from the format is refused outright.
        (void)va_arg(args, void*);
        return false;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

bool Format(Sink<char>& out, const char* format, va_list args) {
  return FormatImpl(out, format, args);
}
bool Format(Sink<char16_t>& out, const char16_t* format, va_list args) {
  return FormatImpl(out, format, args);
}

}  // namespace tv::win32::fmt
