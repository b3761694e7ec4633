// SHGetFolderPath: the shell's special folders mapped onto the XDG directories.
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "file_util.h"
#include "win32/shell.h"
#include "win32/winerror.h"

namespace {

// An unset variable and an empty one both come back as an empty string, so callers test only
// empty() before using their default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : std::string();
}

std::string Home() {
  return Env("HOME");
}

// XDG_DESKTOP_DIR="$HOME/Desktop" in user-dirs.dirs: only the $HOME form and
// absolute paths are valid there.
std::string DesktopDir() {
  std::string config = Env("XDG_CONFIG_HOME");
  if (config.empty()) config = Home() + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DESKTOP_DIR=\"";
    // rfind with position 0 matches only at the start of the line, so commented-out or indented
    // entries are passed over.
    if (line.rfind(key, 0) != 0) continue;
    size_t end = line.find('"', key.size());
    if (end == std::string::npos) break;
    std::string value = line.substr(key.size(), end - key.size());
    // Drops the five characters of $HOME and keeps the rest: with HOME=/home/u, $HOME/Desk becomes
    // /home/u/Desk.
    if (value.rfind("$HOME", 0) == 0) value = Home() + value.substr(5);
    // The first matching line decides: if its value is not absolute, the search stops and the
    // default below is used.
    if (!value.empty() && value[0] == '/') return value;
    break;
  }
  return Home() + "/Desktop";
}

// An empty result means the id has no folder here, which the caller turns into E_INVALIDARG.
std::string FolderOf(int id) {
  switch (id) {
    case CSIDL_LOCAL_APPDATA: {
      std::string data = Env("XDG_DATA_HOME");
      return data.empty() ? Home() + "/.local/share" : data;
    }
    case CSIDL_DESKTOP:
    case CSIDL_DESKTOPDIRECTORY:
      return DesktopDir();
    default:
      return {};
  }
}

bool IsDirectory(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Normalises sub in place to forward slashes without trailing ones. It returns false for a leading
// slash or a .. component; whole components are compared, so a..b passes.
bool SafeSubDir(std::string& sub) {
  for (auto& c : sub)
    if (c == '\\') c = '/';
  if (!sub.empty() && sub[0] == '/') return false;
  size_t pos = 0;
  while (pos <= sub.size()) {
    size_t next = sub.find('/', pos);
    if (next == std::string::npos) next = sub.size();
    if (sub.compare(pos, next - pos, "..") == 0) return false;
    pos = next + 1;
  }
  while (!sub.empty() && sub.back() == '/') sub.pop_back();
  return true;
}

// Writes the result for every exit of the lookup. A non-null out needs room for MAX_PATH units and
// holds an empty string after a failure; with a null out only hr is returned.
HRESULT Answer(HRESULT hr, const std::string& path, LPWSTR out) {
  if (!out) return hr;
  out[0] = 0;
  if (FAILED(hr)) return hr;
  std::u16string wide = tv::win32::detail::Widen(path);
  if (wide.size() >= MAX_PATH) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  std::memcpy(out, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

}  // namespace

HRESULT SHGetFolderPathAndSubDirW(HWND hwnd, int csidl, HANDLE, DWORD, LPCWSTR pszSubDir,
                                  LPWSTR pszPath) {
  // The flag bits share the argument with the folder id and must be masked off before the switch
  // in FolderOf can match.
  std::string folder = FolderOf(csidl & ~CSIDL_FLAG_MASK);
  if (folder.empty() || folder[0] != '/') return Answer(E_INVALIDARG, {}, pszPath);
  std::string sub = pszSubDir ? tv::win32::detail::Narrow(pszSubDir) : std::string();
  if (!SafeSubDir(sub)) return Answer(E_INVALIDARG, {}, pszPath);
  std::string path = sub.empty() ? folder : folder + "/" + sub;
  if (path.size() >= MAX_PATH)
    return Answer(HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE), {}, pszPath);
  if (!IsDirectory(path)) {
    // Without the create flag, ERROR_PATH_NOT_FOUND tells that only the subdirectory is missing;
    // E_FAIL tells that the folder itself is.
    if (!(csidl & CSIDL_FLAG_CREATE))
      return Answer(
          sub.empty() || !IsDirectory(folder) ? E_FAIL : HRESULT_FROM_WIN32(ERROR_PATH_NOT_FOUND),
          {}, pszPath);
    int rc = SHCreateDirectoryExW(hwnd, tv::win32::detail::Widen(path).c_str(), nullptr);
    // Another program may create the directory after the IsDirectory check, so
    // ERROR_ALREADY_EXISTS counts as success.
    if (rc != ERROR_SUCCESS && rc != ERROR_ALREADY_EXISTS)
      return Answer(HRESULT_FROM_WIN32(DWORD(rc)), {}, pszPath);
  }
  return Answer(S_OK, path, pszPath);
}

HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE hToken, DWORD dwFlags, LPWSTR pszPath) {
  return SHGetFolderPathAndSubDirW(hwnd, csidl, hToken, dwFlags, nullptr, pszPath);
}
