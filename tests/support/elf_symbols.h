// What a shared object exports, read from its file: the defined global and weak
// names of its dynamic symbol table and the libraries it needs, and the ordinal
// table it names (read from the loaded object).
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace tv::test {

inline std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::set<std::string> names;
  if (file.size() < sizeof(Elf64_Ehdr)) return names;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNSYM) continue;
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 1; s < count; ++s) {
      int bind = ELF64_ST_BIND(syms[s].st_info);
      if (syms[s].st_shndx == SHN_UNDEF || (bind != STB_GLOBAL && bind != STB_WEAK)) continue;
      names.insert(file.data() + strtab.sh_offset + syms[s].st_name);
    }
  }
  return names;
}

// The DT_NEEDED entries of the object's dynamic section.
inline std::vector<std::string> NeededLibraries(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> needed;
  if (file.size() < sizeof(Elf64_Ehdr)) return needed;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != SHT_DYNAMIC) continue;
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    auto* dyn = reinterpret_cast<const Elf64_Dyn*>(file.data() + sections[i].sh_offset);
    for (size_t k = 0; k < sections[i].sh_size / sizeof(Elf64_Dyn) && dyn[k].d_tag != DT_NULL; ++k)
      if (dyn[k].d_tag == DT_NEEDED)
        needed.emplace_back(file.data() + strtab.sh_offset + dyn[k].d_un.d_val);
  }
  return needed;
}

struct OrdinalExport {
  uint16_t ordinal;
  std::string name;
};

// The entries of the TvOrdinalTable that a dlopen handle's object exports.
inline std::vector<OrdinalExport> OrdinalTable(void* lib) {
  struct Entry {
    uint16_t ordinal;
    const char* name;
  };
  std::vector<OrdinalExport> entries;
  auto* table = static_cast<const Entry*>(dlsym(lib, "TvOrdinalTable"));
  for (; table && table->name; ++table) entries.push_back({table->ordinal, table->name});
  return entries;
}

}  // namespace tv::test
