// Messages: life cycle, sections, temporaries, replies and EDNS.
#include <cstring>

#include <kel/assertions.h>
#include <kel/mem.h>

#include <dns/message.h>
#include <dns/rdatalist.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dst/dst.h>

#include "msgimpl.h"

using namespace dns_msg;

namespace {

// Pointers are dropped without freeing what they refer to, so a reset must run arena_reset first.
// Keys, the TSIG context and the intent are left alone; release_keys and the callers deal with
// those.
void clear_header(dns_message_t *msg) {
  msg->id = 0;
  msg->flags = 0;
  msg->rcode = 0;
  msg->opcode = 0;
  msg->rdclass = 0;
  for (int i = 0; i < DNS_SECTION_MAX; i++) {
    msg->counts[i] = 0;
    msg->sections[i].head = msg->sections[i].tail = nullptr;
    msg->cursors[i] = nullptr;
  }
  msg->opt = msg->sig0 = msg->tsig = nullptr;
  msg->sig0name = msg->tsigname = nullptr;
  msg->header_ok = msg->question_ok = false;
  msg->tcp_continuation = false;
  msg->verified_sig = msg->verify_attempted = false;
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  msg->reserved = msg->opt_reserved = msg->sig_reserved = 0;
  msg->state = -1;
  msg->order = nullptr;
  msg->order_arg = nullptr;
  msg->tsigstatus = msg->querytsigstatus = msg->sig0status = 0;
  msg->querytsig = nullptr;
  msg->sigstart = -1;
  msg->timeadjust = 0;
  msg->saved = kel_region_t{nullptr, 0};
}

// These objects live outside the arena, so arena_reset would not release them. Each may be absent.
void release_keys(dns_message_t *msg) {
  if (msg->tsigkey != nullptr) dns_tsigkey_detach(&msg->tsigkey);
  msg->tsigkey_fromverify = false;
  if (msg->tsigctx != nullptr) dns_tsigctx_destroy(&msg->tsigctx);
  if (msg->sig0key != nullptr) dst_key_free(&msg->sig0key);
}

// Both links are overwritten, so the name must not be in a list already.
void link_append(dns_namelist_t *list, dns_name_t *name) {
  name->link.prev = list->tail;
  name->link.next = nullptr;
  if (list->tail != nullptr)
    list->tail->link.next = name;
  else
    list->head = name;
  list->tail = name;
}

void link_unlink(dns_namelist_t *list, dns_name_t *name) {
  if (name->link.prev != nullptr)
    name->link.prev->link.next = name->link.next;
  else
    list->head = name->link.next;
  if (name->link.next != nullptr)
    name->link.next->link.prev = name->link.prev;
  else
    list->tail = name->link.prev;
  // Cleared links are what addname and puttempname test before they accept a name, so a removed
  // name can be added elsewhere or put back.
  name->link.prev = name->link.next = nullptr;
}

bool name_linked(const dns_namelist_t *list, const dns_name_t *name) {
  // A name that is alone in its list has no neighbours, and only the comparison with the head
  // finds it.
  return name->link.prev != nullptr || name->link.next != nullptr || list->head == name;
}

bool valid_section(dns_section_t s) { return s >= 0 && s < DNS_SECTION_MAX; }

}  // namespace

