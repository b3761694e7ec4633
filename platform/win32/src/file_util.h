// Helpers shared by the registry, profile, file, shell and memory parts of the
// layer: string width conversion, case folding as the Windows name comparisons
// do it, errno translation, and the Windows-path to host-path rule.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "win32/base.h"

namespace tv::win32::detail {

// UTF-8 <-> UTF-16 through the layer's own converters (ill-formed input becomes
// U+FFFD, as the A functions of Windows do with unmappable text).
std::u16string Widen(std::string_view s);
std::string Narrow(std::u16string_view s);

// Upper-cases a name for case-insensitive comparisons (registry keys and values,
// INI sections and keys, file name patterns). Upper case, unlike lstrcmpi's
// folding, because Windows orders registry keys and directory entries by their
// upper-case form ('_' sorts after the letters there).
std::u16string FoldCase(std::u16string_view s);
char16_t FoldChar(char16_t c);

// The Win32 error for an errno from the file system. `path` (host form) refines
// ENOENT into ERROR_PATH_NOT_FOUND when the parent directory is missing.
DWORD ErrnoToError(int err, const std::string& path = {});

// Length of a terminated wide / narrow string, 0 for null.
size_t WideLength(LPCWSTR s);

// Registry and profile files are text a person could read: beyond this they are
// not ours, and are refused rather than read into memory. They are saved with
// FileSave::kFlush, so a reader sees the old or the new content and never a part.
inline constexpr uint64_t kLargestSettingsFile = uint64_t{16} << 20;

// FileSave's and ReadFileBounded's work on a host path.
DWORD SaveContents(const std::string& path, std::string_view bytes, DWORD flags);
DWORD ReadBounded(const std::string& path, uint64_t maxBytes, std::string* out);
// Saves a registry or profile file whole. Content past kLargestSettingsFile is
// refused with ERROR_FILE_TOO_LARGE and the file stays as it was: written, it
// would make every later read of the file fail, for every program.
DWORD SaveSettingsFile(const std::string& path, std::string_view bytes);

}  // namespace tv::win32::detail
