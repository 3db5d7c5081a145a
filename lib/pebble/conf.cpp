// Resolver-file reader and the context that holds what it read.
#include <pebble/conf.h>
#include <pebble/context.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Turns a resolver file into a configuration held inside a context, and manages that context's
// life and memory. pebble_conf_parse clears the old contents, splits each line with words_of and
// hands the words to parse_line, which stores addresses by value and texts as copies. Those copies
// come from ctx_alloc and go back through ctx_free, so they must be released while the context and
// its callbacks still exist. The address converters at the end wrap the system's calls and keep no
// state.
void *ctx_alloc(pebble_context_t *ctx, std::size_t len) {
  if (ctx->malloc != nullptr) return ctx->malloc(ctx->arg, len);
  return std::malloc(len);
}

void ctx_free(pebble_context_t *ctx, void *p, std::size_t len) {
  if (p == nullptr) return;
  if (ctx->free != nullptr) {
    ctx->free(ctx->arg, p, len);
  } else {
    std::free(p);
  }
}

char *ctx_strdup(pebble_context_t *ctx, const std::string &s) {
  char *p = static_cast<char *>(ctx_alloc(ctx, s.size() + 1));
  if (p != nullptr) std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void ctx_strfree(pebble_context_t *ctx, char **p) {
  // The free callback gets a size rebuilt from strlen, so a stored text must not be shortened in
  // place.
  if (*p != nullptr) ctx_free(ctx, *p, std::strlen(*p) + 1);
  *p = nullptr;
}

// Splits at spaces, tabs and carriage returns, and stops at a comment mark even inside a word:
// "options ndots:2#x" yields "options" and "ndots:2".
std::vector<std::string> words_of(const std::string &line) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    if (i >= line.size() || line[i] == '#' || line[i] == ';') break;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' &&
           line[j] != '#' && line[j] != ';')
      ++j;
    out.emplace_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// An address of either family into `a`; false for a bad text.
bool parse_addr(const std::string &text, pebble_addr_t *a) {
  std::memset(a, 0, sizeof(*a));
  std::string t = text;
  std::size_t pct = t.find('%');  // a scope is not kept
  // For example, "fe80::1%eth0" is read as "fe80::1".
  if (pct != std::string::npos) t.resize(pct);
  if (inet_pton(AF_INET, t.c_str(), a->address) == 1) {
    a->family = PEBBLE_ADDRTYPE_V4;
    a->length = 4;
    return true;
  }
  if (inet_pton(AF_INET6, t.c_str(), a->address) == 1) {
    a->family = PEBBLE_ADDRTYPE_V6;
    a->length = 16;
    return true;
  }
  return false;
}

// Classful mask for IPv4, all ones for IPv6.
void default_mask(const pebble_addr_t &addr, pebble_addr_t *mask) {
  std::memset(mask, 0, sizeof(*mask));
  mask->family = addr.family;
  mask->length = addr.length;
  if (addr.family == PEBBLE_ADDRTYPE_V6) {
    std::memset(mask->address, 0xff, 16);
    return;
  }
  unsigned int bytes = 4;
  unsigned char first = addr.address[0];
  if (first < 128) {
    bytes = 1;
  } else if (first < 192) {
    bytes = 2;
  } else if (first < 224) {
    bytes = 3;
  }
  std::memset(mask->address, 0xff, bytes);
}

// Takes an address alone, an address with a mask in address form, or one with a prefix length. The
// mask form is tried first and must be of the address's family.
bool parse_sortpair(const std::string &word, pebble_sortpair *pair) {
  std::size_t slash = word.find('/');
  if (!parse_addr(word.substr(0, slash), &pair->addr)) return false;
  if (slash == std::string::npos) {
    default_mask(pair->addr, &pair->mask);
    return true;
  }
  std::string m = word.substr(slash + 1);
  if (parse_addr(m, &pair->mask)) return pair->mask.family == pair->addr.family;
  // A prefix length.
  char *end = nullptr;
  errno = 0;
  unsigned long bits = std::strtoul(m.c_str(), &end, 10);
  // The limit is 32 bits for IPv4 and 128 for IPv6, which also keeps the loop below inside the
  // address array.
  if (m.empty() || *end != '\0' || errno != 0 || bits > pair->addr.length * 8u) return false;
  std::memset(&pair->mask, 0, sizeof(pair->mask));
  pair->mask.family = pair->addr.family;
  pair->mask.length = pair->addr.length;
  // Sets bits from the top of each byte down: a length of 20 gives ff ff f0 00, that is
  // 255.255.240.0.
  for (unsigned int i = 0; i < bits; ++i)
    pair->mask.address[i / 8] |= static_cast<unsigned char>(0x80u >> (i % 8));
  return true;
}

