// Prerequisite and update records of the command language, in the wire
// forms of dynamic update: each record becomes a name of its own in its
// section, holding one rdataset of one rdata, in the order typed.
#include <cctype>
#include <cstdio>
#include <cstring>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/parse.h>
#include <kel/region.h>

#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>

#include "amend.h"

namespace {

// Turns the words of one prerequisite or update command into a record placed in updatemsg. Both
// entry points cut the owner name off the line first, then the optional words, hand what is left
// to parse_rdata, and finish in add_record, which ties rdata, list, set and name together in a
// section. The line is consumed in place through one moving pointer, so the order of calls is the
// order of the words. Names and rdata are borrowed from the message; a syntax error returns them
// through give_back, while a failing library call checked by check_result ends the program.
constexpr dns_rdataclass_t CLASS_NONE = 254;
constexpr dns_rdataclass_t CLASS_ANY = 255;
constexpr dns_rdatatype_t TYPE_ANY = 255;
// One more than 65535, the longest rdata a 16-bit length field can describe, so every legal rdata
// fits.
constexpr unsigned int RDATA_MAX = 65536;

bool empty(const char *word) { return word == nullptr || *word == '\0'; }

// The region points into the word without copying it. The word must not be null, because strlen
// reads it; callers test empty() first. The result is returned, not checked, so that a word that
// is no class can still be tried as a type.
kel_result_t class_fromtext(char *word, dns_rdataclass_t *rdclass) {
  kel_textregion_t r{word, static_cast<unsigned int>(std::strlen(word))};
  return dns_rdataclass_fromtext(rdclass, &r);
}

kel_result_t type_fromtext(char *word, dns_rdatatype_t *rdtype) {
  kel_textregion_t r{word, static_cast<unsigned int>(std::strlen(word))};
  return dns_rdatatype_fromtext(rdtype, &r);
}

// The owner name: absolute from the root, in a buffer the update owns.
cmd_status parse_name(char **cmdlinep, dns_name_t **namep) {
  // The missing-word test comes before anything is taken from the message, so a syntax return
  // leaves the caller with nothing to give back.
  char *word = nsu_strsep(cmdlinep, WORD_DELIMS);
  if (empty(word)) {
    std::fprintf(stderr, "could not read owner name\n");
    return cmd_status::syntax;
  }
  dns_name_t *name = nullptr;
  check_result(dns_message_gettempname(updatemsg, &name), "dns_message_gettempname");
  kel_buffer_t *namebuf = nullptr;
  check_result(kel_buffer_allocate(mctx, &namebuf, DNS_NAME_MAXWIRE), "kel_buffer_allocate");
  kel_buffer_t source;
  unsigned int len = static_cast<unsigned int>(std::strlen(word));
  kel_buffer_init(&source, word, len);
  kel_buffer_add(&source, len);
  kel_result_t result = dns_name_fromtext(name, &source, dns_rootname, 0, namebuf);
  // The message takes the buffer before the result is looked at. Unlike a missing name, text that
  // does not parse ends the program in the next line.
  dns_message_takebuffer(updatemsg, &namebuf);
  check_result(result, "dns_name_fromtext");
  *namep = name;
  return cmd_status::more;
}

// The rest of the line as rdata of the class and type; nothing left makes
// the empty rdata of update deletions and value-independent prerequisites.
cmd_status parse_rdata(char **cmdlinep, dns_rdataclass_t rdclass, dns_rdatatype_t rdtype,
                       dns_rdata_t *rdata) {
  char *cmdline = *cmdlinep;
  // Blanks are skipped so that a line holding only spaces counts as having no rdata. The cast
  // matters: isspace is undefined for negative char values.
  while (cmdline != nullptr && *cmdline != '\0' && std::isspace(static_cast<unsigned char>(*cmdline)))
    cmdline++;
  rdata->rdclass = rdclass;
  rdata->type = rdtype;
  if (empty(cmdline)) {
    // update_addordelete reads this flag to tell "no data" from data; make_prereq looks at
    // rdata->data instead.
    rdata->flags = DNS_RDATA_UPDATE;
    return cmd_status::more;
  }
  std::size_t len = std::strlen(cmdline);
  kel_lex_t *lex = nullptr;
  // No token can be longer than the whole remaining text, so len is a sufficient token limit.
  check_result(kel_lex_create(mctx, len, &lex), "kel_lex_create");
  kel_buffer_t source;
  kel_buffer_init(&source, cmdline, static_cast<unsigned int>(len));
  kel_buffer_add(&source, static_cast<unsigned int>(len));
  check_result(kel_lex_openbuffer(lex, &source), "kel_lex_openbuffer");
  // One scratch area for the whole run (one task, one record at a time):
  // a 64 KB buffer made and zeroed per record was a good share of the
  // client's time per update.
  static unsigned char space[RDATA_MAX];
  kel_buffer_t target;
  kel_buffer_init(&target, space, RDATA_MAX);
  dns_rdata_t parsed = DNS_RDATA_INIT;
  kel_result_t result =
      dns_rdata_fromtext(&parsed, rdclass, rdtype, lex, dns_rootname, 0, &target, nullptr);
  // Destroyed before the result is examined, so the error return needs no clean-up of its own.
  kel_lex_destroy(&lex);
  if (result != KEL_R_SUCCESS) {
    std::fprintf(stderr, "invalid rdata format: %s\n", kel_result_totext(result));
    return cmd_status::syntax;
  }
  // The parsed rdata lies in the shared scratch area, which the next record overwrites. Its bytes
  // are therefore copied into a buffer of exactly the used length, which the message then owns,
  // and rdata is built over that copy.
  kel_buffer_t *own = nullptr;
  unsigned int used = kel_buffer_usedlength(&target);
  check_result(kel_buffer_allocate(mctx, &own, used), "kel_buffer_allocate");
  kel_buffer_putmem(own, space, used);
  kel_region_t r;
  kel_buffer_usedregion(own, &r);
  dns_rdata_fromregion(rdata, rdclass, rdtype, &r);
  dns_message_takebuffer(updatemsg, &own);
  *cmdlinep = nullptr;
  return cmd_status::more;
}

// rdclass is the class given to the list and may differ from rdata->rdclass: deleting one A record
// in class IN passes 254 here while the rdata keeps class 1. After this call name and rdata belong
// to the section and must not go to give_back.
void add_record(dns_name_t *name, dns_rdata_t *rdata, dns_rdataclass_t rdclass,
                dns_rdatatype_t rdtype, dns_ttl_t ttl, dns_section_t section) {
  dns_rdatalist_t *list = nullptr;
  check_result(dns_message_gettemprdatalist(updatemsg, &list), "dns_message_gettemprdatalist");
  dns_rdataset_t *rds = nullptr;
  check_result(dns_message_gettemprdataset(updatemsg, &rds), "dns_message_gettemprdataset");
  list->rdclass = rdclass;
  list->type = rdtype;
  list->covers = 0;
  list->ttl = ttl;
  dns_rdatalist_append(list, rdata);
  check_result(dns_rdatalist_tordataset(list, rds), "dns_rdatalist_tordataset");
  append_rdataset(name, rds);
  dns_message_addname(updatemsg, name, section);
}

// What a failed command took from the update goes back.
cmd_status give_back(dns_name_t **name, dns_rdata_t **rdata) {
  // rdata is still null when make_prereq fails on its class or type word, so only the name goes
  // back then.
  if (*rdata != nullptr) dns_message_puttemprdata(updatemsg, rdata);
  dns_message_puttempname(updatemsg, name);
  return cmd_status::syntax;
}

}  // namespace