namespace dns_msg {

// Clears the caller's pointer and returns the slot. It does not unlink: an rdataset still on a
// name's list would leave that list pointing at a free slot.
void freerdataset(dns_message_t *msg, dns_rdataset_t **rdsp) {
  dns_rdataset_t *rds = *rdsp;
  *rdsp = nullptr;
  if (dns_rdataset_isassociated(rds)) dns_rdataset_disassociate(rds);
  pool_put(&msg->arena->rdatasets, rds);
}

// Releases the name with all rdatasets on its list. The name must already be out of its section,
// and since the pointer is passed by value, callers clear their own copy.
void freename(dns_message_t *msg, dns_name_t *name) {
  dns_rdataset_t *rds = name->list.head;
  while (rds != nullptr) {
    // Saved first, because the next line clears the link.
    dns_rdataset_t *next = rds->link.next;
    rds->link.prev = rds->link.next = nullptr;
    freerdataset(msg, &rds);
    rds = next;
  }
  name->list.head = name->list.tail = nullptr;
  if ((name->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(name, msg->mctx);
  // A stale pointer to this slot now fails DNS_NAME_VALID, until the slot is taken and set up
  // again.
  name->magic = 0;
  pool_put(&msg->arena->names, name);
}

void freesection(dns_message_t *msg, dns_section_t section) {
  dns_name_t *name = msg->sections[section].head;
  while (name != nullptr) {
    dns_name_t *next = name->link.next;
    name->link.prev = name->link.next = nullptr;
    freename(msg, name);
    name = next;
  }
  msg->sections[section].head = msg->sections[section].tail = nullptr;
  // The cursor could point at a name just freed. The section's count is not touched;
  // dns_message_reply zeroes the counts itself.
  msg->cursors[section] = nullptr;
}

dns_rdataset_t *findtype(dns_name_t *name, dns_rdatatype_t type, dns_rdatatype_t covers) {
  for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
    // Signature sets at one name share the type RRSIG and differ only in the type they cover, so
    // both values must match.
    if (rds->type == type && rds->covers == covers) return rds;
  }
  return nullptr;
}

// Drops the TSIG and SIG(0) records with their owner names. Each part is tested alone, as a record
// may be present without its name.
void clearsigs(dns_message_t *msg) {
  if (msg->tsig != nullptr) freerdataset(msg, &msg->tsig);
  if (msg->tsigname != nullptr) {
    freename(msg, msg->tsigname);
    msg->tsigname = nullptr;
  }
  if (msg->sig0 != nullptr) freerdataset(msg, &msg->sig0);
  if (msg->sig0name != nullptr) {
    freename(msg, msg->sig0name);
    msg->sig0name = nullptr;
  }
}

void clearquerytsig(dns_message_t *msg) {
  if (msg->querytsig != nullptr) freerdataset(msg, &msg->querytsig);
}

// Wraps raw TSIG data in the chain rdata, list, rdataset. Every link comes from the arena and the
// bytes are copied to scratch, so the caller's data may go away after the call.
void setquerytsig(dns_message_t *msg, const unsigned char *data, unsigned int len) {
  // Returns only the old rdataset's slot. Its rdata, list and bytes stay in the arena until the
  // next reset.
  clearquerytsig(msg);
  dns_rdata_t *rdata = newrdata(msg);
  kel_region_t r = {scratch_copy(msg->arena, data, len), len};
  // Class ANY is the class TSIG records carry on the wire.
  dns_rdata_fromregion(rdata, dns_rdataclass_any, dns_rdatatype_tsig, &r);
  dns_rdatalist_t *list = newrdatalist(msg);
  list->rdclass = dns_rdataclass_any;
  list->type = dns_rdatatype_tsig;
  dns_rdatalist_append(list, rdata);
  dns_rdataset_t *rds = newrdataset(msg);
  dns_rdatalist_tordataset(list, rds);
  msg->querytsig = rds;
}

}  // namespace dns_msg

// --- life cycle -----------------------------------------------------------------------

kel_result_t dns_message_create(kel_mem_t *mctx, unsigned int intent, dns_message_t **msgp) {
  REQUIRE(mctx != nullptr && msgp != nullptr && *msgp == nullptr);
  REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
  auto *msg = static_cast<dns_message_t *>(kel_mem_get(mctx, sizeof(dns_message_t)));
  // The zeroing gives fields that clear_header does not set a known value.
  std::memset(static_cast<void *>(msg), 0, sizeof(*msg));
  msg->mctx = nullptr;
  // The message holds its own reference, so the memory context stays alive until
  // dns_message_destroy, even if the caller detaches first.
  kel_mem_attach(mctx, &msg->mctx);
  msg->arena = static_cast<dns_msgarena *>(kel_mem_get(mctx, sizeof(dns_msgarena)));
  arena_init(msg->arena, msg->mctx);
  clear_header(msg);
  msg->tsigkey = nullptr;
  msg->tsigctx = nullptr;
  msg->sig0key = nullptr;
  msg->intent = intent;
  // Set last, once all fields are in place, since the other entry points accept a message by this
  // value.
  msg->magic = DNS_MESSAGE_MAGIC;
  *msgp = msg;
  return KEL_R_SUCCESS;
}

// Names, rdatasets and temporaries taken from the message are all invalid afterwards. Slabs and a
// bounded amount of scratch memory are kept, so a reused message allocates less.
void dns_message_reset(dns_message_t *msg, unsigned int intent) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(intent == DNS_MESSAGE_INTENTPARSE || intent == DNS_MESSAGE_INTENTRENDER);
  release_keys(msg);
  // The arena takes back every object, in a section or not.
  arena_reset(msg->arena);
  clear_header(msg);
  msg->intent = intent;
}

