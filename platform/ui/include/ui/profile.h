// The application profile of a dialog program: values under
// HKEY_CURRENT_USER\Software\<registry key>\<application>\<section>, as the class
// library keeps them. Thread-safe (every call goes to the registry).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "win32/base.h"

namespace tv::ui {

class AppProfile {
 public:
  AppProfile(std::u16string registryKey, std::u16string appName);

  UINT GetProfileInt(const std::u16string& section, const std::u16string& entry, int def) const;
  std::u16string GetProfileString(const std::u16string& section, const std::u16string& entry,
                                  const std::u16string& def = {}) const;
  // nullopt when the value is missing or not binary.
  std::optional<std::vector<BYTE>> GetProfileBinary(const std::u16string& section,
                                                    const std::u16string& entry) const;
  BOOL WriteProfileInt(const std::u16string& section, const std::u16string& entry, int value) const;
  BOOL WriteProfileString(const std::u16string& section, const std::u16string& entry,
                          const std::u16string& value) const;
  BOOL WriteProfileBinary(const std::u16string& section, const std::u16string& entry,
                          const BYTE* data, UINT size) const;

  // "Software\<key>\<app>".
  const std::u16string& Root() const { return root_; }

 private:
  std::u16string root_;
};

}  // namespace tv::ui