// Appends at the tail, which keeps the sets in order. Both links of rds are overwritten, so it
// must not be on another list. On an empty list head and tail both become rds.
void append_rdataset(dns_name_t *name, dns_rdataset_t *rds) {
  rds->link.prev = name->list.tail;
  rds->link.next = nullptr;
  if (name->list.tail != nullptr)
    name->list.tail->link.next = rds;
  else
    name->list.head = rds;
  name->list.tail = rds;
}

// The two flags select four forms: (true, false) the name is in use, (false, false) it is not,
// (true, true) the type exists at the name, (false, true) it does not.
cmd_status make_prereq(char *cmdline, bool ispositive, bool isrrset) {
  ddebug("make_prereq()");
  dns_name_t *name = nullptr;
  dns_rdata_t *rdata = nullptr;
  if (parse_name(&cmdline, &name) != cmd_status::more) return cmd_status::syntax;

  dns_rdataclass_t rdclass = 0;
  dns_rdatatype_t rdtype = TYPE_ANY;
  if (isrrset) {
    char *word = nsu_strsep(&cmdline, WORD_DELIMS);
    if (empty(word)) {
      std::fprintf(stderr, "could not read class or type\n");
      return give_back(&name, &rdata);
    }
    // The class is optional. The word is tried as a class first; if it is none, the same word is
    // read as the type and the zone's class is used.
    if (class_fromtext(word, &rdclass) == KEL_R_SUCCESS) {
      if (!setzoneclass(rdclass)) {
        std::fprintf(stderr, "class mismatch: %s\n", word);
        return give_back(&name, &rdata);
      }
      word = nsu_strsep(&cmdline, WORD_DELIMS);
      if (empty(word)) {
        std::fprintf(stderr, "could not read type\n");
        return give_back(&name, &rdata);
      }
    } else {
      rdclass = getzoneclass();
    }
    if (type_fromtext(word, &rdtype) != KEL_R_SUCCESS) {
      std::fprintf(stderr, "invalid type: %s\n", word);
      return give_back(&name, &rdata);
    }
  }

  // Taken only after the words have been accepted, which is why the earlier failures pass a null
  // rdata.
  check_result(dns_message_gettemprdata(updatemsg, &rdata), "dns_message_gettemprdata");
  if (ispositive && isrrset) {
    if (parse_rdata(&cmdline, rdclass, rdtype, rdata) != cmd_status::more)
      return give_back(&name, &rdata);
  } else {
    // An nxrrset ignores whatever follows its type.
    rdata->rdclass = rdclass;
    rdata->type = rdtype;
    rdata->flags = DNS_RDATA_UPDATE;
  }

  dns_rdataclass_t prclass = CLASS_NONE;
  if (ispositive) prclass = isrrset && rdata->data != nullptr ? rdclass : CLASS_ANY;
  add_record(name, rdata, prclass, rdtype, 0, DNS_SECTION_PREREQUISITE);
  return cmd_status::more;
}

