// DNS messages: parsing into sections of names with rdatasets, building
// replies, and rendering with name compression, the truncation rules of
// each section, the EDNS OPT record and TSIG or SIG(0) signatures.
//
// A message has an intent: PARSE (filled from the wire) or RENDER (built
// by the caller, written to the wire).  Every object hanging off a message
// (names, rdatasets, rdata lists, rdata, their bytes) comes from the
// message's own free lists and scratch blocks; dns_message_reset gives all
// of it back to those lists and keeps them, so a client that reuses one
// message allocates nothing in the steady state.
//
// Sections: QUESTION, ANSWER, AUTHORITY, ADDITIONAL, with the UPDATE names
// ZONE, PREREQUISITE, UPDATE as aliases.  Each section is a list of names
// (dns_name_t::link); each name holds its rdatasets (dns_name_t::list,
// dns_rdataset_t::link).  The OPT, TSIG and SIG(0) records are not in the
// additional section: they are kept aside (dns_message_getopt, gettsig,
// getsig0) and written by renderend.
//
// Decision (D6): in the additional section the first record that does not
// fit ends it (no later, smaller record is tried).
//
// Threads: a message belongs to one task at a time; nothing here locks.
#pragma once

#include <cstdint>

#include <kel/buffer.h>
#include <kel/magic.h>
#include <kel/region.h>
#include <kel/types.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/types.h>

struct dns_tsigctx;
using dns_tsigctx_t = dns_tsigctx;

inline constexpr std::uint32_t DNS_MESSAGE_MAGIC = KEL_MAGIC('M', 'S', 'G', '@');
#define DNS_MESSAGE_VALID(m) KEL_MAGIC_VALID(m, DNS_MESSAGE_MAGIC)

// Header flags (fixed).  The opcode sits in bits 11-14, the low four rcode
// bits in bits 0-3; dns_message_t::flags holds only the flags below.
enum : unsigned int {
  DNS_MESSAGEFLAG_QR = 0x8000,
  DNS_MESSAGEFLAG_AA = 0x0400,
  DNS_MESSAGEFLAG_TC = 0x0200,
  DNS_MESSAGEFLAG_RD = 0x0100,
  DNS_MESSAGEFLAG_RA = 0x0080,
  DNS_MESSAGEFLAG_Z = 0x0040,
  DNS_MESSAGEFLAG_AD = 0x0020,
  DNS_MESSAGEFLAG_CD = 0x0010,
};
inline constexpr unsigned int DNS_MESSAGE_FLAG_MASK = 0x87f0U;
inline constexpr unsigned int DNS_MESSAGE_OPCODE_MASK = 0x7800U;
inline constexpr unsigned int DNS_MESSAGE_OPCODE_SHIFT = 11;
inline constexpr unsigned int DNS_MESSAGE_RCODE_MASK = 0x000fU;

// EDNS flags in the OPT's TTL (low 16 bits): DO (fixed).
enum : unsigned int {
  DNS_MESSAGEEXTFLAG_DO = 0x8000U,
};

inline constexpr unsigned int DNS_MESSAGE_HEADERLEN = 12;

// Sections.
using dns_section_t = int;
enum : dns_section_t {
  DNS_SECTION_ANY = -1,
  DNS_SECTION_QUESTION = 0,
  DNS_SECTION_ANSWER = 1,
  DNS_SECTION_AUTHORITY = 2,
  DNS_SECTION_ADDITIONAL = 3,
  DNS_SECTION_MAX = 4,
  // UPDATE
  DNS_SECTION_ZONE = 0,
  DNS_SECTION_PREREQUISITE = 1,
  DNS_SECTION_UPDATE = 2,
};

// Pseudo-sections (text output).
using dns_pseudosection_t = int;
enum : dns_pseudosection_t {
  DNS_PSEUDOSECTION_ANY = -1,
  DNS_PSEUDOSECTION_OPT = 0,
  DNS_PSEUDOSECTION_TSIG = 1,
  DNS_PSEUDOSECTION_SIG0 = 2,
  DNS_PSEUDOSECTION_MAX = 3,
};

// Intents.
enum : unsigned int {
  DNS_MESSAGE_INTENTUNKNOWN = 0,
  DNS_MESSAGE_INTENTPARSE = 1,
  DNS_MESSAGE_INTENTRENDER = 2,
};