void dns_message_destroy(dns_message_t **msgp) {
  REQUIRE(msgp != nullptr && DNS_MESSAGE_VALID(*msgp));
  dns_message_t *msg = *msgp;
  *msgp = nullptr;
  release_keys(msg);
  arena_destroy(msg->arena);
  // The arena structure came from its own allocation and can go only after arena_destroy has
  // emptied it.
  kel_mem_put(msg->mctx, msg->arena, sizeof(dns_msgarena));
  msg->magic = 0;
  // The context reference is stored in the very memory being freed, so the release and the detach
  // have to be one call.
  kel_mem_putanddetach(&msg->mctx, msg, sizeof(dns_message_t));
}

kel_result_t dns_message_peekheader(kel_buffer_t *source, dns_messageid_t *idp,
                                    unsigned int *flagsp) {
  REQUIRE(KEL_BUFFER_VALID(source));
  kel_region_t r;
  // Looks at the unread bytes without consuming them, so the same buffer can still be parsed from
  // the header on.
  kel_buffer_remainingregion(source, &r);
  if (r.length < DNS_MESSAGE_HEADERLEN) return KEL_R_UNEXPECTEDEND;
  // Both values are big-endian: bytes 12 34 give 0x1234.
  if (idp != nullptr) *idp = dns_messageid_t((r.base[0] << 8) | r.base[1]);
  // The whole 16-bit word is returned, so opcode and rcode are still in it along with the flag
  // bits.
  if (flagsp != nullptr) *flagsp = unsigned((r.base[2] << 8) | r.base[3]);
  return KEL_R_SUCCESS;
}

kel_region_t *dns_message_getrawmessage(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // The result points into the message and reads as absent after a reset, when clear_header
  // empties it.
  return msg->saved.base == nullptr ? nullptr : &msg->saved;
}

// --- sections ---------------------------------------------------------------------------

kel_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && valid_section(section));
  // Each section has a cursor of its own, so walks over different sections do not disturb each
  // other. Two walks over the same section share one.
  msg->cursors[section] = msg->sections[section].head;
  return msg->cursors[section] == nullptr ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && valid_section(section));
  // Once a walk has returned KEL_R_NOMORE the cursor is null, and another step without
  // dns_message_firstname fails here.
  REQUIRE(msg->cursors[section] != nullptr);
  msg->cursors[section] = msg->cursors[section]->link.next;
  return msg->cursors[section] == nullptr ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && valid_section(section));
  REQUIRE(name != nullptr && *name == nullptr);
  // Call only after firstname or nextname has returned success.
  REQUIRE(msg->cursors[section] != nullptr);
  *name = msg->cursors[section];
}

// Sections are searched in ascending order and the first owner that matches decides the result.
// DNS_R_NXDOMAIN means no such owner, DNS_R_NXRRSET an owner without the wanted type.
kel_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                  const dns_name_t *target, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_name_t **name,
                                  dns_rdataset_t **rdataset) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && target != nullptr);
  REQUIRE(section == DNS_SECTION_ANY || valid_section(section));
  REQUIRE((name == nullptr || *name == nullptr) && (rdataset == nullptr || *rdataset == nullptr));
  int first = section == DNS_SECTION_ANY ? 0 : section;
  int last = section == DNS_SECTION_ANY ? DNS_SECTION_MAX - 1 : section;
  // Called many times per answer over short sections: most names differ
  // in length or label count, and are passed over without a call.
  for (int s = first; s <= last; s++) {
    for (dns_name_t *n = msg->sections[s].head; n != nullptr; n = n->link.next) {
      if (n->length != target->length || n->labels != target->labels ||
          !dns_name_equal(n, target))
        continue;
      // Set before the type is looked up, so the caller has the owner even when the result is
      // DNS_R_NXRRSET.
      if (name != nullptr) *name = n;
      // With type ANY only the owner is looked for, and *rdataset stays null.
      if (type == dns_rdatatype_any) return KEL_R_SUCCESS;
      dns_rdataset_t *rds = findtype(n, type, covers);
      if (rds == nullptr) return DNS_R_NXRRSET;
      if (rdataset != nullptr) *rdataset = rds;
      return KEL_R_SUCCESS;
    }
  }
  return DNS_R_NXDOMAIN;
}

