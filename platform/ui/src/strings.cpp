/*
 * Keeps a process-wide map from numeric ids to UTF-16 texts, guarded by one mutex. AddStringTable
 * fills it, LoadStringText returns a copy, and LoadStringW fills a caller's buffer or hands out a
 * pointer into the map.
 */
#include "ui/strings.h"

#include <cstring>
#include <map>

#include "win32/thread_safety.h"

namespace tv::ui {
namespace {

struct Table {
  tv::Mutex mutex;
  // Nodes stay put: LoadStringW hands out pointers.
  std::map<UINT, std::u16string> strings TV_GUARDED_BY(mutex);
};

Table& Strings() {
  static Table* t = new Table;  // outlives static destructors
  return *t;
}

}  // namespace

void AddStringTable(std::initializer_list<StringResource> entries) {
  Table& t = Strings();
  tv::MutexLock g(t.mutex);
  // A repeated id takes the newer text, and a null text is stored as an empty one.
  for (const auto& e : entries) t.strings[e.id] = e.text ? e.text : u"";
}

std::u16string LoadStringText(UINT id) {
  Table& t = Strings();
  tv::MutexLock g(t.mutex);
  auto it = t.strings.find(id);
  return it == t.strings.end() ? std::u16string() : it->second;
}

}  // namespace tv::ui

int LoadStringW(HINSTANCE, UINT uID, LPWSTR lpBuffer, int cchBufferMax) {
  if (!lpBuffer || cchBufferMax < 0) return 0;
  auto& t = tv::ui::Strings();
  tv::MutexLock g(t.mutex);
  auto it = t.strings.find(uID);
  // With size 0, lpBuffer is the address of a pointer variable, not a text buffer.
  if (cchBufferMax == 0) {
    if (it == t.strings.end()) return 0;
    *reinterpret_cast<LPCWSTR*>(lpBuffer) = it->second.c_str();
    return int(it->second.size());
  }
  if (it == t.strings.end()) {
    lpBuffer[0] = 0;
    return 0;
  }
  // One unit is kept for the terminator: a buffer of 4 receives at most 3 units.
  size_t n = std::min(it->second.size(), size_t(cchBufferMax - 1));
  std::memcpy(lpBuffer, it->second.data(), n * sizeof(WCHAR));
  lpBuffer[n] = 0;
  return int(n);
}
