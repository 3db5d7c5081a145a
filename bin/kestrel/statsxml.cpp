// The XML statistics document the statistics channel serves.  Built anew
// for every request: counters change all the time, and the document is
// cheap next to the HTTP exchange around it.
#include <kestrel/statsxml.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include <libxml/chvalid.h>
#include <libxml/xmlstring.h>
#include <libxml/xmlwriter.h>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/rdataclass.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/socket.h>
#include <kel/taskmgr.h>
#include <kel/time.h>
#include <kestrel/globals.h>
#include <kestrel/server.h>
#include <kestrel/statsdesc.h>

namespace {

// Renders the server's live counters and state as one XML document in memory and hands its text to
// the caller. generatexml drives the work: it opens a libxml2 writer over a document tree, wraps
// it in Writer, renders the views, the socket and task managers, the server-wide counters and the
// memory report, then dumps the tree as text. The shared state is Writer's ok flag: the first
// failure clears it, later writes through Writer do nothing, and generatexml turns it into the
// result at the end. Elements close in the reverse order of opening, and attributes must be
// written before an element's content.
const xmlChar *X(const char *s) { return reinterpret_cast<const xmlChar *>(s); }

// libxml2 refuses (and stops the document at) text that is not UTF-8.
// View and zone names may hold any byte, so those that are not valid
// UTF-8 are written with each byte of 0x80 and above as its Latin-1
// character, which keeps every name readable and the document well-formed.
std::string as_utf8(const char *text) {
  const auto *s = reinterpret_cast<const unsigned char *>(text);
  std::size_t len = std::strlen(text);
  // The choice is made for the whole string: one invalid byte means that valid multi-byte
  // sequences in the same name are also converted byte by byte.
  if (xmlCheckUTF8(s) != 0) return std::string(text, len);
  std::string out;
  out.reserve(len * 2);
  for (std::size_t i = 0; i < len; i++) {
    unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Two-byte UTF-8 form of the code points 0x80 to 0xff: 0xe9 becomes 0xc3 (0xc0 | 3) and 0xa9
      // (0x80 | 0x29).
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

// Characters XML 1.0 cannot hold at all, not even as a reference (control
// bytes, U+FFFE, U+FFFF), would make the whole document fail; each of
// their bytes is written as \DDD instead, as names show such bytes.
std::string as_xml_text(const char *text) {
  std::string utf8 = as_utf8(text);
  std::string out;
  out.reserve(utf8.size());
  const auto *p = reinterpret_cast<const unsigned char *>(utf8.data());
  std::size_t left = utf8.size();
  while (left > 0) {
    // len is both input and output: it offers the bytes that are left, at most the four a UTF-8
    // character can take, and comes back as the length used. It must therefore be set again on
    // each turn.
    int len = static_cast<int>(std::min<std::size_t>(left, 4));
    int c = xmlGetUTF8Char(p, &len);
    // A failed decode gives no usable length; stepping one byte keeps the loop moving.
    if (c < 0) len = 1;
    if (c >= 0 && xmlIsCharQ(c)) {
      out.append(reinterpret_cast<const char *>(p), static_cast<std::size_t>(len));
    } else {
      for (int i = 0; i < len; i++) {
        // Room for the backslash, three digits and the NUL. The digits are decimal: byte 0x1b
        // becomes \027, and U+FFFE, stored as ef bf be, becomes \239\191\190.
        char escaped[5];
        std::snprintf(escaped, sizeof(escaped), "\\%03u", p[i]);
        out.append(escaped);
      }
    }
    p += len;
    left -= static_cast<std::size_t>(len);
  }
  return out;
}

// Borrows the libxml2 writer, which generatexml creates and frees. Code that passes w to a
// function outside this struct has to test ok first and feed the outcome back through check or
// check_report, or the failure is lost.
struct Writer {
  xmlTextWriterPtr w;
  bool ok = true;

  void start(const char *element) { ok = ok && xmlTextWriterStartElement(w, X(element)) >= 0; }
  void end() { ok = ok && xmlTextWriterEndElement(w) >= 0; }
  void attribute(const char *name, const char *value) {
    // The temporary string lives until the end of the full expression, so the c_str() pointer
    // stays valid for the whole call.
    ok = ok && xmlTextWriterWriteAttribute(w, X(name), X(as_xml_text(value).c_str())) >= 0;
  }
  void text(const char *value) {
    ok = ok && xmlTextWriterWriteString(w, X(as_xml_text(value).c_str())) >= 0;
  }
  void element(const char *name, const char *value) {
    start(name);
    text(value);
    end();
  }
  void check(kel_result_t result) { ok = ok && result == KEL_R_SUCCESS; }
  void check_report(int rc) { ok = ok && rc >= 0; }
};

// A per-type dump through the DNS library, its failure kept.
template <typename Dump, typename Callback>
void typed_dump(Writer &out, dns_stats_t *stats, Dump dump, Callback cb) {
  if (!out.ok) return;
  // The dump call's own return value is not used, so the callback reports through dumparg.result,
  // which starts as success and therefore stays so when there is nothing to dump.
  dumparg_t dumparg{statsformat_xml, out.w, 0, nullptr, nullptr, KEL_R_SUCCESS};
  dump(stats, cb, &dumparg, 0);
  out.check(dumparg.result);
}

kel_result_t zone_xmlrender(dns_zone_t *zone, void *arg) {
  Writer &out = *static_cast<Writer *>(arg);
  // A zone with statistics turned off is left out of the document; returning success keeps this
  // from counting as a failure.
  if (dns_zone_getstatlevel(zone) == dns_zonestat_none) return KEL_R_SUCCESS;
  char name[1056];
  dns_zone_name(zone, name, sizeof(name));
  char rdclass[64];
  dns_rdataclass_format(dns_zone_getclass(zone), rdclass, sizeof(rdclass));
  std::uint32_t serial;
  // The dash stays when the zone has no serial to give. The longest serial, 4294967295, needs 11
  // bytes with its NUL.
  char serialtext[16] = "-";
  if (dns_zone_getserial2(zone, &serial) == KEL_R_SUCCESS) {
    std::snprintf(serialtext, sizeof(serialtext), "%u", serial);
  }
  out.start("zone");
  out.element("name", name);
  out.element("rdataclass", rdclass);
  out.element("serial", serialtext);
  if (kel_stats_t *stats = dns_zone_getrequeststats(zone); stats != nullptr && out.ok) {
    out.start("counters");
    if (out.ok) {
      // No category is passed here, unlike in the other dump_table calls. The stylesheet reads
      // these counters by element name, as in counters/QrySuccess, and the categorised ones as
      // name and counter pairs.
      out.check(dump_table(stats, ns_statsdesc_server(), statsformat_xml, out.w, nullptr,
                           DNS_STATSDUMP_VERBOSE));
    }
    out.end();
  }
  out.end();
  return out.ok ? KEL_R_SUCCESS : KEL_R_FAILURE;
}

void render_view(Writer &out, dns_view_t *view) {
  out.start("view");
  out.element("name", view->name);
  out.start("zones");
  // The zones element is written even for a view without a zone table; it is then empty.
  if (out.ok && view->zonetable != nullptr) {
    out.check(dns_zt_apply(view->zonetable, true, zone_xmlrender, &out));
  }
  out.end();
  if (view->resquerystats != nullptr) {
    typed_dump(out, view->resquerystats, dns_rdatatypestats_dump, rdtypestat_dump);
  }
  if (view->resstats != nullptr && out.ok) {
    out.check(dump_table(view->resstats, ns_statsdesc_resolver(), statsformat_xml, out.w,
                         "resstat", DNS_STATSDUMP_VERBOSE));
  }
  dns_stats_t *rrsets = view->cachedb != nullptr ? dns_db_getrrsetstats(view->cachedb) : nullptr;
  if (rrsets != nullptr) {
    out.start("cache");
    // The view's own name stands in when the view has a cache database but no cache object.
    out.attribute("name", view->cache != nullptr ? dns_cache_getname(view->cache) : view->name);
    typed_dump(out, rrsets, dns_rdatasetstats_dump, rdatasetstats_dump);
    out.end();
  }
  out.end();
}

void render_server(Writer &out, ns_server_t *server, const char *boottime, const char *nowtime) {
  out.start("server");
  out.element("boot-time", boottime);
  out.element("current-time", nowtime);
  out.start("requests");
  typed_dump(out, server->opcode_stats, dns_opcodestats_dump, opcodestat_dump);
  out.end();
  out.start("queries-in");
  typed_dump(out, server->rcvquery_stats, dns_rdatatypestats_dump, rdtypestat_dump);
  out.end();
  // One row per server-wide counter set. The first three are unwrapped by dns_stats_getcounters,
  // while the socket set is already a plain kel_stats_t. The resolver row passes no verbose flag,
  // although render_view does pass it for each view's resolver counters. A null set is skipped.
  struct {
    kel_stats_t *set;
    const statsdesc_table &table;
    const char *category;
    unsigned int options;
  } sets[] = {
      {dns_stats_getcounters(server->server_stats), ns_statsdesc_server(), "nsstat",
       DNS_STATSDUMP_VERBOSE},
      {dns_stats_getcounters(server->zone_stats), ns_statsdesc_zone(), "zonestat",
       DNS_STATSDUMP_VERBOSE},
      {dns_stats_getcounters(server->resolver_stats), ns_statsdesc_resolver(), "resstat", 0},
      {server->socket_stats, ns_statsdesc_socket(), "sockstat", DNS_STATSDUMP_VERBOSE},
  };
  for (const auto &s : sets) {
    if (s.set != nullptr && out.ok) {
      out.check(dump_table(s.set, s.table, statsformat_xml, out.w, s.category, s.options));
    }
  }
  out.end();
}

}  // namespace

kel_result_t generatexml(ns_server_t *server, int *lengthp, xmlChar **textp) {
  REQUIRE(server != nullptr && lengthp != nullptr && textp != nullptr);
  // Has to come before rendering, which uses the counter description tables.
  ns_statsdesc_init();
  kel_time_t now;
  kel_time_now(&now);
  // sizeof a string literal counts its NUL, so both buffers hold 21 bytes for the 20 characters of
  // the timestamp.
  char boottime[sizeof "yyyy-mm-ddThh:mm:ssZ"];
  char nowtime[sizeof "yyyy-mm-ddThh:mm:ssZ"];
  kel_time_formatISO8601(&ns_g_boottime, boottime, sizeof(boottime));
  kel_time_formatISO8601(&now, nowtime, sizeof(nowtime));

  xmlDocPtr doc = nullptr;
  // The writer builds a tree in doc instead of producing text. Freeing the writer does not free
  // that tree, so each path from here on has to release both.
  xmlTextWriterPtr w = xmlNewTextWriterDoc(&doc, 0);
  if (w == nullptr) return KEL_R_NOMEMORY;
  Writer out{w};
  out.ok = xmlTextWriterStartDocument(w, nullptr, "UTF-8", nullptr) >= 0 &&
           xmlTextWriterWritePI(w, X("xml-stylesheet"),
                                X("type=\"text/xsl\" href=\"/wren9.xsl\"")) >= 0;
  out.start("kel");
  out.attribute("version", "1.0");
  out.start("wren");
  out.start("statistics");
  out.attribute("version", "2.2");

  out.start("views");
  for (dns_view_t *view = server->viewlist.head; view != nullptr && out.ok;
       view = view->link_next) {
    render_view(out, view);
  }
  out.end();

  out.start("socketmgr");
  // The manager writes straight to w, past the checks in Writer, hence the test before the call.
  if (out.ok) out.check_report(kel_socketmgr_renderxml(ns_g_socketmgr, w));
  out.end();
  out.start("taskmgr");
  if (out.ok) out.check_report(kel_taskmgr_renderxml(ns_g_taskmgr, w));
  out.end();

  render_server(out, server, boottime, nowtime);

  out.start("memory");
  if (out.ok) out.check_report(kel_mem_renderxml(w));
  out.end();

  out.end();  // statistics
  out.end();  // wren
  out.end();  // kel
  out.ok = out.ok && xmlTextWriterEndDocument(w) >= 0;
  // The writer goes first, since it still refers to the document, and it is freed on success and
  // failure alike.
  xmlFreeTextWriter(w);
  if (!out.ok) {
    if (doc != nullptr) xmlFreeDoc(doc);
    return KEL_R_FAILURE;
  }

  xmlChar *text = nullptr;
  int length = 0;
  // The buffer is allocated by libxml2 and passes to the caller, who releases it with xmlFree. The
  // output parameters are set only when there is text to return.
  xmlDocDumpFormatMemoryEnc(doc, &text, &length, "UTF-8", 1);
  xmlFreeDoc(doc);
  if (text == nullptr) return KEL_R_NOMEMORY;
  *textp = text;
  *lengthp = length;
  return KEL_R_SUCCESS;
}
