// String tables: a program registers its table at start and loads strings by id.
// Thread-safe.
#pragma once

#include <QString>
#include <initializer_list>
#include <string>
#include <utility>

#include "win32/base.h"

namespace tv::ui {

struct StringResource {
  UINT id;
  const char16_t* text;
};

// Adds the entries to the process's table; an id given again takes the new text.
void AddStringTable(std::initializer_list<StringResource> entries);

// The string, empty when the table has no such id.
std::u16string LoadStringText(UINT id);
inline QString LoadQString(UINT id) {
  return QString::fromStdU16String(LoadStringText(id));
}

}  // namespace tv::ui

// As on Windows: copies at most cchBufferMax - 1 characters and a terminator and
// answers the characters copied (0 when the id is missing); with cchBufferMax 0,
// stores a read-only pointer to the string (not terminated by the table's promise,
// but here it is) in *(LPCWSTR*)lpBuffer and answers its length.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
