// The update exchange: finding the zone and its master by SOA queries when
// the user did not name them, sending the update and reporting its reply.
#include <cstdio>
#include <cstring>

#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/sockaddr.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/masterdump.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/request.h>
#include <dns/result.h>
#include <dns/tsig.h>
#include <dns/tsigrcode.h>

#include "amend.h"

namespace {

constexpr dns_rdatatype_t TYPE_SOA = 6;
constexpr dns_rdatatype_t TYPE_CNAME = 5;
constexpr dns_rdatatype_t TYPE_DNAME = 39;
constexpr dns_rdatatype_t TYPE_DS = 43;
// Also the value of zoneclass while no class is chosen: getzoneclass() then falls back to
// defaultclass, and setzoneclass() accepts whatever class comes next.
constexpr dns_rdataclass_t CLASS_NONE = 254;

// SOA queries: the limits of the discovery exchange, fixed whatever -t,
// -u and -r say about the update itself.
constexpr unsigned int SOA_TIMEOUT = 100;
constexpr unsigned int SOA_UDPTIMEOUT = 5;
constexpr unsigned int SOA_UDPRETRIES = 3;

// What travels with an SOA query: the query, to be sent again after a
// fail-over, a TSIG-error retry or a label strip, and where it went.
struct soa_query {
  // Owned by this struct and freed by free_soa_query(). One message serves the whole discovery, so
  // a label strip edits its question in place.
  dns_message_t *msg = nullptr;
  // Kept because the completion handler needs the destination again, for its failure message and
  // for the unsigned retry to the same server.
  kel_sockaddr_t addr{};
};

// The zone of the update in flight, for checking its reply ("show" changes
// the update message's own zone section after the send).
dns_fixedname_t sent_zone;
// Taken before the send, since the callers of send_update() put zoneclass back to CLASS_NONE
// before the reply arrives.
dns_rdataclass_t sent_class = 0;

// Declared early because sending and receiving refer to each other: send_soa() registers
// recvsoa(), which may send the query again.
void recvsoa(kel_task_t *task, kel_event_t *event);
void update_completed(kel_task_t *task, kel_event_t *event);

void address_text(const kel_sockaddr_t *addr, char *buf, unsigned int size) {
  kel_sockaddr_format(addr, buf, size);
}

// Hands q to the request as its callback argument, so from here until recvsoa() runs q belongs to
// the outstanding request. The count raised at the end is lowered in take_completion().
void send_soa(soa_query *q, const kel_sockaddr_t *dest, dns_tsigkey_t *key) {
  q->addr = *dest;
  dns_request_t *request = nullptr;
  check_result(dns_request_createvia3(requestmgr, q->msg, localaddr, &q->addr, 0, key,
                                      SOA_TIMEOUT, SOA_UDPTIMEOUT, SOA_UDPRETRIES, global_task,
                                      recvsoa, q, &request),
               "dns_request_createvia3");
  requests++;
}

// Discovery signs only what goes to a server the user named: the resolver
// file's servers know nothing of the user's key.
void sendrequest(soa_query *q, const kel_sockaddr_t *dest) {
  send_soa(q, dest, userserver != nullptr ? tsigkey : nullptr);
}

// The message has been rendered once already, perhaps with a signature. Both the rendered state
// and the key are cleared first, and sendrequest() then decides afresh whether to sign.
void resend(soa_query *q, const kel_sockaddr_t *dest) {
  dns_message_renderreset(q->msg);
  check_result(dns_message_settsigkey(q->msg, nullptr), "dns_message_settsigkey");
  sendrequest(q, dest);
}

void free_soa_query(soa_query *q) {
  dns_message_destroy(&q->msg);
  delete q;
}

// Adds a question entry of type SOA, which has a class and type but no data. It serves the
// discovery query and also the zone section of the update, which DNS UPDATE gives the same form.
void append_question(dns_message_t *msg, dns_name_t *name, dns_rdataclass_t rdclass) {
  dns_rdataset_t *rds = nullptr;
  check_result(dns_message_gettemprdataset(msg, &rds), "dns_message_gettemprdataset");
  dns_rdataset_makequestion(rds, rdclass, TYPE_SOA);
  append_rdataset(name, rds);
}

// A name of `msg` holding a copy of `source`, in a buffer the message owns.
dns_name_t *copy_name(dns_message_t *msg, const dns_name_t *source) {
  dns_name_t *name = nullptr;
  check_result(dns_message_gettempname(msg, &name), "dns_message_gettempname");
  kel_buffer_t *buf = nullptr;
  // DNS_NAME_MAXWIRE is the longest a name can be, so the copy fits whatever the source is.
  check_result(kel_buffer_allocate(mctx, &buf, DNS_NAME_MAXWIRE), "kel_buffer_allocate");
  check_result(dns_name_copy(source, name, buf), "dns_name_copy");
  dns_message_takebuffer(msg, &buf);
  return name;
}

dns_name_t *first_owner(dns_section_t section) {
  if (dns_message_firstname(updatemsg, section) != KEL_R_SUCCESS) return nullptr;
  dns_name_t *name = nullptr;
  dns_message_currentname(updatemsg, section, &name);
  return name;
}

// Completes the update message with its zone, remembers zone and class for reply_mismatch(), and
// sends it. Callers must reset zoneclass only after this returns, because both setzone() and
// sent_class read it.
void send_update(const dns_name_t *zone, const kel_sockaddr_t *master,
                 const kel_sockaddr_t *source) {
  ddebug("send_update()");
  setzone(zone);
  dns_name_copy(zone, dns_fixedname_initname(&sent_zone), nullptr);
  sent_class = getzoneclass();
  // SIG(0) is used only when there is no TSIG key. The TSIG key is not set here but passed to the
  // request below.
  if (tsigkey == nullptr && sig0key != nullptr)
    check_result(dns_message_setsig0key(updatemsg, sig0key), "dns_message_setsig0key");
  if (debugging) {
    char addrbuf[KEL_SOCKADDR_FORMATSIZE];
    address_text(master, addrbuf, sizeof(addrbuf));
    std::fprintf(stderr, "Sending update to %s\n", addrbuf);
  }
  if (updatemsg->tsigname != nullptr) updatemsg->tsigname->attributes |= DNS_NAMEATTR_NOCOMPRESS;
  unsigned int options = DNS_REQUESTOPT_CASE;
  if (usevc) options |= DNS_REQUESTOPT_TCP;
  dns_request_t *request = nullptr;
  check_result(dns_request_createvia3(requestmgr, updatemsg, source, master, options, tsigkey,
                                      timeout, udp_timeout, udp_retries, global_task,
                                      update_completed, nullptr, &request),
               "dns_request_createvia3");
  // Must follow the send: show_message() calls setzone(userzone), which replaces the zone section
  // and leaves it empty when the user named no zone.
  if (debugging) show_message(stdout, updatemsg, "Outgoing update query:");
  requests++;
}

// The first name of `section` with an SOA that can be the zone of qname
// (qname itself or a name above it: any other is no answer to the
// question, and would send the update to a master the reply chose); in
// the answer section a CNAME or DNAME first means the queried name is an
// alias and has no zone of its own here.
dns_name_t *find_soa_owner(dns_message_t *msg, dns_section_t section, const dns_name_t *qname,
                           bool *alias) {
  for (kel_result_t r = dns_message_firstname(msg, section); r == KEL_R_SUCCESS;
       r = dns_message_nextname(msg, section)) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    if (dns_message_findtype(name, TYPE_SOA, 0, nullptr) == KEL_R_SUCCESS &&
        dns_name_issubdomain(qname, name)) {
      return name;
    }
    if (section == DNS_SECTION_ANSWER &&
        (dns_message_findtype(name, TYPE_CNAME, 0, nullptr) == KEL_R_SUCCESS ||
         dns_message_findtype(name, TYPE_DNAME, 0, nullptr) == KEL_R_SUCCESS)) {
      *alias = true;
      return nullptr;
    }
  }
  return nullptr;
}

