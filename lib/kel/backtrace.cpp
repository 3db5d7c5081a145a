/*
 * Captures the calling thread's stack and turns code addresses into function names with offsets.
 * The executable's own functions come from a table built once, on first use, from its ELF file; an
 * address the table does not cover is looked up with dladdr. Both routes keep their demangled
 * names in one shared deque, so the name pointers handed out stay valid until the process ends.
 */
#include <kel/backtrace.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <kel/result.h>

namespace {

// addr is the run-time address, with the load bias added. A size of 0 means the ELF file gave
// none.
struct Symbol {
  std::uintptr_t addr;
  std::uintptr_t size;
  const char *name;
};

// Names live here for the life of the process (never freed, so a fatal
// path during exit can still use them); a deque never moves them.
std::deque<std::string> &names() {
  static auto *n = new std::deque<std::string>;
  return *n;
}

// "ns::foo(int) const" -> "ns::foo"; names that do not look like a plain
// function signature are kept whole.
std::string strip_parameters(const std::string &s) {
  int angle = 0;
  static const char anon[] = "(anonymous namespace)";
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s.compare(i, sizeof anon - 1, anon) == 0) {
      // Together with the loop's own step this passes the whole 21-character marker: from i = 0 it
      // goes to 20, then 21. Its parenthesis would otherwise be taken for a parameter list.
      i += sizeof anon - 2;
      continue;
    }
    if (s.compare(i, 8, "operator") == 0) return s;  // too irregular to cut
    char c = s[i];
    // Parentheses inside template arguments do not count, so "f<void (int)>(int)" is cut to
    // "f<void (int)>".
    if (c == '<') angle++;
    else if (c == '>') angle--;
    else if (c == '(' && angle == 0) return i > 0 ? s.substr(0, i) : s;
  }
  return s;
}

std::string demangle(const char *raw) {
  // Names without the "_Z" prefix, such as "main", are not mangled C++ and pass through unchanged.
  if (raw[0] != '_' || raw[1] != 'Z') return raw;
  int status = 0;
  char *out = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) {
    std::free(out);
    return raw;
  }
  std::string s = strip_parameters(out);
  std::free(out);
  return s;
}

struct Table {
  std::vector<Symbol> symbols;    // by address
  std::uintptr_t lo = 0, hi = 0;  // the executable's mapped range
};

