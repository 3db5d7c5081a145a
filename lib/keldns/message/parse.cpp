// Parsing wire messages into sections.
//
// Rules: several questions are allowed (one rdataset per name and type);
// the class is the first question's (the zone's for UPDATE) and every
// other record must share it, except OPT, TSIG, TKEY, SIG(0) and the
// NONE/ANY classes of UPDATE.  At most one OPT, owned by the root, in the
// additional section; TSIG and SIG(0) only as the last record there.
// Records of the same owner, type and class are merged into one rdataset
// unless the caller wants wire order kept.  The prerequisite and update
// sections of an UPDATE are never merged: each record is an instruction
// of its own (its TTL and class mean something), so each gets its own
// name entry and a one-record rdataset, in wire order.
#include <cstring>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/mem.h>

#include <dns/compress.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/result.h>

#include "msgimpl.h"

using namespace dns_msg;

namespace {

struct Parser {
  dns_message_t *msg;
  kel_buffer_t src;  // over the message: pointer offsets are from its base
  dns_decompress_t dctx;
  unsigned int options;
  bool best_effort;
  bool preserve;
  bool seen_problem = false;
  bool class_set = false;
};

kel_result_t getname(Parser &p, dns_name_t **namep) {
  dns_message_t *msg = p.msg;
  dns_name_t *name = newname(msg);
  dns_name_init(name, newoffsets(msg));
  kel_buffer_t *b = scratch(msg->arena, DNS_NAME_MAXWIRE);
  kel_result_t result = dns_name_fromwire(name, &p.src, &p.dctx, 0, b);
  if (result != KEL_R_SUCCESS) {
    pool_put(&msg->arena->names, name);
    return result;
  }
  *namep = name;
  return KEL_R_SUCCESS;
}

// Open-addressing index of a section's names, so merging stays linear.
struct NameIndex {
  dns_msgarena *a;
  unsigned int mask = 0;
  bool on = false;

  void start(unsigned int records) {
    on = records > 8;
    if (!on) return;
    unsigned int want = 16;
    while (want < records * 2) want <<= 1;
    if (a->tablesize < want) {
      if (a->table != nullptr) kel_mem_put(a->mctx, a->table, sizeof(dns_name_t *) * a->tablesize);
      a->table = static_cast<dns_name_t **>(kel_mem_get(a->mctx, sizeof(dns_name_t *) * want));
      a->tablesize = want;
    }
    std::memset(a->table, 0, sizeof(dns_name_t *) * want);
    mask = want - 1;
  }
  dns_name_t *find(const dns_namelist_t *list, const dns_name_t *name) const {
    if (!on) {
      for (dns_name_t *n = list->tail; n != nullptr; n = n->link.prev)
        if (dns_name_equal(n, name)) return n;
      return nullptr;
    }
    unsigned int i = dns_name_hash(name, false) & mask;
    while (a->table[i] != nullptr) {
      if (dns_name_equal(a->table[i], name)) return a->table[i];
      i = (i + 1) & mask;
    }
    return nullptr;
  }
  void add(dns_name_t *name) {
    if (!on) return;
    unsigned int i = dns_name_hash(name, false) & mask;
    while (a->table[i] != nullptr) i = (i + 1) & mask;
    a->table[i] = name;
  }
};

void append_name(dns_namelist_t *list, dns_name_t *name) {
  name->link.prev = list->tail;
  name->link.next = nullptr;
  if (list->tail != nullptr)
    list->tail->link.next = name;
  else
    list->head = name;
  list->tail = name;
}

void append_rdataset(dns_name_t *name, dns_rdataset_t *rds) {
  rds->link.prev = name->list.tail;
  rds->link.next = nullptr;
  if (name->list.tail != nullptr)
    name->list.tail->link.next = rds;
  else
    name->list.head = rds;
  name->list.tail = rds;
}

dns_rdataset_t *find_rdataset(dns_name_t *name, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                              dns_rdatatype_t covers) {
  for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next)
    if (rds->type == type && rds->covers == covers && rds->rdclass == rdclass) return rds;
  return nullptr;
}