void clear_search(pebble_context_t *ctx) {
  pebble_conf_t *c = &ctx->confdata;
  for (unsigned int i = 0; i < c->searchnxt; ++i) ctx_strfree(ctx, &c->search[i]);
  c->searchnxt = 0;
}

// One line; false when it is malformed.
bool parse_line(pebble_context_t *ctx, const std::vector<std::string> &w) {
  pebble_conf_t *c = &ctx->confdata;
  if (w.empty()) return true;
  const std::string &d = w[0];
  if (d == "nameserver") {
    if (w.size() < 2) return false;
    pebble_addr_t a;
    if (!parse_addr(w[1], &a)) return false;
    // A surplus server is dropped without error, but its text has been parsed by now, so a bad one
    // still fails the line.
    if (c->nsnext < PEBBLE_CONFMAXNAMESERVERS) c->nameservers[c->nsnext++] = a;
    return true;
  }
  if (d == "lwserver") {
    if (w.size() < 2) return false;
    pebble_addr_t a;
    if (!parse_addr(w[1], &a)) return false;
    if (c->lwnext < PEBBLE_CONFMAXLWSERVERS) c->lwservers[c->lwnext++] = a;
    return true;
  }
  if (d == "domain") {
    if (w.size() < 2) return false;
    // The last of "domain" and "search" wins.
    clear_search(ctx);
    ctx_strfree(ctx, &c->domainname);
    c->domainname = ctx_strdup(ctx, w[1]);
    return c->domainname != nullptr;
  }
  if (d == "search") {
    if (w.size() < 2) return false;
    // Each search line replaces the one before it rather than adding to it, and drops a domain
    // name set earlier.
    clear_search(ctx);
    ctx_strfree(ctx, &c->domainname);
    for (std::size_t i = 1; i < w.size() && c->searchnxt < PEBBLE_CONFMAXSEARCH; ++i) {
      char *s = ctx_strdup(ctx, w[i]);
      if (s == nullptr) return false;
      c->search[c->searchnxt++] = s;
    }
    return true;
  }
  if (d == "sortlist") {
    // Pairs add up over several sortlist lines. A bad pair ends the line, but the pairs before it
    // stay stored.
    for (std::size_t i = 1; i < w.size() && c->sortlistnxt < PEBBLE_CONFMAXSORTLIST; ++i) {
      pebble_sortpair p;
      if (!parse_sortpair(w[i], &p)) return false;
      c->sortlist[c->sortlistnxt++] = p;
    }
    return true;
  }
  if (d == "options") {
    for (std::size_t i = 1; i < w.size(); ++i) {
      const std::string &o = w[i];
      if (o.rfind("ndots:", 0) == 0) {
        std::string v = o.substr(6);
        char *end = nullptr;
        errno = 0;
        unsigned long n = std::strtoul(v.c_str(), &end, 10);
        // ndots is kept in eight bits, hence the limit of 255; an empty value or trailing
        // characters fail the line.
        if (v.empty() || *end != '\0' || errno != 0 || n > 255) return false;
        c->ndots = static_cast<std::uint8_t>(n);
      } else if (o == "debug") {
        c->resdebug = 1;
      } else if (o == "no_tld_query") {
        c->no_tld_query = 1;
      }
    }
    return true;
  }
  return true;  // unknown directive
}

}  // namespace

kel_result_t pebble_context_create(pebble_context_t **ctxp, void *arg, pebble_malloc_t alloc,
                                   pebble_free_t free, unsigned int flags) {
  if (ctxp == nullptr || *ctxp != nullptr) return KEL_R_FAILURE;
  if ((alloc == nullptr) != (free == nullptr)) return KEL_R_FAILURE;
  // With neither family asked for, both are turned on.
  if ((flags & (PEBBLE_CONTEXT_USEIPV4 | PEBBLE_CONTEXT_USEIPV6)) == 0)
    flags |= PEBBLE_CONTEXT_USEIPV4 | PEBBLE_CONTEXT_USEIPV6;
  // ctx_alloc needs a context, so the callback is called directly here, with the same size that
  // pebble_context_destroy gives back.
  void *mem = alloc != nullptr ? alloc(arg, sizeof(pebble_context_t)) : std::malloc(sizeof(pebble_context_t));
  if (mem == nullptr) return KEL_R_NOMEMORY;
  pebble_context_t *ctx = static_cast<pebble_context_t *>(mem);
  std::memset(ctx, 0, sizeof(*ctx));
  ctx->flags = flags;
  ctx->arg = arg;
  ctx->malloc = alloc;
  ctx->free = free;
  ctx->confdata.ndots = 1;
  *ctxp = ctx;
  return KEL_R_SUCCESS;
}

