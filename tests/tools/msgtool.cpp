// kel-msgtool: drives the message and TSIG code for the cross-checks against
// an independent implementation.  Messages travel as hex, one per line.
//
//   kel-msgtool parse                      hex wire on stdin -> a dump of it
//   kel-msgtool render [size]              recipe on stdin -> hex wire
//   kel-msgtool sign ALG KEY SECRET QNAME  a signed SOA query -> hex wire
//   kel-msgtool serve ALG KEY SECRET [N]   hex request on stdin -> "verify ..."
//                                          and N signed reply messages (a TCP
//                                          stream when N > 1)
//   kel-msgtool client ALG KEY SECRET REQ  hex request REQ, hex replies on stdin
//                                          (one stream) -> a result per message
//
// SECRET is hex.  The dump lists header fields, then each record as
// "rr SECTION OWNER TTL CLASS TYPE RDATA-HEX" with the uncompressed rdata.
// The render recipe has lines "id N", "flags N", "rcode N", "opcode N",
// "q OWNER TYPE CLASS", "rr SECTION OWNER TTL CLASS TYPE RDATA-HEX",
// "opt UDPSIZE FLAGS" (sections by number).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/stdtime.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/rdata.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/tsig.h>

namespace {

// Shared by all commands. main creates it before any of them runs and destroys it after they have
// released what they took from it.
kel_mem_t *mctx = nullptr;

// Reads two digits per byte. A single digit left at the end is dropped, so "c0a" gives the one
// byte 0xc0, and an empty string gives an empty vector.
std::vector<unsigned char> unhex(const std::string &s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<unsigned char>(std::stoul(s.substr(i, 2), nullptr, 16)));
  return out;
}

std::string hex(const unsigned char *p, std::size_t n) {
  static const char *d = "0123456789abcdef";
  std::string s;
  for (std::size_t i = 0; i < n; i++) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// For steps that have to work before the command can go on. Results that are part of the answer,
// such as those of parsing and verifying, are printed by the commands instead.
void check(kel_result_t r, const char *what) {
  if (r != KEL_R_SUCCESS) {
    std::fprintf(stderr, "msgtool: %s: %s\n", what, dns_result_totext(r));
    std::exit(1);
  }
}

std::string nametext(const dns_name_t *n) {
  char buf[DNS_NAME_FORMATSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf) - 1);
  check(dns_name_totext(n, false, &b), "dns_name_totext");
  // The string is built from the used length, so it does not depend on a terminator in buf.
  return std::string(buf, kel_buffer_usedlength(&b));
}

// The match is exact and in lower case. An unknown algorithm exits with 2, like a wrong command
// line, and not with the 1 of check().
const dns_name_t *algname(const std::string &s) {
  if (s == "hmac-md5") return dns_tsig_hmacmd5_name;
  if (s == "hmac-sha1") return dns_tsig_hmacsha1_name;
  if (s == "hmac-sha224") return dns_tsig_hmacsha224_name;
  if (s == "hmac-sha256") return dns_tsig_hmacsha256_name;
  if (s == "hmac-sha384") return dns_tsig_hmacsha384_name;
  if (s == "hmac-sha512") return dns_tsig_hmacsha512_name;
  std::fprintf(stderr, "msgtool: unknown algorithm %s\n", s.c_str());
  std::exit(2);
}

// With a ring the key can be found by name when a request is verified, which cmd_serve needs.
// cmd_sign and cmd_client pass null and set the key on the message themselves. The caller detaches
// the returned key.
dns_tsigkey_t *makekey(const char *alg, const char *name, const char *secret,
                       dns_tsig_keyring_t *ring) {
  dns_fixedname_t f;
  dns_name_t *n = dns_fixedname_initname(&f);
  check(dns_name_fromstring(n, name, 0, nullptr), "key name");
  std::vector<unsigned char> s = unhex(secret);
  kel_stdtime_t now;
  kel_stdtime_get(&now);
  dns_tsigkey_t *key = nullptr;
  check(dns_tsigkey_create(n, algname(alg), s.data(), int(s.size()), false, nullptr, now, now,
                           mctx, ring, &key),
        "dns_tsigkey_create");
  return key;
}

// The bytes stay in the caller's wire after the return, and cmd_client reads them again to verify
// the signature. A message that is passed in is filled as it stands, otherwise a new one is made;
// either way the caller destroys it. A parse failure comes back in result and does not end the
// program.
dns_message_t *parse_hex(const std::string &line, std::vector<unsigned char> &wire,
                         kel_result_t *result, dns_message_t *msg = nullptr) {
  wire = unhex(line);
  if (msg == nullptr) check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg), "create");
  kel_buffer_t b;
  kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
  kel_buffer_add(&b, unsigned(wire.size()));
  *result = dns_message_parse(msg, &b, 0);
  return msg;
}