kel_result_t dns_message_findtype(dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_rdataset_t **rdataset) {
  REQUIRE(name != nullptr);
  REQUIRE(rdataset == nullptr || *rdataset == nullptr);
  // Searches one name's own list, which is why a miss is KEL_R_NOTFOUND and not one of the DNS
  // results of findname.
  dns_rdataset_t *rds = findtype(name, type, covers);
  if (rds == nullptr) return KEL_R_NOTFOUND;
  if (rdataset != nullptr) *rdataset = rds;
  return KEL_R_SUCCESS;
}

// Appends without looking for an equal owner. From here the section refers to the name itself, and
// freesection or a reset releases it.
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && DNS_NAME_VALID(name) && valid_section(section));
  REQUIRE(name->link.prev == nullptr && name->link.next == nullptr);
  link_append(&msg->sections[section], name);
}

void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && DNS_NAME_VALID(name) && valid_section(section));
  REQUIRE(name_linked(&msg->sections[section], name));
  // Done before unlinking, which clears the link. A walk that removes its current name then
  // already stands on the following one, or at null if that was the last.
  if (msg->cursors[section] == name) msg->cursors[section] = name->link.next;
  link_unlink(&msg->sections[section], name);
}

void dns_message_movenames(dns_message_t *msg, dns_section_t from, dns_section_t to) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && valid_section(from) && valid_section(to));
  // Takes from the head and appends at the tail, so the names keep their order and come after
  // those already in the target. Header counts are not adjusted.
  while (msg->sections[from].head != nullptr) {
    dns_name_t *n = msg->sections[from].head;
    link_unlink(&msg->sections[from], n);
    link_append(&msg->sections[to], n);
  }
  msg->cursors[from] = nullptr;
}

// --- temporaries ---------------------------------------------------------------------------

kel_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item) {
  // The pointer must be null on entry, so that a live item is not overwritten and lost from view.
  // An item never put back is reclaimed at the next reset.
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newname(msg);
  return KEL_R_SUCCESS;
}

void dns_message_puttempname(dns_message_t *msg, dns_name_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  dns_name_t *name = *item;
  *item = nullptr;
  REQUIRE(name->link.prev == nullptr && name->link.next == nullptr);
  // Rdatasets still on the name would lose their owner. They must be taken off first, whereas
  // freename releases them along with the name.
  REQUIRE(name->list.head == nullptr);
  // The name's bytes may be gone already: only the dynamic data pointer
  // is released, nothing is read.
  if ((name->attributes & DNS_NAMEATTR_DYNAMIC) != 0) dns_name_free(name, msg->mctx);
  name->magic = 0;
  pool_put(&msg->arena->names, name);
}

kel_result_t dns_message_gettempoffsets(dns_message_t *msg, unsigned char **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newoffsets(msg);
  return KEL_R_SUCCESS;
}

void dns_message_puttempoffsets(dns_message_t *msg, unsigned char **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  // An item must go back to the pool it came from: pool_put finds the slot by address and edits
  // that pool's lists and count, with no check of kind.
  pool_put(&msg->arena->offsets, *item);
  *item = nullptr;
}

kel_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newrdata(msg);
  return KEL_R_SUCCESS;
}

void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  // Any list that still holds this rdata must be finished with, since the slot can be handed out
  // again at once.
  pool_put(&msg->arena->rdatas, *item);
  *item = nullptr;
}

kel_result_t dns_message_gettemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newrdatalist(msg);
  return KEL_R_SUCCESS;
}

void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  pool_put(&msg->arena->lists, *item);
  *item = nullptr;
}

kel_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item == nullptr);
  *item = newrdataset(msg);
  return KEL_R_SUCCESS;
}