// dns_message_parse options.
enum : unsigned int {
  // Keep records in wire order: a new name or rdataset whenever the owner
  // or type changes from the previous record, no merging of duplicates.
  DNS_MESSAGEPARSE_PRESERVEORDER = 0x0001,
  // Go on after recoverable errors (bad rdata, stray records, class
  // mismatches, a wrong TSIG/OPT placement): the result is then
  // DNS_R_RECOVERABLE and the message holds what could be read.
  DNS_MESSAGEPARSE_BESTEFFORT = 0x0002,
  // Copy the wire bytes into the message (the caller may reuse its buffer).
  DNS_MESSAGEPARSE_CLONEBUFFER = 0x0004,
  // A message cut short (TC set, or simply ending early) is success with
  // the records read so far.
  DNS_MESSAGEPARSE_IGNORETRUNCATION = 0x0008,
};

// dns_message_rendersection options (fixed values).
enum : unsigned int {
  DNS_MESSAGERENDER_ORDERED = 0x0001,      // no reordering (sort callback off)
  DNS_MESSAGERENDER_PARTIAL = 0x0002,      // keep the records of an rrset that fitted
  DNS_MESSAGERENDER_OMITDNSSEC = 0x0004,   // skip RRSIG/NSEC/NSEC3/DNSKEY, see below
  DNS_MESSAGERENDER_PREFER_A = 0x0008,     // additional: A first
  DNS_MESSAGERENDER_PREFER_AAAA = 0x0010,  // additional: AAAA first
  DNS_MESSAGERENDER_FILTER_AAAA = 0x0020,  // skip AAAA and RRSIG(AAAA)
};

// dns_message_totext and friends: message text flags (0x1, 0x4, 0x8 fixed).
enum : unsigned int {
  DNS_MESSAGETEXTFLAG_NOCOMMENTS = 0x0001,
  DNS_MESSAGETEXTFLAG_NOHEADERS = 0x0002,
  DNS_MESSAGETEXTFLAG_ONESOA = 0x0004,
  DNS_MESSAGETEXTFLAG_OMITSOA = 0x0008,
};

// One EDNS option of dns_message_buildopt.
struct dns_ednsopt {
  std::uint16_t code;
  std::uint16_t length;
  unsigned char *value;
};
using dns_ednsopt_t = dns_ednsopt;

struct dns_namelist {
  dns_name_t *head, *tail;
};
using dns_namelist_t = dns_namelist;

struct dns_msgarena;  // the message's free lists and scratch blocks

struct dns_message {
  std::uint32_t magic;

  // Header.  `flags` holds only QR..CD; `rcode` is the full 12-bit rcode
  // (with the OPT's extended bits after a parse; rendered as rcode & 0xf in
  // the header and rcode >> 4 in the OPT).
  dns_messageid_t id;
  unsigned int flags;
  dns_rcode_t rcode;
  dns_opcode_t opcode;
  // From the (first) question, or the zone section for UPDATE; 0 if none.
  dns_rdataclass_t rdclass;

  unsigned int counts[DNS_SECTION_MAX];
  dns_namelist_t sections[DNS_SECTION_MAX];
  dns_name_t *cursors[DNS_SECTION_MAX];

  // Records kept out of the additional section.
  dns_rdataset_t *opt;
  dns_rdataset_t *sig0;
  dns_rdataset_t *tsig;
  dns_name_t *sig0name;  // owner of the SIG(0) (the root)
  dns_name_t *tsigname;  // owner of the TSIG: the key name

  unsigned int intent;
  bool header_ok;
  bool question_ok;
  // This TCP message continues a signed stream (RFC 8945 §5.3.1): signed
  // over the previous MAC and the timers only, and may be unsigned when
  // verifying.
  bool tcp_continuation;
  bool verified_sig;
  bool verify_attempted;

  kel_mem_t *mctx;

  // Rendering.
  kel_buffer_t *buffer;
  dns_compress_t *cctx;
  unsigned int reserved;  // bytes held back for OPT, TSIG, SIG(0)
  unsigned int opt_reserved;
  unsigned int sig_reserved;
  int state;  // section being rendered, for renderreset
  dns_rdatasetorderfunc_t order;
  const void *order_arg;

  // Signatures.
  dns_tsigkey_t *tsigkey;
  bool tsigkey_fromverify;      // tsigkey was found (or made) by a verification
  dns_rcode_t tsigstatus;       // error to send / verification outcome
  dns_rcode_t querytsigstatus;  // the error field of the request's TSIG
  dns_rdataset_t *querytsig;    // the request's TSIG (reply signing chains it)
  dns_tsigctx_t *tsigctx;       // multi-message verification state
  int sigstart;                 // offset of the TSIG/SIG(0) in the raw message, or -1
  int timeadjust;               // seconds added to the clock when signing/verifying
  dst_key_t *sig0key;
  dns_rcode_t sig0status;