// Turns a message into hex within size bytes. When a record section runs out of room, the later
// sections are left out, TC is set and the message is still finished, so a small size yields a
// truncated message and not an error. A message with a TSIG key gets its signature on the way, as
// no caller signs separately.
std::string render(dns_message_t *msg, unsigned size) {
  std::vector<unsigned char> out(size);
  kel_buffer_t b;
  kel_buffer_init(&b, out.data(), size);
  dns_compress_t c;
  check(dns_compress_init(&c, -1, mctx), "dns_compress_init");
  check(dns_message_renderbegin(msg, &c, &b), "dns_message_renderbegin");
  kel_result_t r = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
  if (r == KEL_R_SUCCESS) {
    for (dns_section_t s : {DNS_SECTION_ANSWER, DNS_SECTION_AUTHORITY}) {
      // With the partial option, the records that fit are kept when the section as a whole does
      // not.
      r = dns_message_rendersection(msg, s, DNS_MESSAGERENDER_PARTIAL);
      if (r != KEL_R_SUCCESS) break;
    }
    if (r == KEL_R_NOSPACE) msg->flags |= DNS_MESSAGEFLAG_TC;
    // The additional section is tried only if the answer and authority sections went in whole, and
    // its result is dropped: missing additional data does not set TC.
    if (r == KEL_R_SUCCESS) (void)dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, 0);
  } else {
    msg->flags |= DNS_MESSAGEFLAG_TC;
  }
  check(dns_message_renderend(msg), "dns_message_renderend");
  // The compression state is in use until dns_message_renderend is done, so it is released only
  // here.
  dns_compress_invalidate(&c);
  return hex(out.data(), kel_buffer_usedlength(&b));
}

// Walks each section's names, then the rdatasets of each name, then the records of each rdataset.
// A set of three addresses therefore gives three "rr" lines with the same owner and TTL.
void dump(dns_message_t *msg) {
  std::printf("id %u\nopcode %u\nrcode %u\nflags %u\n", msg->id, msg->opcode, msg->rcode,
              msg->flags);
  for (int s = 0; s < DNS_SECTION_MAX; s++) {
    for (dns_name_t *n = msg->sections[s].head; n != nullptr; n = n->link.next) {
      for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
        // A question has a type and a class but no records, so iterating over it would print
        // nothing. Note that type comes before class here, and class before type in the "rr"
        // lines.
        if (s == DNS_SECTION_QUESTION) {
          std::printf("q %s %u %u\n", nametext(n).c_str(), rds->type, rds->rdclass);
          continue;
        }
        for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS;
             r = dns_rdataset_next(rds)) {
          dns_rdata_t rd = DNS_RDATA_INIT;
          dns_rdataset_current(rds, &rd);
          std::printf("rr %d %s %u %u %u %s\n", s, nametext(n).c_str(), rds->ttl, rds->rdclass,
                      rds->type, hex(rd.data, rd.length).c_str());
        }
      }
    }
  }
  dns_rdataset_t *opt = dns_message_getopt(msg);
  // An OPT record reuses the class field for the UDP size and the TTL field for the extended
  // rcode, version and flags. "opt 1232 32768" thus means 1232 bytes with the DO bit (0x8000) set.
  if (opt != nullptr) std::printf("opt %u %u\n", opt->rdclass, opt->ttl);
  const dns_name_t *owner = nullptr;
  if (dns_message_gettsig(msg, &owner) != nullptr)
    std::printf("tsig %s\n", nametext(owner).c_str());
}

// Makes a name that lives as long as the message. The text is converted into a buffer of 255
// bytes, the longest a name can be on the wire, and the buffer is then handed to the message. The
// name is detached from the buffer first, but its bytes still lie there, so the buffer must not be
// freed here.
dns_name_t *tempname(dns_message_t *msg, const std::string &text) {
  dns_name_t *n = nullptr;
  check(dns_message_gettempname(msg, &n), "gettempname");
  kel_buffer_t *b = nullptr;
  check(kel_buffer_allocate(mctx, &b, 255), "kel_buffer_allocate");
  dns_name_setbuffer(n, b);
  check(dns_name_fromstring(n, text.c_str(), 0, nullptr), "name");
  dns_name_setbuffer(n, nullptr);
  dns_message_takebuffer(msg, &b);
  return n;
}