kel_result_t getquestions(Parser &p) {
  dns_message_t *msg = p.msg;
  NameIndex idx{msg->arena};
  idx.start(msg->counts[DNS_SECTION_QUESTION]);
  for (unsigned int count = 0; count < msg->counts[DNS_SECTION_QUESTION]; count++) {
    dns_name_t *name = nullptr;
    kel_result_t result = getname(p, &name);
    if (result != KEL_R_SUCCESS) return result;
    if (kel_buffer_remaininglength(&p.src) < 4) {
      freename(msg, name);
      return KEL_R_UNEXPECTEDEND;
    }
    dns_rdatatype_t type = kel_buffer_getuint16(&p.src);
    dns_rdataclass_t rdclass = kel_buffer_getuint16(&p.src);

    if (!p.class_set) {
      msg->rdclass = rdclass;
      p.class_set = true;
    } else if (msg->rdclass != rdclass) {
      freename(msg, name);
      return DNS_R_FORMERR;
    }
    // Pseudo-records are never asked for (TKEY is: RFC 2930 queries).
    if (type == dns_rdatatype_opt || type == dns_rdatatype_tsig) {
      freename(msg, name);
      return DNS_R_FORMERR;
    }

    dns_name_t *found = idx.find(&msg->sections[DNS_SECTION_QUESTION], name);
    if (found != nullptr) {
      freename(msg, name);
      name = found;
      if (find_rdataset(name, rdclass, type, 0) != nullptr) return DNS_R_FORMERR;
    } else {
      append_name(&msg->sections[DNS_SECTION_QUESTION], name);
      idx.add(name);
    }
    dns_rdataset_t *rds = newrdataset(msg);
    dns_rdataset_makequestion(rds, rdclass, type);
    append_rdataset(name, rds);
  }
  return KEL_R_SUCCESS;
}

// UPDATE records that carry no rdata: prerequisites of class ANY/NONE and
// deletions of class ANY.
bool update_without_rdata(dns_section_t section, dns_rdataclass_t rdclass) {
  if (section == DNS_SECTION_PREREQUISITE)
    return rdclass == dns_rdataclass_any || rdclass == dns_rdataclass_none;
  if (section == DNS_SECTION_UPDATE) return rdclass == dns_rdataclass_any;
  return false;
}

kel_result_t getrdata(Parser &p, dns_rdataclass_t rdclass, dns_rdatatype_t type,
                      unsigned int rdlen, dns_rdata_t *rdata) {
  dns_message_t *msg = p.msg;
  unsigned int saved_active = p.src.active;
  kel_buffer_setactive(&p.src, rdlen);
  // Uncompressed rdata grows by at most two names' worth over the wire.
  unsigned int need = rdlen + 2 * DNS_NAME_MAXWIRE;
  kel_result_t result;
  for (int attempt = 0;; attempt++) {
    kel_buffer_t *b = scratch(msg->arena, attempt == 0 ? need : 65535 + 2 * DNS_NAME_MAXWIRE);
    result = dns_rdata_fromwire(rdata, rdclass, type, &p.src, &p.dctx, 0, b);
    if (result != KEL_R_NOSPACE || attempt == 1) break;
  }
  p.src.active = saved_active;
  // The RDLENGTH bytes are all there, so running out inside them is bad
  // rdata, not a message cut short (which IGNORETRUNCATION would forgive).
  if (result == KEL_R_NOSPACE || result == KEL_R_UNEXPECTEDEND) result = DNS_R_FORMERR;
  return result;
}

// An OPT record and its rdataset, as the message's EDNS.
void keep_opt(Parser &p, dns_rdataclass_t rdclass, dns_ttl_t ttl, dns_rdata_t *rdata) {
  dns_message_t *msg = p.msg;
  rdata->rdclass = rdclass;
  dns_rdatalist_t *l = newrdatalist(msg);
  l->type = dns_rdatatype_opt;
  l->rdclass = rdclass;
  l->covers = 0;
  l->ttl = ttl;
  dns_rdatalist_append(l, rdata);
  dns_rdataset_t *rds = newrdataset(msg);
  dns_rdatalist_tordataset(l, rds);
  msg->opt = rds;
  // The extended rcode's upper 8 bits.
  msg->rcode = dns_rcode_t(msg->rcode | (((ttl >> 24) & 0xffU) << 4));
}