  // The wire bytes of a parsed message (also kept by render for TSIG).
  kel_region_t saved;

  dns_msgarena *arena;
};

// --- life cycle -----------------------------------------------------------------

// intent PARSE or RENDER; *msgp must be NULL.
kel_result_t dns_message_create(kel_mem_t *mctx, unsigned int intent, dns_message_t **msgp);
// Back to an empty message of `intent`: every name, rdataset, rdata, list,
// buffer taken over (takebuffer) and the keys are released; the free
// lists and scratch blocks stay for the next use.
void dns_message_reset(dns_message_t *msg, unsigned int intent);
void dns_message_destroy(dns_message_t **msgp);

// Id and flags of a wire message without parsing it (flags: the whole
// second header word).  KEL_R_UNEXPECTEDEND below 12 bytes.
kel_result_t dns_message_peekheader(kel_buffer_t *source, dns_messageid_t *idp,
                                    unsigned int *flagsp);

// --- parsing ----------------------------------------------------------------------

// Parses the active region of `source` (which must stay valid while the
// message uses it unless CLONEBUFFER is given).
// Results: success; DNS_R_RECOVERABLE (BESTEFFORT, something was skipped);
// KEL_R_UNEXPECTEDEND (cut short, unless IGNORETRUNCATION); DNS_R_FORMERR
// (misplaced or duplicate OPT/TSIG/SIG(0), bad question, counts beyond the
// data, trailing garbage is not an error); name and rdata wire errors
// (DNS_R_BADPOINTER, DNS_R_BADLABELTYPE, ...); dns_result_torcode maps
// them all to FORMERR.  Requires PARSE intent and a fresh (reset) message.
kel_result_t dns_message_parse(dns_message_t *msg, kel_buffer_t *source,
                               unsigned int options);

// The wire bytes of the parsed message (NULL when none).
kel_region_t *dns_message_getrawmessage(dns_message_t *msg);

// --- sections ---------------------------------------------------------------------

// Section cursors: KEL_R_NOMORE at the end / when empty.
kel_result_t dns_message_firstname(dns_message_t *msg, dns_section_t section);
kel_result_t dns_message_nextname(dns_message_t *msg, dns_section_t section);
// *name must be NULL.
void dns_message_currentname(dns_message_t *msg, dns_section_t section, dns_name_t **name);

// Looks `target` up in `section` (DNS_SECTION_ANY: every section, first
// match).  With type dns_rdatatype_any only the name is looked for; other
// types match type and covers exactly.  Exactly three results:
// success (*name and, when rdataset is not NULL, *rdataset set: both must
// be NULL on entry), DNS_R_NXRRSET (the name is there without the
// type; *name set) and DNS_R_NXDOMAIN.
kel_result_t dns_message_findname(dns_message_t *msg, dns_section_t section,
                                  const dns_name_t *target, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_name_t **name,
                                  dns_rdataset_t **rdataset);
// The rdataset of `type` and `covers` (exactly) of a name, or
// KEL_R_NOTFOUND.  rdataset may be NULL to test only; else *rdataset NULL.
kel_result_t dns_message_findtype(dns_name_t *name, dns_rdatatype_t type,
                                  dns_rdatatype_t covers, dns_rdataset_t **rdataset);

// Appends a name (with its rdatasets) to a section; the message owns it
// afterwards.  It must not be on another list.
void dns_message_addname(dns_message_t *msg, dns_name_t *name, dns_section_t section);
// Takes a name off a section; the caller owns it again (puttempname).
void dns_message_removename(dns_message_t *msg, dns_name_t *name, dns_section_t section);
// Moves every name of section `from` (its rdatasets too) to the end of `to`.
void dns_message_movenames(dns_message_t *msg, dns_section_t from, dns_section_t to);

// --- temporaries ---------------------------------------------------------------------

