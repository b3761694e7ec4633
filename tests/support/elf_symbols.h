// What a shared object exports, read from its file: the defined global and weak
// names of its dynamic symbol table, every name it defines, the libraries it needs,
// and the ordinal table it names (read from the loaded object).
#pragma once

#include <dlfcn.h>
#include <elf.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tv::test {

// The whole file, read in one piece.
inline std::vector<char> ReadElfFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<char> file(in ? size_t(in.tellg()) : 0);
  if (!in.seekg(0) || !in.read(file.data(), std::streamsize(file.size()))) file.clear();
  return file;
}

// Calls visit(symbol, name) for every symbol of the sections of type `type`
// (SHT_DYNSYM, SHT_SYMTAB).
template <typename Visit>
void ForEachSymbol(const std::vector<char>& file, uint32_t type, Visit visit) {
  if (file.size() < sizeof(Elf64_Ehdr)) return;
  auto* eh = reinterpret_cast<const Elf64_Ehdr*>(file.data());
  auto* sections = reinterpret_cast<const Elf64_Shdr*>(file.data() + eh->e_shoff);
  for (int i = 0; i < eh->e_shnum; ++i) {
    if (sections[i].sh_type != type) continue;
    const Elf64_Shdr& strtab = sections[sections[i].sh_link];
    auto* syms = reinterpret_cast<const Elf64_Sym*>(file.data() + sections[i].sh_offset);
    size_t count = sections[i].sh_size / sizeof(Elf64_Sym);
    for (size_t s = 1; s < count; ++s)
      visit(syms[s], std::string(file.data() + strtab.sh_offset + syms[s].st_name));
  }
}

inline std::set<std::string> DefinedDynamicSymbols(const std::string& path) {
  std::set<std::string> names;
  ForEachSymbol(ReadElfFile(path), SHT_DYNSYM, [&](const Elf64_Sym& sym, std::string name) {
    int bind = ELF64_ST_BIND(sym.st_info);
    if (sym.st_shndx != SHN_UNDEF && (bind == STB_GLOBAL || bind == STB_WEAK))
      names.insert(std::move(name));
  });
  return names;
}

// The (mangled) names the object defines, local ones included: what nm lists.
inline std::set<std::string> DefinedSymbols(const std::string& path) {
  std::set<std::string> names;
  const std::vector<char> file = ReadElfFile(path);
  for (uint32_t type : {uint32_t(SHT_SYMTAB), uint32_t(SHT_DYNSYM)})
    ForEachSymbol(file, type, [&](const Elf64_Sym& sym, std::string name) {
      if (sym.st_shndx != SHN_UNDEF && !name.empty()) names.insert(std::move(name));
    });
  return names;
}

// The DT_NEEDED entries of the object's dynamic section.
inline std::vector<std::string> NeededLibraries(const std::string& path) {
  const std::vector<char> file = ReadElfFile(path);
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
