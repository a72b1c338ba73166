#include "debug/symbolizer.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elfutils/libdw.h>
#include <elfutils/libdwfl.h>
#include <link.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ostrel::debug {
namespace {

// Where separate debug files are looked for, by the build id of each
// binary (<dir>/.build-id/xx/rest.debug) or by the name in its debug link.
// Set once by Session(); libdwfl reads it through kCallbacks.
char* g_debuginfo_path = nullptr;
const Dwfl_Callbacks kCallbacks = {
    .find_elf = dwfl_linux_proc_find_elf,
    .find_debuginfo = dwfl_standard_find_debuginfo,
    .section_address = nullptr,
    .debuginfo_path = &g_debuginfo_path,
};

// Addresses repeat across profiles; the cache is dropped when it grows past
// this many entries.
constexpr std::size_t kCacheLimit = 200000;

// Guards g_dwfl and g_cache. Session and Lookup do not lock it themselves, so their callers must
// hold it.
std::mutex g_mu;
Dwfl* g_dwfl = nullptr;
std::unordered_map<std::uint64_t, std::vector<SourceFrame>> g_cache;

// The system's debug directory, and the one of the prefix the program is
// installed under (<prefix>/bin/ostrel has <prefix>/lib/debug), where an
// install under /usr/local or an unpacked package keeps the program's own.
std::string DebugInfoPath() {
  std::string path = ":.debug:/usr/lib/debug";
  char exe[PATH_MAX];
  if (::realpath("/proc/self/exe", exe) == nullptr)
    return path;
  std::string_view prefix = exe;
  for (int up = 0; up < 2 && !prefix.empty(); ++up)
    prefix = prefix.substr(0, prefix.rfind('/'));
  std::string own = std::string(prefix) + "/lib/debug";
  if (!prefix.empty() && own != "/usr/lib/debug")
    path += ":" + own;
  return path;
}

// The session over the process's modules, made at the first lookup.
Dwfl* Session() {
  if (g_dwfl != nullptr)
    return g_dwfl;
  if (g_debuginfo_path == nullptr)
    g_debuginfo_path = ::strdup(DebugInfoPath().c_str());
  Dwfl* d = dwfl_begin(&kCallbacks);
  if (d == nullptr)
    return nullptr;
  dwfl_report_begin(d);
  if (dwfl_linux_proc_report(d, ::getpid()) != 0 || dwfl_report_end(d, nullptr, nullptr) != 0) {
    dwfl_end(d);
    return nullptr;
  }
  g_dwfl = d;
  return d;
}

std::string Demangle(const char* name) {
  if (name == nullptr)
    return {};
  int status = 0;
  // The result is allocated with malloc and has to be freed here. A name that is not mangled, such
  // as "main", gives a nonzero status and is returned unchanged.
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status == 0 && out != nullptr) {
    std::string s(out);
    std::free(out);
    return s;
  }
  return name;
}

// The declaration a function's DIE stands for: the out-of-line definition
// of an inlined call, then the declaration in its class or namespace.
Dwarf_Die Declaration(Dwarf_Die* die) {
  Dwarf_Die decl = *die;
  Dwarf_Attribute attr;
  Dwarf_Die next;
  for (int hops = 0; hops < 8; ++hops) {
    if (dwarf_formref_die(dwarf_attr(&decl, DW_AT_abstract_origin, &attr), &next) == nullptr &&
        dwarf_formref_die(dwarf_attr(&decl, DW_AT_specification, &attr), &next) == nullptr)
      break;
    decl = next;
  }
  return decl;
}

// The qualified name of a subprogram or inlined subroutine: its demangled
// linkage name, or else its name under its namespaces and classes.
std::string DieName(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name}) {
    if (dwarf_attr_integrate(die, at, &attr) != nullptr) {
      if (const char* s = dwarf_formstring(&attr))
        return Demangle(s);
    }
  }
  Dwarf_Die decl = Declaration(die);
  const char* name = dwarf_diename(&decl);
  if (name == nullptr)
    return {};
  std::string qualified;
  Dwarf_Die* scopes = nullptr;
  int n = dwarf_getscopes_die(&decl, &scopes);
  for (int i = n - 1; i >= 1; --i) {
    int tag = dwarf_tag(&scopes[i]);
    const char* scope = dwarf_diename(&scopes[i]);
    if (tag == DW_TAG_namespace) {
      qualified += scope != nullptr ? scope : "(anonymous namespace)";
    } else if (tag == DW_TAG_class_type || tag == DW_TAG_structure_type ||
               tag == DW_TAG_union_type) {
      qualified += scope != nullptr ? scope : "{unnamed type}";
    } else {
      continue;
    }
    qualified += "::";
  }
  std::free(scopes);
  return qualified + name;
}