// Objects owned by the message until put back or the message is reset.
// gettempname gives an initialised name with no buffer and no offsets
// (callers set a buffer); puttempname never reads the name's bytes (they
// may be gone) and takes the name off nothing: it must be on no list.
kel_result_t dns_message_gettempname(dns_message_t *msg, dns_name_t **item);
void dns_message_puttempname(dns_message_t *msg, dns_name_t **item);
// An offsets table of DNS_NAME_MAXLABELS bytes for a temporary name.
kel_result_t dns_message_gettempoffsets(dns_message_t *msg, unsigned char **item);
void dns_message_puttempoffsets(dns_message_t *msg, unsigned char **item);
// Rdata: initialised (dns_rdata_init).
kel_result_t dns_message_gettemprdata(dns_message_t *msg, dns_rdata_t **item);
void dns_message_puttemprdata(dns_message_t *msg, dns_rdata_t **item);
kel_result_t dns_message_gettemprdatalist(dns_message_t *msg, dns_rdatalist_t **item);
void dns_message_puttemprdatalist(dns_message_t *msg, dns_rdatalist_t **item);
// Rdataset: initialised, disassociated.  Put back disassociates it.
kel_result_t dns_message_gettemprdataset(dns_message_t *msg, dns_rdataset_t **item);
void dns_message_puttemprdataset(dns_message_t *msg, dns_rdataset_t **item);
// The message takes a dynamic buffer (kel_buffer_allocate) and frees it on
// reset or destroy; *buffer is set to NULL.
void dns_message_takebuffer(dns_message_t *msg, kel_buffer_t **buffer);

// --- replies ----------------------------------------------------------------------------

// Turns a parsed request into its reply: RENDER intent, QR set; id,
// opcode, RD and CD kept, other flags cleared, rcode NOERROR; the answer,
// authority and additional sections and the OPT dropped; the question
// (zone section of UPDATE) kept when want_question_section.  The TSIG key
// and the request's TSIG stay so renderend signs the reply; the SIG(0)
// record is dropped.  DNS_R_FORMERR when asked to keep a question the
// request did not parse cleanly (callers retry with false).
kel_result_t dns_message_reply(dns_message_t *msg, bool want_question_section);

// --- rendering ---------------------------------------------------------------------------

// Starts rendering into `buffer` (its available space is the limit; 512,
// the EDNS size or 65535 after a TCP length prefix).  The header and the
// reserved space for TSIG/SIG(0) (settsigkey/setsig0key) and the OPT
// (setopt) are held back.  KEL_R_NOSPACE when the buffer cannot hold them.
kel_result_t dns_message_renderbegin(dns_message_t *msg, dns_compress_t *cctx,
                                     kel_buffer_t *buffer);
// Moves rendering to a larger buffer: the bytes so far are copied.
// KEL_R_NOSPACE when they do not fit.
kel_result_t dns_message_renderchangebuffer(dns_message_t *msg, kel_buffer_t *buffer);
// Holds back / gives back space for a record the caller adds at the end.
kel_result_t dns_message_renderreserve(dns_message_t *msg, unsigned int space);
void dns_message_renderrelease(dns_message_t *msg, unsigned int space);

// Renders the section's names in order, each rdataset once (already
// rendered ones are skipped, so a section can be continued in a new
// message after renderreset).  Returns success or KEL_R_NOSPACE.  On
// NOSPACE: with PARTIAL the records of the rrset that fitted stay (and
// are counted), without it that whole rrset is taken back; earlier
// rrsets stay either way.  The question section ignores the options.
// OMITDNSSEC skips RRSIG, NSEC, NSEC3 and DNSKEY in every section but the
// question, except in the answer when the rrset's type (covered type for
// RRSIG) is the question's type.  PREFER_A / PREFER_AAAA render the
// additional section in passes: required glue (rdataset attribute
// 0x10000) first, then the preferred type, then the rest; required glue
// that does not fit sets TC.  FILTER_AAAA skips AAAA and RRSIG(AAAA) in
// answer, authority and additional and clears AD when it left anything
// out of answer or authority.
kel_result_t dns_message_rendersection(dns_message_t *msg, dns_section_t section,
                                       unsigned int options);
// Writes the OPT (extended rcode from rcode >> 4), signs (TSIG: from
// tsigkey with tsigstatus as the error, BADSIG/BADKEY unsigned, BADTIME
// with the server's time; SIG(0) when sig0key is set) and fills in the
// header: id, flags, opcode, rcode & 0xf and the counts.  Afterwards
// getquerytsig returns the TSIG just made.
kel_result_t dns_message_renderend(dns_message_t *msg);
// Makes the message renderable again (new buffer with renderbegin): the
// rendered marks of the rdatasets are cleared, the counts zeroed and the
// TSIG/SIG(0) just made forgotten.
void dns_message_renderreset(dns_message_t *msg);

// Rank callback for rendering (stable ascending; NULL: none).
void dns_message_setsortorder(dns_message_t *msg, dns_rdatasetorderfunc_t order,
                              const void *order_arg);

// --- EDNS ---------------------------------------------------------------------------------