// Reads the master from the SOA and sends the update there, unless the user named a server. The
// owner name lives in the reply message, so the caller must not destroy that message until this
// returns.
void zone_found(dns_name_t *owner) {
  char namebuf[DNS_NAME_FORMATSIZE];
  dns_name_format(owner, namebuf, sizeof(namebuf));
  debug("Found zone name: %s", namebuf);

  dns_rdataset_t *soaset = nullptr;
  check_result(dns_message_findtype(owner, TYPE_SOA, 0, &soaset), "dns_message_findtype");
  check_result(dns_rdataset_first(soaset), "dns_rdataset_first");
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(soaset, &rdata);
  dns_rdata_soa_t soa;
  check_result(dns_rdata_tostruct(&rdata, &soa, nullptr), "dns_rdata_tostruct");
  char master[DNS_NAME_FORMATSIZE];
  kel_buffer_t mb;
  // One byte is held back for the terminator written below, since the text conversion fills the
  // buffer by length.
  kel_buffer_init(&mb, master, sizeof(master) - 1);
  check_result(dns_name_totext(&soa.origin, true, &mb), "dns_name_totext");
  master[kel_buffer_usedlength(&mb)] = '\0';
  dns_rdata_freestruct(&soa);
  debug("The master is: %s", master);

  // A zone named by the user wins over the one discovered; the SOA then serves only to find the
  // master.
  const dns_name_t *zone = userzone != nullptr ? userzone : owner;
  kel_sockaddr_t serveraddr;
  if (userserver != nullptr) {
    serveraddr = *userserver;
  } else {
    get_address(master, dnsport, &serveraddr);
  }
  send_update(zone, &serveraddr, localaddr);
  // Lets the next update choose its class anew. It comes after the send, which still needed the
  // class of this one.
  setzoneclass(CLASS_NONE);
}