// Adds one record and groups it with those already there: the same section, owner, type and class
// share one rdataset. The TTL of the first record holds for the set, so a second address given
// with 600 after one with 300 is sent with 300.
void addrr(dns_message_t *msg, dns_section_t s, const std::string &owner, unsigned ttl,
           unsigned cls, unsigned type, const std::string &rdhex) {
  dns_name_t *name = nullptr;
  dns_fixedname_t f;
  dns_name_t *want = dns_fixedname_initname(&f);
  check(dns_name_fromstring(want, owner.c_str(), 0, nullptr), "owner");
  // The owner is looked up before it is added, so that a name appears once in a section and its
  // records stay together.
  if (dns_message_findname(msg, s, want, 0, 0, &name, nullptr) != KEL_R_SUCCESS) {
    name = tempname(msg, owner);
    dns_message_addname(msg, name, s);
  }
  dns_rdataset_t *rds = nullptr;
  // The search goes by type alone, so a set of the right type but another class is turned down
  // here and a new one is made beside it.
  if (dns_message_findtype(name, dns_rdatatype_t(type), 0, &rds) != KEL_R_SUCCESS ||
      rds->rdclass != cls) {
    rds = nullptr;
    dns_rdatalist_t *l = nullptr;
    check(dns_message_gettemprdatalist(msg, &l), "gettemprdatalist");
    l->type = dns_rdatatype_t(type);
    l->rdclass = dns_rdataclass_t(cls);
    l->ttl = ttl;
    check(dns_message_gettemprdataset(msg, &rds), "gettemprdataset");
    dns_rdatalist_tordataset(l, rds);
    // Links the new set in at the tail by hand, which keeps the order of the input. For the first
    // set of a name, the head has to be set as well.
    rds->link.prev = name->list.tail;
    if (name->list.tail != nullptr)
      name->list.tail->link.next = rds;
    else
      name->list.head = rds;
    name->list.tail = rds;
  }
  dns_rdatalist_t *l = nullptr;
  // Gets the list behind the rdataset, whether it was found or has just been made, so both cases
  // append the record in the same way.
  check(dns_rdatalist_fromrdataset(rds, &l), "fromrdataset");
  std::vector<unsigned char> bytes = unhex(rdhex);
  kel_buffer_t *b = nullptr;
  // The extra byte keeps the request above zero when the rdata is empty. The region below is sized
  // by bytes.size(), so that byte does not become part of the record.
  check(kel_buffer_allocate(mctx, &b, unsigned(bytes.size()) + 1), "kel_buffer_allocate");
  if (!bytes.empty()) kel_buffer_putmem(b, bytes.data(), unsigned(bytes.size()));
  dns_rdata_t *rd = nullptr;
  check(dns_message_gettemprdata(msg, &rd), "gettemprdata");
  kel_region_t r = {static_cast<unsigned char *>(b->base), unsigned(bytes.size())};
  dns_rdata_fromregion(rd, dns_rdataclass_t(cls), dns_rdatatype_t(type), &r);
  // The record's data lies in this buffer, so the message takes it over and keeps it until it is
  // destroyed.
  dns_message_takebuffer(msg, &b);
  dns_rdatalist_append(l, rd);
}

// Builds the message from the whole recipe and renders it once at the end, so header lines may
// come before or after the records. Blank lines and unknown words are passed over.
int cmd_render(unsigned size) {
  dns_message_t *msg = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), "create");
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string word;
    in >> word;
    if (word == "id") {
      unsigned v;
      in >> v;
      msg->id = dns_messageid_t(v);
    } else if (word == "flags") {
      in >> msg->flags;
    } else if (word == "rcode") {
      in >> msg->rcode;
    } else if (word == "opcode") {
      in >> msg->opcode;
    } else if (word == "q") {
      std::string owner;
      unsigned type, cls;
      in >> owner >> type >> cls;
      dns_name_t *n = tempname(msg, owner);
      dns_rdataset_t *rds = nullptr;
      check(dns_message_gettemprdataset(msg, &rds), "gettemprdataset");
      dns_rdataset_makequestion(rds, dns_rdataclass_t(cls), dns_rdatatype_t(type));
      // The name is new and holds this one set, which is therefore both head and tail.
      n->list.head = n->list.tail = rds;
      dns_message_addname(msg, n, DNS_SECTION_QUESTION);
    } else if (word == "rr") {
      int s;
      // If the last field is missing, rd stays empty and the record gets rdata of length zero.
      std::string owner, rd;
      unsigned ttl, cls, type;
      in >> s >> owner >> ttl >> cls >> type >> rd;
      addrr(msg, s, owner, ttl, cls, type, rd);
    } else if (word == "opt") {
      unsigned udp, flags;
      in >> udp >> flags;
      dns_rdataset_t *opt = nullptr;
      check(dns_message_buildopt(msg, &opt, 0, std::uint16_t(udp), flags, nullptr, 0),
            "buildopt");
      check(dns_message_setopt(msg, opt), "setopt");
    }
  }
  std::printf("%s\n", render(msg, size).c_str());
  dns_message_destroy(&msg);
  return 0;
}