// The OPT record of the message, or NULL.
dns_rdataset_t *dns_message_getopt(dns_message_t *msg);
// Gives the message an OPT rdataset (from buildopt; NULL removes it) and
// reserves its space when rendering has begun.  The message owns it.
// KEL_R_NOSPACE when it cannot be reserved (the rdataset is then put back).
kel_result_t dns_message_setopt(dns_message_t *msg, dns_rdataset_t *opt);
// Builds an OPT rdataset out of the message's temporaries: class = UDP
// size, TTL = extended rcode << 24 | version << 16 | flags, rdata = the
// options in order.  *opt must be NULL.  KEL_R_NOSPACE when the options
// exceed 65535 bytes.
kel_result_t dns_message_buildopt(dns_message_t *msg, dns_rdataset_t **opt,
                                  unsigned int version, std::uint16_t udpsize,
                                  unsigned int flags, dns_ednsopt_t *ednsopts,
                                  std::size_t count);

// --- signatures ---------------------------------------------------------------------------

// Seconds added to the local clock when the message is signed or verified.
void dns_message_settimeadjust(dns_message_t *msg, int timeadjust);
int dns_message_gettimeadjust(dns_message_t *msg);

// The TSIG record and (when owner is not NULL) its owner (the key name).
dns_rdataset_t *dns_message_gettsig(dns_message_t *msg, const dns_name_t **owner);
dns_rdataset_t *dns_message_getsig0(dns_message_t *msg, const dns_name_t **owner);

// Sets (attaches) or with NULL clears the TSIG key; reserves its space
// when rendering has begun (KEL_R_NOSPACE if it cannot).
kel_result_t dns_message_settsigkey(dns_message_t *msg, dns_tsigkey_t *key);
dns_tsigkey_t *dns_message_gettsigkey(dns_message_t *msg);
// Bytes a TSIG of this key takes at most (what renderbegin reserves).
unsigned int dns_message_tsigreserve(const dns_tsigkey_t *key);

// The request's (or previous message's) TSIG record as wire rdata in a
// buffer: setquerytsig copies it into the message (NULL clears);
// getquerytsig gives a new buffer from mctx (kel_buffer_free) holding the
// request's TSIG, or after a signed render the TSIG just made; *querytsig
// stays NULL when there is none.
kel_result_t dns_message_setquerytsig(dns_message_t *msg, kel_buffer_t *querytsig);
kel_result_t dns_message_getquerytsig(dns_message_t *msg, kel_mem_t *mctx,
                                      kel_buffer_t **querytsig);

// SIG(0) signing key (a DST private key, attached; NULL clears); its
// space is reserved like the TSIG's.  See sig0.h.
kel_result_t dns_message_setsig0key(dns_message_t *msg, dst_key_t *key);
dst_key_t *dns_message_getsig0key(dns_message_t *msg);

// Verifies the parsed message's TSIG against ring1 then ring2 (either may
// be NULL) or its SIG(0).  Unsigned: success.  The outcome is kept for
// dns_message_signer.  May run again (resetsig is done first).
kel_result_t dns_message_checksig(dns_message_t *msg, dns_tsig_keyring_t *ring1,
                                  dns_tsig_keyring_t *ring2);
// The same against a view's keys: its static ring (configured keys and
// the session key) first, so a key negotiated into its dynamic ring never
// stands in for a configured one.  Runs again for each view tried.
kel_result_t dns_message_rechecksig(dns_message_t *msg, dns_view_t *view);
// Forgets the verification outcome (and a TSIG key found by it).
void dns_message_resetsig(dns_message_t *msg);
// The verified signer's name copied into `signer` (it needs a buffer):
// success, KEL_R_NOTFOUND (unsigned), DNS_R_NOIDENTITY (a SIG(0) key with
// no authority, or a TSIG key negotiated by TKEY) or the verification failure (DNS_R_TSIGVERIFYFAILURE,
// DNS_R_TSIGERRORSET, ...).  Before any check: DNS_R_NOTVERIFIEDYET.
kel_result_t dns_message_signer(dns_message_t *msg, dns_name_t *signer);

// --- text (message/text.cpp) ------------------------------------------------------------

kel_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                unsigned int flags, kel_buffer_t *target);
kel_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                       const dns_master_style_t *style, unsigned int flags,
                                       kel_buffer_t *target);
kel_result_t dns_message_pseudosectiontotext(dns_message_t *msg,
                                             dns_pseudosection_t section,
                                             const dns_master_style_t *style,
                                             unsigned int flags, kel_buffer_t *target);