// A completion's request and result; the event is freed and the request
// no longer counts as outstanding.
kel_result_t take_completion(kel_event_t *event, dns_request_t **request) {
  // Common start of both completion handlers. The event is gone on return, so anything needed from
  // it must be read beforehand, while the request passes to the caller, who must destroy it.
  requests--;
  auto *reqev = static_cast<dns_requestevent_t *>(event);
  *request = reqev->request;
  kel_result_t result = reqev->result;
  kel_event_free(&event);
  return result;
}

void recvsoa(kel_task_t *, kel_event_t *event) {
  ddebug("recvsoa()");
  // Read before take_completion(), which frees the event holding this pointer.
  auto *q = static_cast<soa_query *>(event->ev_arg);
  dns_request_t *request = nullptr;
  kel_result_t eresult = take_completion(event, &request);

  if (shuttingdown) {
    dns_request_destroy(&request);
    free_soa_query(q);
    maybeshutdown();
    return;
  }

  if (eresult != KEL_R_SUCCESS) {
    char addrbuf[KEL_SOCKADDR_FORMATSIZE];
    address_text(&q->addr, addrbuf, sizeof(addrbuf));
    std::fprintf(stderr, "; Communication with %s failed: %s\n", addrbuf,
                 kel_result_totext(eresult));
    dns_request_destroy(&request);
    // A server the user named has no substitute, so fail-over applies only to the resolver's list.
    if (userserver != nullptr) fatal("could not talk to specified name server");
    // Against the servers actually in the list: with no name server in the
    // resolver file the list holds only the local fallback.
    if (++ns_inuse >= static_cast<int>(servers.size()))
      fatal("could not talk to any default name server");
    resend(q, &servers[static_cast<std::size_t>(ns_inuse)]);
    return;
  }

  dns_message_t *rcvmsg = nullptr;
  check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &rcvmsg), "dns_message_create");
  kel_result_t result = dns_request_getresponse(request, rcvmsg, DNS_MESSAGEPARSE_PRESERVEORDER);
  // Only queries to a user-named server carry the key, so only they are retried unsigned. The
  // retry calls send_soa() directly, because sendrequest() would sign again.
  if (result == DNS_R_TSIGERRORSET && userserver != nullptr) {
    dns_message_destroy(&rcvmsg);
    ddebug("retrying soa request without TSIG");
    kel_sockaddr_t dest = q->addr;
    dns_request_destroy(&request);
    dns_message_renderreset(q->msg);
    check_result(dns_message_settsigkey(q->msg, nullptr), "dns_message_settsigkey");
    send_soa(q, &dest, nullptr);
    return;
  }
  check_result(result, "dns_request_getresponse");

  if (debugging) show_message(stderr, rcvmsg, "Reply from SOA query:");
  // NXDOMAIN is accepted along with success, because a negative answer normally carries the SOA of
  // the enclosing zone in its authority section, which is just what is sought.
  if (rcvmsg->opcode != dns_opcode_query ||
      (rcvmsg->rcode != dns_rcode_noerror && rcvmsg->rcode != dns_rcode_nxdomain))
    fatal("response to SOA query was unsuccessful");

  // When the user named the zone, its absence is final and no parent is tried. Only this update is
  // given up: the error is recorded and done_update() moves on.
  if (userzone != nullptr && rcvmsg->rcode == dns_rcode_nxdomain) {
    char namebuf[DNS_NAME_FORMATSIZE];
    dns_name_format(userzone, namebuf, sizeof(namebuf));
    std::fprintf(stderr, "specified zone '%s' does not exist (NXDOMAIN)\n", namebuf);
    dns_message_destroy(&rcvmsg);
    dns_request_destroy(&request);
    free_soa_query(q);
    seenerror = true;
    done_update();
    return;
  }

  // qname points into the query's own question, not into the reply. It therefore outlives rcvmsg,
  // and shortening it further down changes the question that is sent next.
  check_result(dns_message_firstname(q->msg, DNS_SECTION_QUESTION), "dns_message_firstname");
  dns_name_t *qname = nullptr;
  dns_message_currentname(q->msg, DNS_SECTION_QUESTION, &qname);
  bool alias = false;
  dns_name_t *owner = find_soa_owner(rcvmsg, DNS_SECTION_ANSWER, qname, &alias);
  // After an alias the authority section is not consulted; the search goes straight to the next
  // name up.
  if (owner == nullptr && !alias)
    owner = find_soa_owner(rcvmsg, DNS_SECTION_AUTHORITY, qname, &alias);
  if (owner != nullptr) {
    zone_found(owner);
    dns_message_destroy(&rcvmsg);
    dns_request_destroy(&request);
    free_soa_query(q);
    return;
  }
  dns_message_destroy(&rcvmsg);
  dns_request_destroy(&request);

  // No SOA for this name: ask again one label up.
  unsigned int labels = dns_name_countlabels(qname);
  if (labels <= 1) fatal("could not find enclosing zone");
  dns_name_getlabelsequence(qname, 1, labels - 1, qname);
  if (userserver != nullptr) {
    resend(q, userserver);
  } else {
    resend(q, &servers[static_cast<std::size_t>(ns_inuse)]);
  }
}