// Reads name, ttl, class, type and data. A delete may stop after the name, ttl or class, and then
// removes everything at the name; an add needs a ttl or a default, a type and data.
cmd_status update_addordelete(char *cmdline, bool isdelete) {
  ddebug("update_addordelete()");
  dns_name_t *name = nullptr;
  dns_rdata_t *rdata = nullptr;
  if (parse_name(&cmdline, &name) != cmd_status::more) return cmd_status::syntax;
  check_result(dns_message_gettemprdata(updatemsg, &rdata), "dns_message_gettemprdata");

  // A delete of everything at the name: class ANY, type ANY, no data.
  auto delete_name = [&]() {
    rdata->flags = DNS_RDATA_UPDATE;
    rdata->rdclass = CLASS_ANY;
    rdata->type = TYPE_ANY;
    add_record(name, rdata, CLASS_ANY, TYPE_ANY, 0, DNS_SECTION_UPDATE);
    return cmd_status::more;
  };

  dns_ttl_t ttl = 0;
  char *word = nsu_strsep(&cmdline, WORD_DELIMS);
  if (empty(word)) {
    if (isdelete) return delete_name();
    std::fprintf(stderr, "could not read owner ttl\n");
    return give_back(&name, &rdata);
  }
  std::uint32_t number = 0;
  kel_result_t result = kel_parse_uint32(&number, word, 10);
  if (result == KEL_R_SUCCESS) {
    // The range matters only for an add; a delete accepts a number here and drops it, since its
    // ttl on the wire is 0.
    if (!isdelete && number > TTL_MAX) {
      std::fprintf(stderr, "ttl '%s' is out of range (0 to %u)\n", word, TTL_MAX);
      return give_back(&name, &rdata);
    }
    ttl = isdelete ? 0 : number;
    word = nsu_strsep(&cmdline, WORD_DELIMS);
  } else if (!isdelete) {
    if (!default_ttl_set) {
      std::fprintf(stderr, "ttl '%s': %s\n", word, kel_result_totext(result));
      return give_back(&name, &rdata);
    }
    // The word was not a ttl, so it is kept and read below as class or type.
    ttl = default_ttl;
  }

  if (empty(word)) {
    if (isdelete) return delete_name();
    std::fprintf(stderr, "could not read class or type\n");
    return give_back(&name, &rdata);
  }
  dns_rdataclass_t rdclass = 0;
  dns_rdatatype_t rdtype = 0;
  // ANY names both a class and a type. It is taken as a type here, so "delete a.example. ANY"
  // reaches the other branch.
  if (class_fromtext(word, &rdclass) == KEL_R_SUCCESS && rdclass != CLASS_ANY) {
    if (!setzoneclass(rdclass)) {
      std::fprintf(stderr, "class mismatch: %s\n", word);
      return give_back(&name, &rdata);
    }
    word = nsu_strsep(&cmdline, WORD_DELIMS);
    if (empty(word)) {
      if (isdelete) return delete_name();
      std::fprintf(stderr, "could not read type\n");
      return give_back(&name, &rdata);
    }
    result = type_fromtext(word, &rdtype);
    if (result != KEL_R_SUCCESS) {
      std::fprintf(stderr, "'%s' is not a valid type: %s\n", word, kel_result_totext(result));
      return give_back(&name, &rdata);
    }
  } else {
    rdclass = getzoneclass();
    result = type_fromtext(word, &rdtype);
    if (result != KEL_R_SUCCESS) {
      std::fprintf(stderr, "'%s' is not a valid class or type: %s\n", word,
                   kel_result_totext(result));
      return give_back(&name, &rdata);
    }
  }

  if (parse_rdata(&cmdline, rdclass, rdtype, rdata) != cmd_status::more)
    return give_back(&name, &rdata);
  bool nodata = (rdata->flags & DNS_RDATA_UPDATE) != 0;
  if (isdelete) {
    // Without data the whole set of the type goes (255); with data only the matching record goes
    // (254). Only the local class changes; the rdata keeps the class it was parsed with.
    rdclass = nodata ? CLASS_ANY : CLASS_NONE;
  } else if (nodata) {
    std::fprintf(stderr, "could not read rdata\n");
    return give_back(&name, &rdata);
  }
  add_record(name, rdata, rdclass, rdtype, ttl, DNS_SECTION_UPDATE);
  return cmd_status::more;
}