// A source file's name as the line table gives it, made absolute against
// the directory it was compiled in.
std::string SourcePath(const char* file, const char* comp_dir) {
  std::filesystem::path path(file);
  if (path.is_relative() && comp_dir != nullptr)
    path = std::filesystem::path(comp_dir) / path;
  return path.lexically_normal().string();
}

// The file and line where `inlined` (an inlined call's DIE) was called.
void CallSite(Dwarf_Die* inlined, Dwarf_Files* files, const char* comp_dir, std::string& file,
              int& line) {
  Dwarf_Attribute attr;
  Dwarf_Word value = 0;
  line = 0;
  if (dwarf_formudata(dwarf_attr(inlined, DW_AT_call_line, &attr), &value) == 0)
    line = static_cast<int>(value);
  file.clear();
  if (files != nullptr &&
      dwarf_formudata(dwarf_attr(inlined, DW_AT_call_file, &attr), &value) == 0) {
    if (const char* f = dwarf_filesrc(files, value, nullptr, nullptr))
      file = SourcePath(f, comp_dir);
  }
}

std::vector<SourceFrame> Lookup(Dwfl* d, std::uint64_t address) {
  std::vector<SourceFrame> frames;
  Dwfl_Module* mod = dwfl_addrmodule(d, address);
  if (mod == nullptr)
    return frames;
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* symbol = dwfl_module_addrinfo(mod, address, &offset, &sym, nullptr, nullptr, nullptr);
  std::string outer = Demangle(symbol);

  std::string file;
  int line = 0;
  if (Dwfl_Line* l = dwfl_module_getsrc(mod, address)) {
    if (const char* f = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr))
      file = SourcePath(f, dwfl_line_comp_dir(l));
  }
  Dwarf_Addr bias = 0;
  Dwarf_Die* cu = dwfl_module_addrdie(mod, address, &bias);
  Dwarf_Die* scopes = nullptr;
  int n = 0;
  if (cu != nullptr) {
    // The innermost scope at the address, then every DIE that contains it in
    // the concrete tree: the inlined calls up to the function that holds the
    // code. (dwarf_getscopes alone goes on into an inlined function's
    // abstract definition instead of its callers.)
    Dwarf_Die* at = nullptr;
    if (dwarf_getscopes(cu, address - bias, &at) > 0) {
      Dwarf_Die innermost = at[0];
      n = dwarf_getscopes_die(&innermost, &scopes);
    }
    std::free(at);
  }
  Dwarf_Files* files = nullptr;
  std::size_t nfiles = 0;
  if (n > 0 && dwarf_getsrcfiles(cu, &files, &nfiles) != 0)
    files = nullptr;
  Dwarf_Attribute comp_dir_attr;
  const char* comp_dir =
      cu != nullptr ? dwarf_formstring(dwarf_attr(cu, DW_AT_comp_dir, &comp_dir_attr)) : nullptr;
  for (int i = 0; i < n; ++i) {
    int tag = dwarf_tag(&scopes[i]);
    if (tag != DW_TAG_inlined_subroutine && tag != DW_TAG_subprogram)
      continue;
    frames.push_back({DieName(&scopes[i]), file, line});
    if (tag == DW_TAG_subprogram)
      break;
    // The caller goes on at the place of this inlined call.
    CallSite(&scopes[i], files, comp_dir, file, line);
  }
  std::free(scopes);
  if (frames.empty()) {
    if (outer.empty())
      return frames;
    frames.push_back({outer, file, line});
  } else if (!outer.empty()) {
    // The symbol table names clones of a function (the parts of a
    // coroutine, a cold part) apart; debug information does not.
    frames.back().function = outer;
  }
  for (SourceFrame& f : frames) {
    if (f.function.empty())
      f.function = "??";
  }
  return frames;
}