// Appends the TSIG error in parentheses after the rcode, as in NOTAUTH(BADKEY). A reply without a
// TSIG, or with a zero error, adds nothing and counts as success; false means the text could not
// be completed.
bool tsig_error_text(dns_message_t *msg, kel_buffer_t *b) {
  dns_rdataset_t *tsigset = dns_message_gettsig(msg, nullptr);
  if (tsigset == nullptr || dns_rdataset_first(tsigset) != KEL_R_SUCCESS) return true;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(tsigset, &rdata);
  dns_rdata_any_tsig_t tsig;
  check_result(dns_rdata_tostruct(&rdata, &tsig, nullptr), "dns_rdata_tostruct");
  // Failure is carried in this flag instead of an early return, so that the tsig structure is
  // freed on every path.
  bool fits = true;
  if (tsig.error != 0) {
    fits = kel_buffer_availablelength(b) >= 1;
    if (fits) kel_buffer_putstr(b, "(");
    fits = fits && dns_tsigrcode_totext(tsig.error, b) == KEL_R_SUCCESS;
    fits = fits && kel_buffer_availablelength(b) >= 1;
    if (fits) kel_buffer_putstr(b, ")");
  }
  dns_rdata_freestruct(&tsig);
  return fits;
}

void report_failed_update(dns_message_t *msg) {
  char text[64];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text) - 1);
  check_result(dns_rcode_totext(msg->rcode, &b), "dns_rcode_totext");
  if (!tsig_error_text(msg, &b)) fatal("could not print the TSIG error of the reply");
  // The text is not terminated, so it is printed by its used length.
  std::fprintf(stderr, "update failed: %.*s\n", static_cast<int>(kel_buffer_usedlength(&b)),
               text);
}