// main passes argv + 2, so argv[0] is ALG and argv[3] is QNAME.
int cmd_sign(char **argv) {
  dns_tsigkey_t *key = makekey(argv[0], argv[1], argv[2], nullptr);
  dns_message_t *msg = nullptr;
  check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &msg), "create");
  msg->id = 4321;
  dns_name_t *n = tempname(msg, argv[3]);
  dns_rdataset_t *rds = nullptr;
  check(dns_message_gettemprdataset(msg, &rds), "gettemprdataset");
  dns_rdataset_makequestion(rds, dns_rdataclass_in, dns_rdatatype_soa);
  n->list.head = n->list.tail = rds;
  dns_message_addname(msg, n, DNS_SECTION_QUESTION);
  // The key must be set before render, which is where the signature is made.
  check(dns_message_settsigkey(msg, key), "settsigkey");
  std::printf("%s\n", render(msg, 512).c_str());
  dns_message_destroy(&msg);
  dns_tsigkey_detach(&key);
  return 0;
}

// Checks one request and answers it with a chain of signed messages. last carries the TSIG from
// each message to the next: first the request's, then that of the reply just rendered, because
// each signature also covers the one before.
int cmd_serve(char **argv, int count) {
  dns_tsig_keyring_t *ring = nullptr;
  check(dns_tsigkeyring_create(mctx, &ring), "keyring");
  dns_tsigkey_t *key = makekey(argv[0], argv[1], argv[2], ring);
  std::string line;
  std::getline(std::cin, line);
  std::vector<unsigned char> wire;
  kel_result_t result;
  dns_message_t *req = parse_hex(line, wire, &result);
  check(result, "dns_message_parse");
  // The result is printed and not checked, so a request that fails verification is still answered,
  // and its tsigstatus is copied into the replies.
  result = dns_message_checksig(req, ring, nullptr);
  std::printf("verify %s %u\n", dns_result_totext(result), req->tsigstatus);
  kel_buffer_t *last = nullptr;
  check(dns_message_getquerytsig(req, mctx, &last), "getquerytsig");
  // The first message is the reply; later ones continue the stream.
  for (int i = 0; i < count; i++) {
    dns_message_t *m = nullptr;
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTRENDER, &m), "create");
    m->id = req->id;
    m->flags = DNS_MESSAGEFLAG_QR | DNS_MESSAGEFLAG_AA;
    // Without a key on the request, the replies go out unsigned.
    if (req->tsigkey != nullptr) check(dns_message_settsigkey(m, req->tsigkey), "settsigkey");
    m->tsigstatus = req->tsigstatus;
    check(dns_message_setquerytsig(m, last), "setquerytsig");
    // Freed and set back to null in each round, before the TSIG of this message is fetched into
    // the same pointer further down.
    if (last != nullptr) kel_buffer_free(&last);
    m->tcp_continuation = i > 0;
    // Only the first message repeats the question; the later ones of a TCP stream carry just their
    // answer.
    if (i == 0) {
      dns_name_t *q = req->sections[DNS_SECTION_QUESTION].head;
      if (q != nullptr) {
        dns_name_t *n = tempname(m, nametext(q));
        dns_rdataset_t *rds = nullptr;
        check(dns_message_gettemprdataset(m, &rds), "gettemprdataset");
        dns_rdataset_makequestion(rds, q->list.head->rdclass, q->list.head->type);
        n->list.head = n->list.tail = rds;
        dns_message_addname(m, n, DNS_SECTION_QUESTION);
      }
    }
    char addr[16];
    std::snprintf(addr, sizeof(addr), "c00002%02x", (i + 1) & 0xff);
    addrr(m, DNS_SECTION_ANSWER, "host" + std::to_string(i) + ".example.", 300, 1, 1, addr);
    std::printf("%s\n", render(m, 65535).c_str());
    // This has to follow render, since the message has no signature of its own before that.
    check(dns_message_getquerytsig(m, mctx, &last), "getquerytsig");
    dns_message_destroy(&m);
  }
  if (last != nullptr) kel_buffer_free(&last);
  dns_message_destroy(&req);
  dns_tsigkey_detach(&key);
  dns_tsigkeyring_detach(&ring);
  return 0;
}