// The usual additional section of a query: one OPT record owned by the
// root written as one octet.  Read without a name for its owner; false
// for anything else, which getsection takes (errors included).
bool only_opt(Parser &p, kel_result_t *result) {
  dns_message_t *msg = p.msg;
  if (msg->counts[DNS_SECTION_ADDITIONAL] != 1 || msg->opcode == dns_opcode_update) return false;
  const unsigned char *d = static_cast<const unsigned char *>(p.src.base) + p.src.current;
  unsigned int left = kel_buffer_remaininglength(&p.src);
  if (left < 11 || d[0] != 0 || (d[1] << 8 | d[2]) != dns_rdatatype_opt) return false;
  unsigned int rdlen = unsigned(d[9] << 8 | d[10]);
  if (left - 11 < rdlen) return false;
  auto rdclass = dns_rdataclass_t(d[3] << 8 | d[4]);
  auto ttl = dns_ttl_t(std::uint32_t(d[5]) << 24 | std::uint32_t(d[6]) << 16 |
                       std::uint32_t(d[7]) << 8 | d[8]);
  kel_buffer_forward(&p.src, 11);
  dns_rdata_t *rdata = newrdata(msg);
  *result = getrdata(p, rdclass, dns_rdatatype_opt, rdlen, rdata);
  if (*result != KEL_R_SUCCESS) {
    pool_put(&msg->arena->rdatas, rdata);
    return true;
  }
  keep_opt(p, rdclass, ttl, rdata);
  return true;
}