// Any failure here just leaves the table without symbols, and callers then fall back on the
// dynamic linker.
void read_elf(Table &t, std::uintptr_t bias) {
  int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
    ::close(fd);
    return;
  }
  const std::size_t len = static_cast<std::size_t>(st.st_size);
  // The mapping stays valid after the descriptor is closed.
  void *map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return;
  const auto *base = static_cast<const unsigned char *>(map);
  const auto *eh = reinterpret_cast<const Elf64_Ehdr *>(base);
  auto in_file = [&](std::uint64_t off, std::uint64_t n) {
    // Comparing n with len - off avoids the sum off + n, which could wrap around for a corrupt
    // header and pass.
    return off <= len && n <= len - off;
  };
  if (std::memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0 &&
      eh->e_ident[EI_CLASS] == ELFCLASS64 && eh->e_shentsize == sizeof(Elf64_Shdr) &&
      in_file(eh->e_shoff, std::uint64_t{eh->e_shnum} * sizeof(Elf64_Shdr))) {
    const auto *sh = reinterpret_cast<const Elf64_Shdr *>(base + eh->e_shoff);
    // Prefer the full table; a stripped program still has the dynamic one.
    const Elf64_Shdr *symtab = nullptr;
    for (int pass = 0; pass < 2 && symtab == nullptr; pass++) {
      for (unsigned i = 0; i < eh->e_shnum; i++) {
        if (sh[i].sh_type == (pass == 0 ? SHT_SYMTAB : SHT_DYNSYM)) {
          symtab = &sh[i];
          break;
        }
      }
    }
    // sh_link is the index of the string table that holds the symbols' names; it is checked before
    // it is used to index the section headers.
    if (symtab != nullptr && symtab->sh_link < eh->e_shnum &&
        symtab->sh_entsize == sizeof(Elf64_Sym) &&
        in_file(symtab->sh_offset, symtab->sh_size)) {
      const Elf64_Shdr &strs = sh[symtab->sh_link];
      if (in_file(strs.sh_offset, strs.sh_size) && strs.sh_size > 0) {
        const char *strbase = reinterpret_cast<const char *>(base + strs.sh_offset);
        const auto *syms = reinterpret_cast<const Elf64_Sym *>(base + symtab->sh_offset);
        const std::size_t n = symtab->sh_size / sizeof(Elf64_Sym);
        for (std::size_t i = 0; i < n; i++) {
          const Elf64_Sym &s = syms[i];
          // Keeps only functions defined in this file; imported ones have no address of their own
          // here.
          if (ELF64_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF ||
              s.st_value == 0 || s.st_name >= strs.sh_size) {
            continue;
          }
          const char *raw = strbase + s.st_name;
          // The name must end inside the string table, or demangling would read beyond it.
          if (std::memchr(raw, '\0', strs.sh_size - s.st_name) == nullptr || *raw == '\0') {
            continue;
          }
          names().push_back(demangle(raw));
          // The file holds link-time addresses, and the bias moves them to where the program is
          // loaded. The name is a copy, so it outlasts the munmap below.
          t.symbols.push_back({bias + s.st_value, s.st_size, names().back().c_str()});
        }
      }
    }
  }
  ::munmap(map, len);
  std::sort(t.symbols.begin(), t.symbols.end(),
            [](const Symbol &a, const Symbol &b) {
              // For equal addresses the larger size sorts first, and unique keeps the first. Of
              // two aliases with sizes 0 and 48, the one with 48 stays.
              return a.addr < b.addr || (a.addr == b.addr && a.size > b.size);
            });
  t.symbols.erase(std::unique(t.symbols.begin(), t.symbols.end(),
                              [](const Symbol &a, const Symbol &b) {
                                return a.addr == b.addr;
                              }),
                  t.symbols.end());
}

struct MainInfo {
  std::uintptr_t bias = 0, lo = UINTPTR_MAX, hi = 0;
  bool seen = false;
};

int main_object(struct dl_phdr_info *info, size_t, void *arg) {
  auto *m = static_cast<MainInfo *>(arg);
  if (m->seen) return 1;
  m->seen = true;  // the first object reported is the executable
  m->bias = info->dlpi_addr;
  for (int i = 0; i < info->dlpi_phnum; i++) {
    const auto &ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    m->lo = std::min(m->lo, start);
    m->hi = std::max(m->hi, start + ph.p_memsz);
  }
  // A non-zero return ends dl_iterate_phdr, so shared libraries are not visited.
  return 1;
}

const Table &table() {
  // Never freed, so it can still be used during exit. If the build fails early, lo and hi stay 0
  // and lookup rejects every address.
  static Table &t = *new Table;
  static std::once_flag once;
  std::call_once(once, [] {
    MainInfo m;
    dl_iterate_phdr(main_object, &m);
    if (!m.seen) return;
    t.lo = m.lo;
    t.hi = m.hi;
    read_elf(t, m.bias);
  });
  return t;
}

const Symbol *lookup(const Table &t, std::uintptr_t a) {
  if (a < t.lo || a >= t.hi || t.symbols.empty()) return nullptr;
  // Finds the first symbol beyond a, then steps back one. With symbols at 0x1000 (size 0x20) and
  // 0x1040, 0x1010 belongs to the first, while 0x1030 lies in the gap and gives null.
  auto it = std::upper_bound(t.symbols.begin(), t.symbols.end(), a,
                             [](std::uintptr_t v, const Symbol &s) { return v < s.addr; });
  if (it == t.symbols.begin()) return nullptr;
  --it;
  if (it->size != 0) return a < it->addr + it->size ? &*it : nullptr;
  // A symbol without a size is taken to reach up to the next one.
  auto next = it + 1;
  return next == t.symbols.end() || a < next->addr ? &*it : nullptr;
}