void pebble_context_destroy(pebble_context_t **ctxp) {
  if (ctxp == nullptr || *ctxp == nullptr) return;
  pebble_context_t *ctx = *ctxp;
  *ctxp = nullptr;
  // The texts must go first, as freeing them uses the callbacks stored in the context.
  pebble_conf_clear(ctx);
  ctx_free(ctx, ctx, sizeof(*ctx));
}

void pebble_context_freemem(pebble_context_t *ctx, void *mem, std::size_t length) {
  ctx_free(ctx, mem, length);
}

void *pebble_context_allocmem(pebble_context_t *ctx, std::size_t length) {
  return ctx_alloc(ctx, length);
}

pebble_conf_t *pebble_conf_get(pebble_context *ctx) { return &ctx->confdata; }

void pebble_conf_clear(pebble_context *ctx) {
  pebble_conf_t *c = &ctx->confdata;
  // The texts are freed before the memset, which wipes the pointers to them.
  clear_search(ctx);
  ctx_strfree(ctx, &c->domainname);
  std::memset(c, 0, sizeof(*c));
  c->ndots = 1;
}

kel_result_t pebble_conf_parse(pebble_context *ctx, const char *path) {
  // Done before opening, so a missing file also leaves an empty configuration and not the old one.
  pebble_conf_clear(ctx);
  FILE *fp = std::fopen(path, "r");
  if (fp == nullptr) return errno == ENOENT ? KEL_R_NOTFOUND : KEL_R_FAILURE;
  kel_result_t result = KEL_R_SUCCESS;
  std::string line;
  int ch;
  bool more = true;
  while (more) {
    line.clear();
    while ((ch = std::fgetc(fp)) != EOF && ch != '\n') line.push_back(static_cast<char>(ch));
    // The text read before the end of the file is still parsed, so a last line without a newline
    // counts.
    if (ch == EOF) more = false;
    if (line.size() > 4096) {  // no sane resolver line is this long
      result = KEL_R_FAILURE;
      continue;
    }
    // parse_line stands first in the test so that lines after a bad one still take effect; the
    // failure is kept for the return value.
    if (!parse_line(ctx, words_of(line)) && result == KEL_R_SUCCESS) result = KEL_R_FAILURE;
  }
  std::fclose(fp);
  return result;
}

kel_result_t pebble_conf_addnameserver(pebble_context *ctx, const char *text,
                                       unsigned int family) {
  pebble_conf_t *c = &ctx->confdata;
  // A full list is reported before the text is looked at, so even a bad address gets
  // KEL_R_NOSPACE.
  if (c->nsnext >= PEBBLE_CONFMAXNAMESERVERS) return KEL_R_NOSPACE;
  pebble_addr_t a;
  std::memset(&a, 0, sizeof(a));
  int af;
  if (family == PEBBLE_ADDRTYPE_V4) {
    af = AF_INET;
    a.length = 4;
  } else if (family == PEBBLE_ADDRTYPE_V6) {
    af = AF_INET6;
    a.length = 16;
  } else {
    return KEL_R_FAILURE;
  }
  if (pebble_net_pton(af, text, a.address) != 1) return KEL_R_FAILURE;
  a.family = family;
  c->nameservers[c->nsnext++] = a;
  return KEL_R_SUCCESS;
}

int pebble_net_pton(int af, const char *src, void *dst) {
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  unsigned char tmp[16];
  // Converted into a scratch array so that dst stays untouched when the text is bad.
  if (inet_pton(af, src, tmp) != 1) return 0;
  std::memcpy(dst, tmp, af == AF_INET ? 4 : 16);
  return 1;
}

const char *pebble_net_ntop(int af, const void *src, char *dst, std::size_t size) {
  if (af != AF_INET && af != AF_INET6) {
    errno = EAFNOSUPPORT;
    return nullptr;
  }
  return inet_ntop(af, src, dst, static_cast<socklen_t>(size));
}