void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && item != nullptr && *item != nullptr);
  // An rdataset with neighbours on a name's list may not be put back, as those neighbours would
  // keep pointing at its slot.
  REQUIRE((*item)->link.prev == nullptr && (*item)->link.next == nullptr);
  freerdataset(msg, item);
}

// The message takes ownership and the caller's pointer is cleared. The buffer lives until the next
// reset or destroy, so names and rdata may point into it that long.
void dns_message_takebuffer(dns_message_t *msg, kel_buffer_t **buffer) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && buffer != nullptr && KEL_BUFFER_VALID(*buffer));
  kel_buffer_t *b = *buffer;
  *buffer = nullptr;
  b->link_next = msg->arena->taken;
  msg->arena->taken = b;
}

// --- replies ----------------------------------------------------------------------------

kel_result_t dns_message_reply(dns_message_t *msg, bool want_question_section) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Without a parsed header there is no id or opcode to answer with. The question is required only
  // if the reply is to repeat it.
  if (!msg->header_ok) return DNS_R_FORMERR;
  if (want_question_section && !msg->question_ok) return DNS_R_FORMERR;

  // Starts after the question section, whose names are kept for the reply unless the caller does
  // not want them.
  for (int s = DNS_SECTION_ANSWER; s < DNS_SECTION_MAX; s++) freesection(msg, s);
  if (!want_question_section) freesection(msg, DNS_SECTION_QUESTION);
  // Cleared for the kept question as well, since these were the request's counts.
  for (int s = 0; s < DNS_SECTION_MAX; s++) msg->counts[s] = 0;

  msg->intent = DNS_MESSAGE_INTENTRENDER;
  // Only RD and CD carry over, then QR marks a response. Request flags 0x0130 become 0x0110 and
  // then 0x8110. The id and opcode are not touched.
  msg->flags &= (DNS_MESSAGEFLAG_RD | DNS_MESSAGEFLAG_CD);
  msg->flags |= DNS_MESSAGEFLAG_QR;
  msg->rcode = dns_rcode_noerror;

  if (msg->opt != nullptr) freerdataset(msg, &msg->opt);
  msg->opt_reserved = 0;
  // The request's TSIG becomes the one the reply is signed against.
  if (msg->tsig != nullptr) {
    // An earlier query TSIG is released first, or its slot would stay in use until the reset.
    clearquerytsig(msg);
    msg->querytsig = msg->tsig;
    // Ownership has moved to querytsig. Leaving the pointer would let clearsigs free the same
    // rdataset.
    msg->tsig = nullptr;
  }
  if (msg->tsigname != nullptr) {
    freename(msg, msg->tsigname);
    msg->tsigname = nullptr;
  }
  if (msg->sig0 != nullptr) freerdataset(msg, &msg->sig0);
  if (msg->sig0name != nullptr) {
    freename(msg, msg->sig0name);
    msg->sig0name = nullptr;
  }
  msg->sigstart = -1;
  // Worked out after querytsig is in place, so the estimate sees the state the reply will be
  // signed in.
  msg->sig_reserved = sigreserve(msg);
  // Reserved space starts over from the signature alone, because the request's OPT and its share
  // are gone.
  msg->reserved = msg->sig_reserved;
  msg->buffer = nullptr;
  msg->cctx = nullptr;
  msg->state = -1;
  return KEL_R_SUCCESS;
}

// --- EDNS ---------------------------------------------------------------------------------

dns_rdataset_t *dns_message_getopt(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // The rdataset still belongs to the message: a later setopt, reply or reset releases it.
  return msg->opt;
}

namespace {
unsigned int opt_size(dns_rdataset_t *opt) {
  // Root owner, type, class, TTL, RDLENGTH and the options.
  unsigned int len = 11;
  // An OPT without options takes 11 bytes: 1 + 2 + 2 + 4 + 2. One option of 8 data bytes adds 12,
  // for 23. The walk moves the rdataset's own cursor.
  for (kel_result_t r = dns_rdataset_first(opt); r == KEL_R_SUCCESS; r = dns_rdataset_next(opt)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    len += rdata.length;
  }
  return len;
}
}  // namespace

