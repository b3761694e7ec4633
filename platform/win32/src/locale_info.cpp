// The per-process decimal separator behind GetLocaleInfo / SetLocaleInfo.
#include <string>

#include "win32/lasterror.h"
#include "win32/locale.h"
#include "win32/text.h"
#include "win32/thread_safety.h"
#include "win32/winerror.h"

namespace {

struct DecimalSeparator {
  tv::Mutex mutex;
  std::u16string value TV_GUARDED_BY(mutex) = u".";
};

// Built on first use, so calls from other static initializers find it ready.
DecimalSeparator& Decimal() {
  static DecimalSeparator decimal;
  return decimal;
}

// Tests the locale first: if both arguments are bad, the last error is ERROR_INVALID_PARAMETER.
bool Check(LCID locale, LCTYPE type) {
  if (locale != LOCALE_USER_DEFAULT && locale != LOCALE_SYSTEM_DEFAULT) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  if ((type & ~LOCALE_NOUSEROVERRIDE) != LOCALE_SDECIMAL) {
    SetLastError(ERROR_INVALID_FLAGS);
    return false;
  }
  return true;
}

}  // namespace

int GetLocaleInfoW(LCID locale, LCTYPE type, LPWSTR data, int cch) {
  if (!Check(locale, type)) return 0;
  if (cch < 0 || (cch > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::u16string value;
  {
    DecimalSeparator& decimal = Decimal();
    tv::MutexLock hold(decimal.mutex);
    value = decimal.value;
  }
  // Counts the terminator, so "." needs 2. With cch 0 this size is returned and data is not
  // touched.
  int need = int(value.size()) + 1;
  if (cch == 0) return need;
  if (cch < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  value.copy(data, value.size());
  data[value.size()] = 0;
  return need;
}

int GetLocaleInfoA(LCID locale, LCTYPE type, LPSTR data, int cch) {
  // Eight units are enough: SetLocaleInfoW stores at most 3, plus the terminator.
  char16_t wide[8];
  if (GetLocaleInfoW(locale, type, wide, 8) == 0) return 0;
  if (cch < 0 || (cch > 0 && data == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return WideCharToMultiByte(CP_ACP, 0, wide, -1, data, cch, nullptr, nullptr);
}

BOOL SetLocaleInfoW(LCID locale, LCTYPE type, LPCWSTR data) {
  if (!Check(locale, type)) return FALSE;
  // Looking at 4 units is enough to tell an allowed length of 1 to 3 from a longer string without
  // scanning it all.
  size_t len = data ? wcsnlen(data, 4) : 0;
  if (len == 0 || len > 3) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  DecimalSeparator& decimal = Decimal();
  tv::MutexLock hold(decimal.mutex);
  decimal.value.assign(data, len);
  return TRUE;
}

BOOL SetLocaleInfoA(LCID locale, LCTYPE type, LPCSTR data) {
  char16_t wide[8];
  // Text too long for the buffer fails the conversion; text of 4 to 7 units fits but is then
  // refused by SetLocaleInfoW. Both end in ERROR_INVALID_PARAMETER.
  if (data == nullptr || MultiByteToWideChar(CP_ACP, 0, data, -1, wide, 8) == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  return SetLocaleInfoW(locale, type, wide);
}