// Runs once for each loaded object; returning 0 lets the iteration go on. The main program is
// reported with an empty name, so its path is read from /proc. The vDSO is skipped, having no file
// on disk.
int CollectMapping(dl_phdr_info* info, std::size_t, void* data) {
  auto* out = static_cast<std::vector<CodeMapping>*>(data);
  std::string file = info->dlpi_name != nullptr ? info->dlpi_name : "";
  bool main_program = file.empty();
  if (main_program) {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n > 0)
      file.assign(path, static_cast<std::size_t>(n));
  }
  if (file.empty() || file.find("linux-vdso") != std::string::npos)
    return 0;
  std::string build_id;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_NOTE)
      continue;
    const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
    const char* end = p + ph.p_memsz;
    // Each note is a header, a name and a descriptor, the last two padded to four bytes: a 5-byte
    // name takes 8. The descriptor's end is checked before its bytes are read.
    while (p + sizeof(ElfW(Nhdr)) <= end) {
      const auto* note = reinterpret_cast<const ElfW(Nhdr)*>(p);
      const char* name = p + sizeof(ElfW(Nhdr));
      const char* desc = name + ((note->n_namesz + 3) & ~3u);
      if (desc + note->n_descsz > end)
        break;
      if (note->n_type == NT_GNU_BUILD_ID && note->n_namesz == 4 &&
          std::memcmp(name, "GNU", 4) == 0) {
        static const char kHex[] = "0123456789abcdef";
        for (unsigned j = 0; j < note->n_descsz; ++j) {
          auto b = static_cast<unsigned char>(desc[j]);
          build_id += kHex[b >> 4];
          build_id += kHex[b & 15];
        }
      }
      p = desc + ((note->n_descsz + 3) & ~3u);
    }
  }
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || (ph.p_flags & PF_X) == 0)
      continue;
    CodeMapping m;
    // Whole pages, as the loader maps them.
    std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    // With 4096-byte pages, a segment at 0x401234 of size 0x100 and file offset 0x1234 becomes
    // 0x401000 to 0x402000 at offset 0x1000. The offset moves back as far as the start, so
    // addresses still map to the right file bytes.
    std::uint64_t start = info->dlpi_addr + ph.p_vaddr;
    std::uint64_t aligned = start & ~(page - 1);
    m.start = aligned;
    m.limit = (start + ph.p_memsz + page - 1) & ~(page - 1);
    m.offset = ph.p_offset - (start - aligned);
    m.file = file;
    m.build_id = build_id;
    // pprof takes the first mapping as the main binary.
    if (main_program) {
      out->insert(out->begin(), std::move(m));
    } else {
      out->push_back(std::move(m));
    }
  }
  return 0;
}

}  // namespace

std::vector<SourceFrame> SymbolizeAddress(std::uint64_t address) {
  std::lock_guard lock(g_mu);
  if (auto it = g_cache.find(address); it != g_cache.end())
    return it->second;
  Dwfl* d = Session();
  // This empty result is not cached, unlike that of an address for which Lookup finds nothing.
  if (d == nullptr)
    return {};
  if (g_cache.size() >= kCacheLimit)
    g_cache.clear();
  return g_cache[address] = Lookup(d, address);
}

// Stricter than SymbolizeAddress: it gives a name only when the address lies within a function
// symbol, and it does not use the cache.
std::string FunctionNameAt(std::uint64_t address) {
  std::lock_guard lock(g_mu);
  Dwfl* d = Session();
  if (d == nullptr)
    return {};
  Dwfl_Module* mod = dwfl_addrmodule(d, address);
  if (mod == nullptr)
    return {};
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* name = dwfl_module_addrinfo(mod, address, &offset, &sym, nullptr, nullptr, nullptr);
  if (name == nullptr || GELF_ST_TYPE(sym.st_info) != STT_FUNC)
    return {};
  // The nearest symbol may end before the address. A size of 64 accepts offsets 0 to 63; a symbol
  // without a size matches only at its start.
  if (sym.st_size != 0 ? offset >= sym.st_size : offset != 0)
    return {};
  return Demangle(name);
}

// Built afresh on each call, so it reflects the objects loaded at that moment.
std::vector<CodeMapping> CodeMappings() {
  std::vector<CodeMapping> out;
  dl_iterate_phdr(&CollectMapping, &out);
  return out;
}

}  // namespace ostrel::debug