// Verifies a stream of replies against the request that asked for them. Two things pass from
// message to message: prev, the last TSIG, and ctx, the running digest that lets a later signature
// cover unsigned messages in between.
int cmd_client(char **argv) {
  dns_tsigkey_t *key = makekey(argv[0], argv[1], argv[2], nullptr);
  std::vector<unsigned char> reqwire;
  kel_result_t result;
  dns_message_t *req = parse_hex(argv[3], reqwire, &result);
  check(result, "parse request");
  kel_buffer_t *prev = nullptr;
  check(dns_message_getquerytsig(req, mctx, &prev), "getquerytsig");
  // The request served only for its TSIG, which prev now holds independently of it.
  dns_message_destroy(&req);
  dns_tsigctx_t *ctx = nullptr;
  std::string line;
  int n = 0;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    dns_message_t *m = nullptr;
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &m), "create");
    check(dns_message_settsigkey(m, key), "settsigkey");
    check(dns_message_setquerytsig(m, prev), "setquerytsig");
    // The context moves into the message, and ctx is cleared so that it has a single owner. After
    // the check it is taken back and the message's pointer is cleared, because it must outlive
    // this message.
    m->tsigctx = ctx;
    ctx = nullptr;
    m->tcp_continuation = n > 0;
    std::vector<unsigned char> wire;
    parse_hex(line, wire, &result, m);
    if (result == KEL_R_SUCCESS) {
      kel_buffer_t b;
      // Verification needs the complete wire bytes again, so they get a fresh buffer; the one used
      // for parsing was local to parse_hex.
      kel_buffer_init(&b, wire.data(), unsigned(wire.size()));
      kel_buffer_add(&b, unsigned(wire.size()));
      result = dns_tsig_verify(&b, m, nullptr, nullptr);
    }
    // A reply that fails to parse or verify is reported and the loop goes on, so there is one line
    // of output for each non-empty line of input.
    std::printf("message %d %s %u %s\n", n, dns_result_totext(result), m->tsigstatus,
                m->verified_sig ? "signed" : "unsigned");
    ctx = m->tsigctx;
    m->tsigctx = nullptr;
    if (prev != nullptr) kel_buffer_free(&prev);
    check(dns_message_getquerytsig(m, mctx, &prev), "getquerytsig");
    dns_message_destroy(&m);
    n++;
  }
  // A context can be left over when the stream ends, for example after messages that no signature
  // followed.
  if (ctx != nullptr) dns_tsigctx_destroy(&ctx);
  if (prev != nullptr) kel_buffer_free(&prev);
  dns_tsigkey_detach(&key);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: msgtool parse|render|sign|serve|client ...\n");
    return 2;
  }
  dns_result_register();
  check(kel_mem_create(&mctx), "kel_mem_create");
  std::string cmd = argv[1];
  // This value stays if the command is unknown or has the wrong number of arguments, so such a
  // call ends with 2.
  int rc = 2;
  if (cmd == "parse") {
    std::string line;
    std::getline(std::cin, line);
    std::vector<unsigned char> wire;
    kel_result_t result;
    dns_message_t *msg = parse_hex(line, wire, &result);
    // A malformed message is a normal outcome for "parse": the result line names it, the dump is
    // left out and the status is still 0.
    std::printf("result %s\n", dns_result_totext(result));
    if (result == KEL_R_SUCCESS) dump(msg);
    dns_message_destroy(&msg);
    rc = 0;
  } else if (cmd == "render") {
    // Without a size, the limit is 65535, the most that the two-byte length of DNS over TCP
    // allows.
    rc = cmd_render(argc > 2 ? unsigned(std::atoi(argv[2])) : 65535);
  } else if (cmd == "sign" && argc == 6) {
    rc = cmd_sign(argv + 2);
  } else if (cmd == "serve" && argc >= 5) {
    rc = cmd_serve(argv + 2, argc > 5 ? std::atoi(argv[5]) : 1);
  } else if (cmd == "client" && argc == 6) {
    rc = cmd_client(argv + 2);
  }
  kel_mem_destroy(&mctx);
  return rc;
}
