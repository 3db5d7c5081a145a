// The daemon's configuration from the host's resolver file, for pebbled
// run without a file of its own: forwarders and a sort list in "options",
// the search list, ndots and the listen-on addresses in "pebble".  A
// search word goes into the text only when it is a plain domain name:
// resolver files are often written from DHCP, and a quote or a semicolon
// in a word would otherwise add statements of the sender's choosing.
#include <cstdio>
#include <cstring>
#include <string>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

#include <kelcfg/grammar.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/pebbled.h>

#include <pebble/conf.h>
#include <pebble/context.h>

#include "pebbled_p.h"

namespace {

constexpr std::size_t kMaxText = 4096;

void rlog(int level, const char *fmt, const char *arg) {
  if (ns_g_lctx == nullptr) return;
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_PEBBLED, level, fmt, arg);
}

// Letters, digits, hyphens, underscores and dots, and a name the DNS
// library reads: nothing the configuration language gives a meaning to.
bool plain_domain(const char *word) {
  if (*word == '\0' || std::strlen(word) > 253 + 1) return false;
  for (const char *p = word; *p != '\0'; ++p) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  dns_fixedname_t fn;
  dns_name_t *name = dns_fixedname_initname(&fn);
  return dns_name_fromstring(name, word, 0, nullptr) == KEL_R_SUCCESS;
}

bool addr_text(const pebble_addr_t *a, std::string *out) {
  kel_netaddr_t na;
  if (pbaddr_netaddr_frompebbleaddr(&na, a) != KEL_R_SUCCESS) return false;
  char text[KEL_NETADDR_FORMATSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text) - 1);
  if (kel_netaddr_totext(&na, &b) != KEL_R_SUCCESS) return false;
  text[kel_buffer_usedlength(&b)] = '\0';
  *out = text;
  return true;
}

kel_result_t build_text(pebble_conf_t *conf, std::string *text) {
  std::string t = "options {\n";
  std::string a;
  if (conf->nsnext > 0) {
    t += "\tforwarders {\n";
    for (unsigned int i = 0; i < conf->nsnext; ++i) {
      if (!addr_text(&conf->nameservers[i], &a)) return KEL_R_FAMILYNOSUPPORT;
      t += "\t\t" + a + ";\n";
    }
    t += "\t};\n";
  }
  if (conf->sortlistnxt > 0) {
    t += "\tsortlist {\n\t\t{\n\t\t\tany;\n\t\t\t{\n";
    for (unsigned int i = 0; i < conf->sortlistnxt; ++i) {
      std::string m;
      if (!addr_text(&conf->sortlist[i].addr, &a) || !addr_text(&conf->sortlist[i].mask, &m))
        return KEL_R_FAMILYNOSUPPORT;
      kel_netaddr_t mask;
      (void)pbaddr_netaddr_frompebbleaddr(&mask, &conf->sortlist[i].mask);
      unsigned int prefixlen = 0;
      kel_result_t result = kel_netaddr_masktoprefixlen(&mask, &prefixlen);
      if (result != KEL_R_SUCCESS) {
        rlog(KEL_LOG_ERROR, "processing sortlist: '%s' is not a valid netmask", m.c_str());
        return result;
      }
      t += "\t\t\t\t" + a + "/" + std::to_string(prefixlen) + ";\n";
    }
    t += "\t\t\t};\n\t\t};\n\t};\n";
  }
  t += "};\n\npebble {\n";

  // "domain d" alone searches d, as the C library does.
  std::string words;
  unsigned int taken = 0;
  auto take = [&](const char *word) {
    if (!plain_domain(word)) {
      rlog(KEL_LOG_WARNING, "ignoring search domain '%s': not a domain name", word);
      return;
    }
    words += std::string("\t\t\"") + word + "\";\n";
    ++taken;
  };
  if (conf->searchnxt > 0) {
    for (unsigned int i = 0; i < conf->searchnxt; ++i) take(conf->search[i]);
  } else if (conf->domainname != nullptr) {
    take(conf->domainname);
  }
  if (taken > 0) t += "\tsearch {\n" + words + "\t};\n";
  if (conf->ndots != 1) t += "\tndots " + std::to_string(conf->ndots) + ";\n";
  if (conf->lwnext > 0) {
    t += "\tlisten-on {\n";
    for (unsigned int i = 0; i < conf->lwnext; ++i) {
      if (!addr_text(&conf->lwservers[i], &a)) return KEL_R_FAMILYNOSUPPORT;
      t += "\t\t" + a + ";\n";
    }
    t += "\t};\n";
  }
  t += "};\n";
  if (t.size() >= kMaxText) return KEL_R_NOSPACE;
  *text = std::move(t);
  return KEL_R_SUCCESS;
}

}  // namespace

void *ns__pebbled_memalloc(void *mctx, std::size_t length) {
  return kel_mem_get(static_cast<kel_mem_t *>(mctx), length);
}

void ns__pebbled_memfree(void *mctx, void *mem, std::size_t length) {
  kel_mem_put(static_cast<kel_mem_t *>(mctx), mem, length);
}

kel_result_t ns_pebbled_resolvconftext(kel_mem_t *mctx, const char *path, std::string *text) {
  pebble_context_t *ctx = nullptr;
  if (pebble_context_create(&ctx, mctx, ns__pebbled_memalloc, ns__pebbled_memfree,
                            PEBBLE_CONTEXT_SERVERMODE) != KEL_R_SUCCESS)
    return KEL_R_NOMEMORY;
  kel_result_t result = pebble_conf_parse(ctx, path);
  if (result != KEL_R_SUCCESS)
    result = DNS_R_SYNTAX;
  else
    result = build_text(pebble_conf_get(ctx), text);
  pebble_conf_clear(ctx);
  pebble_context_destroy(&ctx);
  return result;
}