// Why `reply` cannot be the answer to the update sent, or nullptr.  The
// request layer matched its id and QR bit; a server may leave the zone
// section out of its reply, but not name another zone there.
const char *reply_mismatch(dns_message_t *reply) {
  if (reply->opcode != dns_opcode_update) return "it is not an update reply";
  if (dns_message_firstname(reply, DNS_SECTION_ZONE) != KEL_R_SUCCESS) return nullptr;
  dns_name_t *name = nullptr;
  dns_message_currentname(reply, DNS_SECTION_ZONE, &name);
  const dns_rdataset_t *rds = name->list.head;
  // The zone section must hold exactly one name with exactly one SOA entry of the class sent. The
  // null test precedes the reads through rds, and the final step to a next name must find none.
  bool same = dns_name_equal(name, dns_fixedname_name(&sent_zone)) && rds != nullptr &&
              rds->link.next == nullptr && rds->type == TYPE_SOA &&
              rds->rdclass == sent_class &&
              dns_message_nextname(reply, DNS_SECTION_ZONE) == KEL_R_NOMORE;
  return same ? nullptr : "it names another zone";
}

// Every outcome short of shutdown or a fatal error ends in done_update(), so a failed update sets
// seenerror but does not stop the ones after it.
void update_completed(kel_task_t *, kel_event_t *event) {
  ddebug("update_completed()");
  dns_request_t *request = nullptr;
  kel_result_t eresult = take_completion(event, &request);

  if (shuttingdown) {
    dns_request_destroy(&request);
    maybeshutdown();
    return;
  }

  if (eresult != KEL_R_SUCCESS) {
    std::fprintf(stderr, "; Communication with server failed: %s\n", kel_result_totext(eresult));
    seenerror = true;
  } else {
    // The reply stays in answer after this handler returns; start_update() destroys it when the
    // next update begins.
    check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &answer), "dns_message_create");
    kel_result_t result = dns_request_getresponse(request, answer, DNS_MESSAGEPARSE_PRESERVEORDER);
    switch (result) {
      case KEL_R_SUCCESS:
        if (answer->verified_sig) ddebug("tsig verification successful");
        break;
      // These signature failures are reported without ending the program, and the checks below
      // still run on the reply.
      case DNS_R_CLOCKSKEW:
      case DNS_R_EXPECTEDTSIG:
      case DNS_R_TSIGERRORSET:
      case DNS_R_TSIGVERIFYFAILURE:
      case DNS_R_UNEXPECTEDTSIG:
      case KEL_R_FAILURE:
        std::fprintf(stderr, "; TSIG error with server: %s\n", kel_result_totext(result));
        seenerror = true;
        break;
      default:
        check_result(result, "dns_request_getresponse");
    }
    if (const char *why = reply_mismatch(answer)) {
      std::fprintf(stderr, "; reply is not the answer to the update: %s\n", why);
      seenerror = true;
    } else if (answer->rcode != dns_rcode_noerror) {
      seenerror = true;
      // With debugging on, the whole reply is printed just below, so the short report is left out.
      if (!debugging) report_failed_update(answer);
    }
    if (debugging) show_message(stderr, answer, "\nReply from update query:");
  }
  dns_request_destroy(&request);
  done_update();
}

}  // namespace

// Reading the class also fixes it: once the default has been taken, setzoneclass() refuses a
// different class until a reset to CLASS_NONE.
dns_rdataclass_t getzoneclass() {
  if (zoneclass == CLASS_NONE) zoneclass = defaultclass;
  return zoneclass;
}

// Returns whether the class now in force is the one asked for. With IN already set, asking for IN
// gives true, asking for CH gives false and leaves IN, and CLASS_NONE always resets.
bool setzoneclass(dns_rdataclass_t rdclass) {
  if (zoneclass == CLASS_NONE || rdclass == CLASS_NONE) zoneclass = rdclass;
  return zoneclass == rdclass;
}

// Replaces the zone section of updatemsg, or just empties it when zone is null. The old name and
// its rdatasets go back to the message they were taken from.
void setzone(const dns_name_t *zone) {
  dns_name_t *old = first_owner(DNS_SECTION_ZONE);
  if (old != nullptr) {
    dns_message_removename(updatemsg, old, DNS_SECTION_ZONE);
    while (old->list.head != nullptr) {
      dns_rdataset_t *rds = old->list.head;
      // The head moves on before the links are cleared; the other way round, the rest of the list
      // would be lost.
      old->list.head = rds->link.next;
      rds->link.next = rds->link.prev = nullptr;
      dns_message_puttemprdataset(updatemsg, &rds);
    }
    old->list.tail = nullptr;
    dns_message_puttempname(updatemsg, &old);
  }
  if (zone != nullptr) {
    dns_name_t *name = copy_name(updatemsg, zone);
    append_question(updatemsg, name, getzoneclass());
    dns_message_addname(updatemsg, name, DNS_SECTION_ZONE);
  }
}