// Demangled names of symbols found through the dynamic linker.
const char *dynamic_name(const char *raw) {
  static std::mutex lock;
  static auto &cache = *new std::unordered_map<std::string, const char *>;
  // This also guards names(), which has no lock of its own. The table's additions to it are over
  // by now, because kel_backtrace_getsymbol calls table() before it comes here.
  std::lock_guard<std::mutex> g(lock);
  auto it = cache.find(raw);
  // Reusing the entry keeps names() from growing each time the same frame is printed.
  if (it != cache.end()) return it->second;
  names().push_back(demangle(raw));
  const char *n = names().back().c_str();
  cache.emplace(raw, n);
  return n;
}

}  // namespace

kel_result_t kel_backtrace_gettrace(void **addrs, int maxaddrs, int *nframes) {
  if (addrs == nullptr || nframes == nullptr || maxaddrs <= 0) return KEL_R_FAILURE;
  // One slot more than the limit, for this function's own frame, which is dropped below.
  void *frames[KEL_BACKTRACE_MAXFRAME + 1];
  int n = ::backtrace(frames, KEL_BACKTRACE_MAXFRAME + 1);
  // Start at our caller.  Whether this function's own frame is reported
  // differs (sanitizers wrap backtrace), so look for our return address.
  void *caller = __builtin_return_address(0);
  // Used when the return address is not found: frame 0 is then assumed to be this function.
  int skip = 1;
  for (int i = 0; i < n; i++) {
    if (frames[i] == caller) {
      skip = i;
      break;
    }
  }
  n -= skip;
  if (n <= 0) return KEL_R_NOTFOUND;
  n = std::min({n, maxaddrs, KEL_BACKTRACE_MAXFRAME});
  std::memcpy(addrs, frames + skip, static_cast<std::size_t>(n) * sizeof(void *));
  *nframes = n;
  return KEL_R_SUCCESS;
}

kel_result_t kel_backtrace_getsymbol(const void *addr, const char **symbolp,
                                     unsigned long *offsetp) {
  if (symbolp == nullptr || offsetp == nullptr) return KEL_R_FAILURE;
  const auto a = reinterpret_cast<std::uintptr_t>(addr);
  // The table goes first because dladdr sees only dynamic symbols and would miss static functions
  // or name a neighbour instead.
  if (const Symbol *s = lookup(table(), a); s != nullptr) {
    *symbolp = s->name;
    *offsetp = a - s->addr;
    return KEL_R_SUCCESS;
  }
  Dl_info info;
  // dladdr can succeed with only the object known, so the symbol fields need their own test.
  if (::dladdr(addr, &info) != 0 && info.dli_sname != nullptr && info.dli_saddr != nullptr) {
    *symbolp = dynamic_name(info.dli_sname);
    *offsetp = a - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    return KEL_R_SUCCESS;
  }
  return KEL_R_NOTFOUND;
}

kel_result_t kel_backtrace_getsymbolfromindex(int index, const void **addrp,
                                              const char **symbolp) {
  if (addrp == nullptr || symbolp == nullptr || index < 0) return KEL_R_RANGE;
  const Table &t = table();
  // Indexes follow address order from 0, so a caller can count up until KEL_R_NOMORE; an empty
  // table gives that at once.
  if (static_cast<std::size_t>(index) >= t.symbols.size()) return KEL_R_NOMORE;
  const Symbol &s = t.symbols[static_cast<std::size_t>(index)];
  *addrp = reinterpret_cast<const void *>(s.addr);
  *symbolp = s.name;
  return KEL_R_SUCCESS;
}

void kel_backtrace_formatframe(int index, const void *addr, char *buf,
                               std::size_t size) {
  if (buf == nullptr || size == 0) return;
  const char *name = nullptr;
  unsigned long offset = 0;
  if (kel_backtrace_getsymbol(addr, &name, &offset) == KEL_R_SUCCESS) {
    // snprintf cuts a long name to fit and still terminates the string.
    std::snprintf(buf, size, "#%d %p in %s()+0x%lx", index, addr, name, offset);
  } else {
    std::snprintf(buf, size, "#%d %p in ??", index, addr);
  }
}
