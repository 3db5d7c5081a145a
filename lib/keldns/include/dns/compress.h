// Name compression (rendering) and decompression (parsing) contexts.
//
// A compression context remembers the names written in the message being
// rendered as a tree of labels: a node is a label written at an offset,
// under the node of the rest of its name.  A name is looked up from its
// last label towards its first, one probe a label, so the common case (a
// name under a suffix already written) costs a probe per label and no
// walk through the message.  Each probe checks the label and the link to
// the rest of the name in the message itself, so a node only ever matches
// what is really written there.  Everything is kept in a fixed table
// inside the context (no allocation per name).  Only offsets below 0x4000
// can be pointer targets.  Render every name straight into the message
// buffer (dns_name_towire offsets are from the target buffer's base) and
// roll back with dns_compress_rollback whenever rendered bytes are taken
// back.  Choose the case mode (dns_compress_setsensitive) before the first
// name.
#pragma once

#include <cstdint>

#include <kel/magic.h>
#include <dns/types.h>

inline constexpr std::uint32_t DNS_CCTX_MAGIC = KEL_MAGIC('C', 'C', 'T', 'X');
inline constexpr std::uint32_t DNS_DCTX_MAGIC = KEL_MAGIC('D', 'C', 'T', 'X');
#define DNS_COMPRESS_VALID(c) KEL_MAGIC_VALID(c, DNS_CCTX_MAGIC)
#define DNS_DECOMPRESS_VALID(d) KEL_MAGIC_VALID(d, DNS_DCTX_MAGIC)

// Methods: 14-bit pointers anywhere in the message, or none.
enum : unsigned int {
  DNS_COMPRESS_NONE = 0x00,
  DNS_COMPRESS_GLOBAL14 = 0x01,
  DNS_COMPRESS_ALL = 0x01,
};

inline constexpr unsigned int DNS_COMPRESS_TABLESIZE = 1024;  // targets kept
inline constexpr unsigned int DNS_COMPRESS_BUCKETS = 512;     // power of two
// Beyond the targets, the labels of the one name that had some labels
// taken as targets and the rest not (the table filled up, or the name
// crossed 0x4000): they link its targets to the root.
inline constexpr unsigned int DNS_COMPRESS_NODES = DNS_COMPRESS_TABLESIZE + 128;

struct dns_compress_node {
  std::uint32_t key;     // hash of the label (case-blind) and its parent
  std::uint16_t offset;  // where the label is written
  std::uint16_t parent;  // node of the rest of the name, 0xffff = the root
  std::uint16_t next;    // next node of the bucket, 0xffff = end
  std::uint16_t target;  // 1: pointers may point here
};

struct dns_compress {
  std::uint32_t magic;
  unsigned int allowed;
  int edns;
  bool sensitive;  // compress only against the same spelling
  kel_mem_t *mctx;
  unsigned int count;  // nodes that are pointer targets
  unsigned int nodes;  // nodes in use, in increasing offset order
  // The first name written out whole (the question, mostly) and its
  // length (0: none): the same name again points there without a lookup.
  std::uint16_t first_at;
  std::uint16_t first_len;
  // The suffix below the first label of a name looked up before (its
  // length; 0: none), its hash state and the one target node that spells
  // it: a name under the same suffix (the next sibling of a zone, the
  // next name server of a set) is hashed and looked up by its first label
  // alone.  Nodes only come and go at the end, and a suffix found is
  // never written out again, so no other target spells it until a
  // rollback (which forgets it).
  std::uint16_t memo_len;
  std::uint16_t memo_node;
  std::uint64_t memo_state;
  std::uint16_t buckets[DNS_COMPRESS_BUCKETS];
  dns_compress_node node[DNS_COMPRESS_NODES];
};

// edns: -1 for none, else the EDNS version (kept, no effect on names).
// Methods start as DNS_COMPRESS_ALL, case-insensitive.
kel_result_t dns_compress_init(dns_compress_t *cctx, int edns, kel_mem_t *mctx);
void dns_compress_invalidate(dns_compress_t *cctx);
// The context, still valid from an earlier message, set up as
// dns_compress_init sets one up, for the next message.  Only the buckets
// the earlier names used are cleared: a server that keeps one context per
// thread spares each answer the clearing of the whole table.
void dns_compress_restart(dns_compress_t *cctx, int edns, kel_mem_t *mctx);
void dns_compress_setmethods(dns_compress_t *cctx, unsigned int allowed);
unsigned int dns_compress_getmethods(const dns_compress_t *cctx);
void dns_compress_setsensitive(dns_compress_t *cctx, bool sensitive);
bool dns_compress_getsensitive(const dns_compress_t *cctx);
int dns_compress_getedns(const dns_compress_t *cctx);
// Forgets every name written at or after `offset` (the renderer takes
// those bytes back; `offset` is where a name or rdata began, never inside
// a name).
void dns_compress_rollback(dns_compress_t *cctx, unsigned int offset);

// How names in parsed data may be compressed: ANY follows pointers
// whatever the methods say, STRICT only where the methods allow
// (dns_decompress_setmethods), NONE never.
enum dns_decompresstype_t {
  DNS_DECOMPRESS_ANY = 0,
  DNS_DECOMPRESS_STRICT = 1,
  DNS_DECOMPRESS_NONE = 2,
};

struct dns_decompress {
  std::uint32_t magic;
  unsigned int allowed;
  int edns;
  dns_decompresstype_t type;
};

// Methods start as DNS_COMPRESS_NONE (matters only for STRICT).
void dns_decompress_init(dns_decompress_t *dctx, int edns, dns_decompresstype_t type);
void dns_decompress_invalidate(dns_decompress_t *dctx);
void dns_decompress_setmethods(dns_decompress_t *dctx, unsigned int allowed);
unsigned int dns_decompress_getmethods(const dns_decompress_t *dctx);
int dns_decompress_edns(const dns_decompress_t *dctx);
dns_decompresstype_t dns_decompress_type(const dns_decompress_t *dctx);