// Takes ownership of opt on success and on KEL_R_NOSPACE alike, so the caller must not use or free
// it afterwards. Passing null just removes the present OPT.
kel_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  REQUIRE(msg->intent == DNS_MESSAGE_INTENTRENDER);
  REQUIRE(opt == nullptr || (DNS_RDATASET_VALID(opt) && opt->type == dns_rdatatype_opt));
  if (msg->opt != nullptr) {
    freerdataset(msg, &msg->opt);
    // The old share is given back first, so replacing an OPT does not count its space twice.
    msg->reserved -= msg->opt_reserved;
    msg->opt_reserved = 0;
  }
  if (opt == nullptr) return KEL_R_SUCCESS;
  unsigned int size = opt_size(opt);
  if (msg->buffer != nullptr) {
    kel_region_t r;
    kel_buffer_availableregion(msg->buffer, &r);
    // The new OPT must fit beside what is already reserved. With 100 bytes free and 80 reserved, a
    // size of 20 passes and 23 fails. The former OPT is gone by then in either case.
    if (r.length < msg->reserved + size) {
      freerdataset(msg, &opt);
      return KEL_R_NOSPACE;
    }
  }
  msg->opt = opt;
  msg->opt_reserved = size;
  msg->reserved += size;
  return KEL_R_SUCCESS;
}

// Builds the rdataset from the arena but does not attach it. The caller passes it to
// dns_message_setopt or returns it with dns_message_puttemprdataset.
kel_result_t dns_message_buildopt(dns_message_t *msg, dns_rdataset_t **optp,
                                  unsigned int version, std::uint16_t udpsize,
                                  unsigned int flags, dns_ednsopt_t *ednsopts,
                                  std::size_t count) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && optp != nullptr && *optp == nullptr);
  REQUIRE(count == 0 || ednsopts != nullptr);
  std::size_t len = 0;
  // Each option has a 2-byte code and a 2-byte length before its value, so 8 bytes of data count
  // as 12.
  for (std::size_t i = 0; i < count; i++) len += 4u + ednsopts[i].length;
  // The total has to fit the 16-bit RDLENGTH. Tested before anything is taken from the arena.
  if (len > 65535) return KEL_R_NOSPACE;

  dns_rdata_t *rdata = newrdata(msg);
  unsigned char *data = nullptr;
  if (len > 0) {
    // One request for the full length keeps all options in a single run of bytes, which the region
    // below needs.
    kel_buffer_t *b = scratch(msg->arena, unsigned(len));
    data = kel_buffer_used(b);
    for (std::size_t i = 0; i < count; i++) {
      kel_buffer_putuint16(b, ednsopts[i].code);
      kel_buffer_putuint16(b, ednsopts[i].length);
      if (ednsopts[i].length != 0) kel_buffer_putmem(b, ednsopts[i].value, ednsopts[i].length);
    }
  }
  kel_region_t r = {data, unsigned(len)};
  dns_rdata_fromregion(rdata, udpsize, dns_rdatatype_opt, &r);

  dns_rdatalist_t *list = newrdatalist(msg);
  list->type = dns_rdatatype_opt;
  // OPT reuses the class field for the sender's UDP payload size.
  list->rdclass = udpsize;
  // OPT also reuses the TTL: version in bits 16 to 23, flags in the low 16. Version 0 with flags
  // 0x8000 gives 0x00008000. The top byte, the extended rcode, is left 0.
  list->ttl = ((version & 0xffU) << 16) | (flags & 0xffffU);
  dns_rdatalist_append(list, rdata);
  dns_rdataset_t *rds = newrdataset(msg);
  dns_rdatalist_tordataset(list, rds);
  *optp = rds;
  return KEL_R_SUCCESS;
}

void dns_message_settimeadjust(dns_message_t *msg, int timeadjust) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Kept across dns_message_reply, but set back to 0 by dns_message_reset.
  msg->timeadjust = timeadjust;
}

int dns_message_gettimeadjust(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  return msg->timeadjust;
}

void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg) {
  REQUIRE(DNS_MESSAGE_VALID(msg));
  // Both pointers are stored as given, so order_arg must stay valid while the order is in use. A
  // reset clears them, a reply does not.
  msg->order = order;
  msg->order_arg = order_arg;
}