void start_update() {
  ddebug("start_update()");
  if (answer != nullptr) dns_message_destroy(&answer);

  // With both zone and server given there is nothing to discover, and the update goes out at once.
  if (userzone != nullptr && userserver != nullptr) {
    send_update(userzone, userserver, localaddr);
    setzoneclass(CLASS_NONE);
    return;
  }

  const dns_name_t *qname = userzone;
  // Declared outside the block that fills it, because qname may point into it until copy_name()
  // has made its copy.
  dns_fixedname_t fparent;
  if (qname == nullptr) {
    dns_name_t *first = first_owner(DNS_SECTION_UPDATE);
    // A message holding only prerequisites is still sent, so its first prerequisite name then
    // guides the search.
    if (first == nullptr) first = first_owner(DNS_SECTION_PREREQUISITE);
    if (first == nullptr) {
      // Nothing to update and no zone to ask about: back to reading.
      done_update();
      return;
    }
    qname = first;
    // A DS record lives in the parent's zone.
    dns_name_t *upd = first_owner(DNS_SECTION_UPDATE);
    // For a DS at child.example.com the question becomes example.com; asking at the child could
    // find the child's own zone. Only the first record set of the first update name is looked at.
    if (upd == first && upd->list.head != nullptr && upd->list.head->type == TYPE_DS &&
        dns_name_countlabels(upd) > 1) {
      dns_name_t *parent = dns_fixedname_initname(&fparent);
      dns_name_getlabelsequence(upd, 1, dns_name_countlabels(upd) - 1, parent);
      qname = parent;
    }
  }

  auto *q = new soa_query;
  check_result(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &q->msg), "dns_message_create");
  // Servers from the resolver file are asked to recurse; a server the user named is asked for what
  // it knows itself.
  if (userserver == nullptr) q->msg->flags |= DNS_MESSAGEFLAG_RD;
  dns_name_t *name = copy_name(q->msg, qname);
  append_question(q->msg, name, getzoneclass());
  dns_message_addname(q->msg, name, DNS_SECTION_QUESTION);

  if (userserver != nullptr) {
    sendrequest(q, userserver);
  } else {
    // Each discovery starts at the head of the list again, whatever server the previous one ended
    // on.
    ns_inuse = 0;
    sendrequest(q, &servers[0]);
  }
}

void done_update() {
  ddebug("done_update()");
  // The address of a local copy is passed, so the send cannot alter global_event, which is posted
  // again after the next update.
  kel_event_t *event = global_event;
  kel_task_send(global_task, &event);
}

// Has a side effect beyond printing: it rewrites the zone section of updatemsg, even when msg is
// another message such as a reply.
void show_message(FILE *stream, dns_message_t *msg, const char *description) {
  ddebug("show_message()");
  setzone(userzone);
  // Doubled after each lack of space: 2048, 4096 and so on up to 131072, which is still tried. The
  // next doubling, to 262144, is fatal.
  unsigned int size = 2048;
  for (;;) {
    kel_buffer_t *buf = nullptr;
    check_result(kel_buffer_allocate(mctx, &buf, size), "kel_buffer_allocate");
    kel_result_t result = dns_message_totext(msg, &dns_master_style_debug, 0, buf);
    if (result == KEL_R_NOSPACE) {
      kel_buffer_free(&buf);
      size *= 2;
      if (size > 131072) fatal("could not allocate large enough buffer to display message");
      continue;
    }
    if (result != KEL_R_SUCCESS) {
      std::fprintf(stderr, "could not convert message to text format.\n");
    } else {
      std::fprintf(stream, "%s\n%.*s", description,
                   static_cast<int>(kel_buffer_usedlength(buf)), static_cast<char *>(buf->base));
    }
    kel_buffer_free(&buf);
    return;
  }
}