kel_result_t getsection(Parser &p, dns_section_t section) {
  dns_message_t *msg = p.msg;
  bool isupdate = msg->opcode == dns_opcode_update;
  bool one_per_record = isupdate && (section == DNS_SECTION_PREREQUISITE ||
                                     section == DNS_SECTION_UPDATE);
  NameIndex idx{msg->arena};
  idx.start(p.preserve || one_per_record ? 0 : msg->counts[section]);
  dns_namelist_t *list = &msg->sections[section];

  for (unsigned int count = 0; count < msg->counts[section]; count++) {
    unsigned int recstart = p.src.current;
    dns_name_t *name = nullptr;
    kel_result_t result = getname(p, &name);
    if (result != KEL_R_SUCCESS) return result;
    if (kel_buffer_remaininglength(&p.src) < 10) {
      freename(msg, name);
      return KEL_R_UNEXPECTEDEND;
    }
    dns_rdatatype_t type = kel_buffer_getuint16(&p.src);
    dns_rdataclass_t rdclass = kel_buffer_getuint16(&p.src);
    dns_ttl_t ttl = kel_buffer_getuint32(&p.src);
    unsigned int rdlen = kel_buffer_getuint16(&p.src);
    if (kel_buffer_remaininglength(&p.src) < rdlen) {
      freename(msg, name);
      return KEL_R_UNEXPECTEDEND;
    }
    unsigned int rdstart = p.src.current;
    // A record dropped under best effort must not leave its class behind
    // as the message's: the rendered message would not carry it.
    bool class_from_here = false;
    auto skip = [&]() {
      p.src.current = rdstart + rdlen;
      freename(msg, name);
      p.seen_problem = true;
      if (class_from_here) p.class_set = false;
    };

    // A SIG with covered type 0 is a SIG(0); the covered type is the
    // first field of the rdata.
    bool issig0 = false;
    if (type == dns_rdatatype_sig && rdlen >= 2) {
      const unsigned char *d = static_cast<unsigned char *>(p.src.base) + rdstart;
      issig0 = d[0] == 0 && d[1] == 0;
    }
    bool last = count + 1 == msg->counts[section];

    // Placement of the pseudo-records.
    if (type == dns_rdatatype_opt) {
      if (section != DNS_SECTION_ADDITIONAL || msg->opt != nullptr ||
          !dns_name_equal(name, dns_rootname)) {
        freename(msg, name);
        return DNS_R_FORMERR;
      }
    } else if (type == dns_rdatatype_tsig) {
      if (section != DNS_SECTION_ADDITIONAL || !last || rdclass != dns_rdataclass_any ||
          msg->tsig != nullptr || msg->sig0 != nullptr) {
        freename(msg, name);
        return DNS_R_FORMERR;
      }
      msg->sigstart = int(recstart);
    } else if (issig0) {
      if (section != DNS_SECTION_ADDITIONAL || !last || !dns_name_equal(name, dns_rootname) ||
          msg->sig0 != nullptr || msg->tsig != nullptr) {
        freename(msg, name);
        return DNS_R_FORMERR;
      }
      msg->sigstart = int(recstart);
    } else if (type == dns_rdatatype_tkey) {
      // any section, any class (RFC 2930)
    } else if (!p.class_set) {
      msg->rdclass = rdclass;
      p.class_set = true;
      class_from_here = true;
    } else if (rdclass != msg->rdclass &&
               !(isupdate && (rdclass == dns_rdataclass_none || rdclass == dns_rdataclass_any))) {
      if (!p.best_effort) {
        freename(msg, name);
        return DNS_R_FORMERR;
      }
      skip();
      continue;
    }

    // The rdata.
    dns_rdata_t *rdata = newrdata(msg);
    if (isupdate && update_without_rdata(section, rdclass)) {
      if (rdlen != 0) {
        pool_put(&msg->arena->rdatas, rdata);
        freename(msg, name);
        return DNS_R_FORMERR;
      }
      rdata->rdclass = rdclass;
      rdata->type = type;
      rdata->flags = DNS_RDATA_UPDATE;
    } else if (isupdate && rdlen == 0 && rdclass == dns_rdataclass_none) {
      pool_put(&msg->arena->rdatas, rdata);
      freename(msg, name);
      return DNS_R_FORMERR;
    } else {
      dns_rdataclass_t parseclass =
          (isupdate && rdclass == dns_rdataclass_none) ? msg->rdclass : rdclass;
      result = getrdata(p, parseclass, type, rdlen, rdata);
      if (result != KEL_R_SUCCESS) {
        pool_put(&msg->arena->rdatas, rdata);
        if (!p.best_effort || type == dns_rdatatype_opt || type == dns_rdatatype_tsig) {
          freename(msg, name);
          return result;
        }
        skip();
        continue;
      }
      rdata->rdclass = rdclass;
    }
    dns_rdatatype_t covers = 0;
    if (type == dns_rdatatype_rrsig || type == dns_rdatatype_sig)
      covers = rdlen >= 2 ? dns_rdata_covers(rdata) : 0;

    // Pseudo-records are kept aside.
    if (type == dns_rdatatype_opt) {
      freename(msg, name);
      keep_opt(p, rdclass, ttl, rdata);
      continue;
    }
    if (type == dns_rdatatype_tsig || issig0) {
      dns_rdatalist_t *l = newrdatalist(msg);
      l->type = type;
      l->rdclass = rdclass;
      l->covers = covers;
      l->ttl = ttl;
      dns_rdatalist_append(l, rdata);
      dns_rdataset_t *rds = newrdataset(msg);
      dns_rdatalist_tordataset(l, rds);
      if (type == dns_rdatatype_tsig) {
        msg->tsig = rds;
        msg->tsigname = name;
      } else {
        msg->sig0 = rds;
        msg->sig0name = name;
      }
      continue;
    }

    // Merge with an earlier rdataset of the same owner, type and class.
    dns_name_t *owner = nullptr;
    if (one_per_record) {
      // a name entry of its own
    } else if (p.preserve) {
      if (list->tail != nullptr && dns_name_equal(list->tail, name)) owner = list->tail;
    } else {
      owner = idx.find(list, name);
    }
    if (owner != nullptr) {
      freename(msg, name);
      name = owner;
    } else {
      append_name(list, name);
      idx.add(name);
    }
    dns_rdataset_t *rds = nullptr;
    if (one_per_record) {
      // a rdataset of its own
    } else if (p.preserve) {
      rds = name->list.tail;
      if (rds != nullptr &&
          !(rds->type == type && rds->covers == covers && rds->rdclass == rdclass))
        rds = nullptr;
    } else {
      rds = find_rdataset(name, rdclass, type, covers);
    }
    if (rds == nullptr) {
      dns_rdatalist_t *l = newrdatalist(msg);
      l->type = type;
      l->rdclass = rdclass;
      l->covers = covers;
      l->ttl = ttl;
      dns_rdatalist_append(l, rdata);
      rds = newrdataset(msg);
      dns_rdatalist_tordataset(l, rds);
      append_rdataset(name, rds);
    } else {
      dns_rdatalist_t *l = nullptr;
      RUNTIME_CHECK(dns_rdatalist_fromrdataset(rds, &l) == KEL_R_SUCCESS);
      dns_rdatalist_append(l, rdata);
      // One TTL per rrset: the smallest seen.
      if (ttl < l->ttl) l->ttl = rds->ttl = ttl;
    }
  }
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_message_parse(dns_message_t *msg, kel_buffer_t *source, unsigned int options) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && KEL_BUFFER_VALID(source));
  REQUIRE(msg->intent == DNS_MESSAGE_INTENTPARSE);
  REQUIRE(!msg->header_ok);

  kel_region_t r;
  kel_buffer_remainingregion(source, &r);
  if ((options & DNS_MESSAGEPARSE_CLONEBUFFER) != 0 && r.length > 0) {
    r.base = scratch_copy(msg->arena, r.base, r.length);
  }
  msg->saved = r;

  Parser p;
  p.msg = msg;
  kel_buffer_init(&p.src, r.base, r.length);
  kel_buffer_add(&p.src, r.length);
  kel_buffer_setactive(&p.src, r.length);
  dns_decompress_init(&p.dctx, -1, DNS_DECOMPRESS_ANY);
  p.options = options;
  p.best_effort = (options & DNS_MESSAGEPARSE_BESTEFFORT) != 0;
  p.preserve = (options & DNS_MESSAGEPARSE_PRESERVEORDER) != 0;
  bool ignore_tc = (options & DNS_MESSAGEPARSE_IGNORETRUNCATION) != 0;

  if (r.length < DNS_MESSAGE_HEADERLEN) return KEL_R_UNEXPECTEDEND;
  const unsigned char *h = r.base;
  auto word_at = [h](unsigned int i) { return unsigned(h[i] << 8 | h[i + 1]); };
  msg->id = dns_messageid_t(word_at(0));
  unsigned int word = word_at(2);
  msg->flags = word & DNS_MESSAGE_FLAG_MASK;
  msg->opcode = dns_opcode_t((word & DNS_MESSAGE_OPCODE_MASK) >> DNS_MESSAGE_OPCODE_SHIFT);
  msg->rcode = dns_rcode_t(word & DNS_MESSAGE_RCODE_MASK);
  for (int s = 0; s < DNS_SECTION_MAX; s++) msg->counts[s] = word_at(4 + 2 * unsigned(s));
  p.src.current = DNS_MESSAGE_HEADERLEN;
  msg->header_ok = true;

  kel_result_t result = getquestions(p);
  if (result == KEL_R_SUCCESS) {
    msg->question_ok = true;
    // Sections without records (most of a query's) are skipped, and a
    // query's lone OPT is taken the short way.
    const unsigned int *n = msg->counts;
    bool rest = (n[DNS_SECTION_ANSWER] | n[DNS_SECTION_AUTHORITY]) != 0;
    if (!rest && !only_opt(p, &result)) rest = n[DNS_SECTION_ADDITIONAL] != 0;
    if (rest)
      for (int s = DNS_SECTION_ANSWER; s < DNS_SECTION_MAX && result == KEL_R_SUCCESS; s++)
        if (n[s] != 0) result = getsection(p, s);
  }
  kel_buffer_forward(source, p.src.current);
  if (result == KEL_R_UNEXPECTEDEND && ignore_tc) {
    msg->saved.length = p.src.current;
    return DNS_R_RECOVERABLE;
  }
  if (result != KEL_R_SUCCESS) return result;
  // Bytes after the last record are ignored, but the raw form is what
  // was parsed.
  msg->saved.length = p.src.current;
  return p.seen_problem ? kel_result_t(DNS_R_RECOVERABLE) : kel_result_t(KEL_R_SUCCESS);
}
