// The parser core, the parsed objects and the scalar value types.
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>
#include <strings.h>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kelcfg/log.h>

#include "internal.h"

namespace {

constexpr unsigned int MAX_DEPTH = 64;      // nesting of values
constexpr unsigned int MAX_INCLUDES = 64;   // include files per parse

// The string is a local static, so the c_str() pointers that tokfile and cfg_obj_file hand out for
// "none" stay valid after they return.
const std::string &none_name() {
  static const std::string n = "none";
  return n;
}

// Every message of the library: "file:line: message" to the log context
// (standard error without one), and to this thread's sink when one is set.
thread_local cfg_logsink_t sink = nullptr;
thread_local void *sinkarg = nullptr;

// The sink gets each message in addition to the log context or standard error, not in their place.
// The level reaches the sink as its own argument, since the text carries only file, line and
// message.
void emit(kel_log_t *lctx, kel_logmodule_t *module, int level, const char *file,
          unsigned int line, const char *msg) {
  if (lctx != nullptr) {
    kel_log_write(lctx, CFG_LOGCATEGORY_CONFIG, module, level, "%s:%u: %s", file, line, msg);
  } else {
    std::fprintf(stderr, "%s:%u: %s\n", file, line, msg);
  }
  if (sink != nullptr) {
    char text[2304];
    std::snprintf(text, sizeof(text), "%s:%u: %s", file, line, msg);
    sink(sinkarg, level, text);
  }
}

void logv(cfg_parser_t *pctx, int level, const char *file, unsigned int line,
          const char *fmt, va_list ap) {
  char msg[2048];
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  emit(pctx->lctx, CFG_LOGMODULE_PARSER, level, file, line, msg);
}

// The token keeps its file as a pointer to a shared name, so the result is good only while that
// name lives. close_lexer clears the token together with the lexer for this reason.
const char *tokfile(cfg_parser_t *pctx) {
  return pctx->tok.file != nullptr ? (*pctx->tok.file)->c_str() : none_name().c_str();
}

}  // namespace

// ---------------------------------------------------------------- objects

namespace {
// Blocks kept between parses, at most the size of a large configuration.
// The list is never destroyed: objects may be freed while the process exits.
constexpr std::size_t kSpareBlocks = 512;
// Guards the one list of spare blocks that the arenas of all threads share. It is held only while
// the list is looked at or changed; malloc and free run outside it.
std::mutex spare_lock;
std::vector<void *> &spare() {
  static auto *blocks = new std::vector<void *>;
  return *blocks;
}
}  // namespace

// Gives a block of kBlock bytes, a spare one first. A spare block still holds whatever its last
// arena left there, so the memory must be treated as uninitialised. Failure to allocate throws
// std::bad_alloc rather than returning null.
void *cfg_arena_memory::take_block() {
  {
    std::lock_guard<std::mutex> hold(spare_lock);
    if (!spare().empty()) {
      void *b = spare().back();
      spare().pop_back();
      return b;
    }
  }
  void *b = std::malloc(kBlock);
  if (b == nullptr) throw std::bad_alloc();
  return b;
}

void cfg_arena_memory::give_block(void *block) {
  {
    std::lock_guard<std::mutex> hold(spare_lock);
    if (spare().size() < kSpareBlocks) {
      spare().push_back(block);
      return;
    }
  }
  std::free(block);
}

// Ordinary blocks go back to the spare list for the next parse. Large pieces have odd sizes that
// take_block could not reuse, so they are freed at once.
cfg_arena_memory::~cfg_arena_memory() {
  for (void *b : blocks_) give_block(b);
  for (void *b : large_) std::free(b);
}

// Bump allocation: a piece is cut from the front of the current block and is not given back before
// the whole arena dies. When a small piece does not fit, the rest of the current block is
// abandoned and a new one is begun.
void *cfg_arena_memory::do_allocate(std::size_t bytes, std::size_t alignment) {
  // Bytes needed to reach the next aligned address. With alignment 8 and an address ending at
  // remainder 3 this is (8 - 3) % 8 = 5; at remainder 0 the outer modulo turns 8 into 0, so an
  // aligned address skips nothing.
  const std::size_t skip = (alignment - reinterpret_cast<std::uintptr_t>(next_) % alignment) %
                           alignment;
  if (next_ == nullptr || skip + bytes > left_) {
    // A large piece (a long string, a big map's entries) gets a block of
    // its own; the current block goes on serving small ones.
    if (bytes + alignment > kBlock / 4) {
      // The extra alignment bytes leave room to move the start forward to an aligned address. The
      // unmoved pointer is what goes into large_, because free needs exactly what malloc returned.
      void *b = std::malloc(bytes + alignment);
      if (b == nullptr) throw std::bad_alloc();
      large_.push_back(b);
      char *p = static_cast<char *>(b);
      return p + (alignment - reinterpret_cast<std::uintptr_t>(p) % alignment) % alignment;
    }
    void *b = take_block();
    blocks_.push_back(b);
    next_ = static_cast<char *>(b);
    left_ = kBlock;
    // One step of recursion is enough: what gets here needs at most a quarter of a block, padding
    // included, so it fits in the fresh one.
    return do_allocate(bytes, alignment);
  }
  void *p = next_ + skip;
  next_ += skip + bytes;
  left_ -= skip + bytes;
  return p;
}

// The texts are the bytes of the configuration as read, which may hold secret values.
// explicit_bzero is used because the compiler may drop a plain memset on memory that is about to
// be freed.
cfg_arena::~cfg_arena() {
  for (cfg_lextext &t : texts) explicit_bzero(t.bytes.get(), t.size);
}

// The arena lives as long as its last user: every object holds one count, taken in cfg_obj_new and
// dropped at the end of obj_free, and the parser holds one until close_lexer. Objects may
// therefore outlive the parser. The acquire-release order lets the thread that deletes see what
// the other threads wrote before they let go.
void cfg_arena_release(cfg_arena *arena) {
  if (arena->live.fetch_sub(1, std::memory_order_acq_rel) == 1) delete arena;
}

// Builds the object in arena memory with placement new, so it must be ended by its destructor in
// obj_free and not by delete. File and line come from the parser's current token, which is why the
// value parsers make the object before they consume the token it stands for.
cfg_obj_t *cfg_obj_new(cfg_parser_t *pctx, const cfg_type_t *type) {
  REQUIRE(pctx != nullptr && pctx->arena != nullptr);
  cfg_arena *arena = pctx->arena;
  void *mem = arena->memory.take(sizeof(cfg_obj_t), alignof(cfg_obj_t));
  cfg_obj_t *obj = new (mem) cfg_obj_t(arena);
  // Relaxed is enough here, since the parser's own count keeps the arena alive while another is
  // added.
  arena->live.fetch_add(1, std::memory_order_relaxed);
  obj->type = type;
  // The name of the token's file (the last token's before a peek).
  cfg_filename name = pctx->peeked ? pctx->tok.file : pctx->lastfile;
  if (name != nullptr) {
    // The arena keeps a share of the file name so that the object can hold a bare pointer to it.
    // Only the last entry is compared, so a run of objects from one file adds one entry, and
    // coming back from an included file adds the outer name again.
    if (arena->files.empty() || arena->files.back() != *name) arena->files.push_back(*name);
    obj->file = arena->files.back().get();
  }
  obj->line = pctx->tok.line;
  return obj;
}

// Marks where an object's source text begins, to be paired with cfg_text_end once the object is
// parsed. With no token peeked, or at the end of the input, the mark is empty and cfg_text_end
// then records no text.
cfg_textmark cfg_text_begin(const cfg_parser_t *pctx) {
  // The token peeked is the last the lexer read.
  if (!pctx->peeked || pctx->tok.kind == cfg_token::eof) return {};
  return {pctx->lexer.tokenbegin(), pctx->lexer.tokengeneration()};
}

void cfg_text_end(cfg_parser_t *pctx, const cfg_textmark &mark, cfg_obj_t *obj) {
  // Up to the last token read: the last consumed, or one peeked and left,
  // which the parse looked at too.
  const char *end = pctx->lexer.position();
  obj->text = nullptr;
  obj->textlen = 0;
  // The text is kept only if both ends belong to the same run of lexer bytes. A changed
  // generation, an end before the start or a length that does not fit in 32 bits leaves the object
  // with a null text and length 0, which callers must be ready for.
  if (mark.begin == nullptr || end == nullptr || pctx->lexer.generation() != mark.generation ||
      end < mark.begin || static_cast<std::size_t>(end - mark.begin) > UINT32_MAX) {
    return;
  }
  obj->text = mark.begin;
  obj->textlen = static_cast<std::uint32_t>(end - mark.begin);
  // Tells close_lexer to move the lexer's bytes into the arena. Without it the text pointer set
  // here would dangle once the lexer is closed.
  pctx->texts_used = true;
}

// Adds at the end in constant time through the tail pointer. The list takes over the caller's
// reference to the element, and obj_free releases it; the link itself is arena memory and is not
// freed on its own.
void cfg_list_append(cfg_obj_t *list, cfg_obj_t *elt) {
  void *mem = list->arena->memory.take(sizeof(cfg_listelt), alignof(cfg_listelt));
  auto *le = new (mem) cfg_listelt{elt, nullptr};
  if (list->tail == nullptr) {
    list->head = le;
  } else {
    list->tail->next = le;
  }
  list->tail = le;
  list->count++;
}

static void obj_free(cfg_obj_t *obj);

// Drops a reference the object tree holds.
static void release(cfg_obj_t *obj) {
  if (obj->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) obj_free(obj);
}

// Runs when the last reference is gone: it drops the references held on children first, then ends
// the object itself. A child that someone attached to separately survives this, and its own count
// on the arena keeps its memory valid.
static void obj_free(cfg_obj_t *obj) {
  // Iterative over list chains would be nicer, but depth is bounded by
  // MAX_DEPTH at parse time.
  for (auto &e : obj->map) release(e.obj);
  if (obj->mapname != nullptr) release(obj->mapname);
  for (cfg_listelt *le = obj->head; le != nullptr; le = le->next) release(le->obj);
  for (cfg_obj_t *f : obj->fields) {
    // A tuple's field slots may be null, so each is tested before its reference is dropped.
    if (f != nullptr) release(f);
  }
  // The arena's blocks are reused by later parses, so a string that may be a secret is wiped
  // before its memory can be handed on.
  if (!obj->str.empty()) explicit_bzero(obj->str.data(), obj->str.size());
  // The arena pointer has to be read before the destructor runs. The release comes last because it
  // may delete the arena, and with it the memory the object lies in.
  cfg_arena *arena = obj->arena;
  obj->~cfg_obj_t();
  cfg_arena_release(arena);
}

// Takes one more reference for the caller, to be given back with cfg_obj_destroy. The destination
// must be null, so that an older reference is not overwritten and lost.
void cfg_obj_attach(cfg_obj_t *src, cfg_obj_t **dest) {
  REQUIRE(src != nullptr && dest != nullptr && *dest == nullptr);
  src->refs.fetch_add(1, std::memory_order_relaxed);
  *dest = src;
}

// Drops the caller's reference and clears the pointer; the object goes away only with its last
// reference. The parser argument is not used, so an object can be destroyed after its parser.
void cfg_obj_destroy(cfg_parser_t *, cfg_obj_t **objp) {
  REQUIRE(objp != nullptr && *objp != nullptr);
  cfg_obj_t *obj = *objp;
  *objp = nullptr;
  if (obj->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) obj_free(obj);
}

const cfg_type_t *cfg_obj_gettype(const cfg_obj_t *obj) { return obj->type; }
const char *cfg_obj_file(const cfg_obj_t *obj) {
  return obj->file != nullptr ? obj->file->c_str() : none_name().c_str();
}
unsigned int cfg_obj_line(const cfg_obj_t *obj) { return obj->line; }
// Gives the source text recorded by cfg_text_end, or null with length 0 when none was. The text is
// a slice of the configuration bytes with no terminating NUL of its own, so the length must be
// used.
const char *cfg_obj_text(const cfg_obj_t *obj, std::size_t *length) {
  REQUIRE(obj != nullptr && length != nullptr);
  *length = obj->textlen;
  return obj->text;
}
const char *cfg_obj_typename(const cfg_obj_t *obj) { return obj->type->name; }

// The accessors below go by the representation of the type and not by the type itself, so
// different grammar types that store their value alike share one accessor. Calling an accessor for
// the wrong representation is a caller's mistake and ends in REQUIRE.
#define REP(obj) ((obj)->type->rep)
bool cfg_obj_isvoid(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_void; }
bool cfg_obj_ismap(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_map; }
bool cfg_obj_islist(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_list; }
bool cfg_obj_istuple(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_tuple; }
bool cfg_obj_isstring(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_string; }
bool cfg_obj_isboolean(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_boolean; }
bool cfg_obj_isuint32(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_uint32; }
bool cfg_obj_isuint64(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_uint64; }
bool cfg_obj_isnumber(const cfg_obj_t *obj) {
  return REP(obj) == cfg_rep_uint32 || REP(obj) == cfg_rep_uint64;
}
bool cfg_obj_issockaddr(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_sockaddr; }
bool cfg_obj_isnetprefix(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_netprefix; }
bool cfg_obj_isfixedpoint(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_fixedpoint; }
bool cfg_obj_ispercentage(const cfg_obj_t *obj) { return REP(obj) == cfg_rep_percentage; }

const char *cfg_obj_asstring(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_string);
  return obj->str.c_str();
}
std::uint32_t cfg_obj_asuint32(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_uint32);
  return obj->u32;
}
std::uint64_t cfg_obj_asuint64(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_uint64);
  return obj->u64;
}
bool cfg_obj_asboolean(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_boolean);
  return obj->boolean;
}
const kel_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_sockaddr);
  // The address part exists only once a parser has filled it in. An object without one yields this
  // shared zeroed address, so callers do not have to handle a null pointer.
  static const kel_sockaddr_t unset{};
  return obj->addr != nullptr ? &obj->addr->sa : &unset;
}
void cfg_obj_asnetprefix(const cfg_obj_t *obj, kel_netaddr_t *netaddr,
                         unsigned int *prefixlen) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_netprefix);
  *netaddr = obj->addr != nullptr ? obj->addr->na : kel_netaddr_t{};
  *prefixlen = obj->prefixlen;
}
// The value is in hundredths, as cfg_parse_fixedpoint stores it: "1.5" is returned as 150.
std::uint32_t cfg_obj_asfixedpoint(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_fixedpoint);
  return obj->u32;
}
std::uint32_t cfg_obj_aspercentage(const cfg_obj_t *obj) {
  REQUIRE(obj != nullptr && REP(obj) == cfg_rep_percentage);
  return obj->u32;
}

namespace {
// Clause names are ASCII; strcasecmp folds the same letters.
char fold_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Below this many clauses a scan is as quick as a hash.
constexpr std::size_t kIndexedMapSize = 24;

// A name's length and the hash of its folded letters, in one pass.
struct name_key {
  std::size_t length = 0;
  std::uint32_t hash = 2166136261u;
  // Letters are folded before they are hashed, so names that differ only in case get the same
  // hash, as strcasecmp in same_name requires. The cast to unsigned char keeps the hash the same
  // whether plain char is signed or not.
  explicit name_key(const char *name) {
    for (; name[length] != '\0'; length++) {
      hash = (hash ^ static_cast<unsigned char>(fold_ascii(name[length]))) * 16777619u;
    }
  }
};

// A name written as a literal is mostly the clause table's own.
bool same_name(const cfg_mapentry &e, char first, std::size_t length, const char *name) {
  return e.first == first && e.length == length &&
         (e.clause->name == name || strcasecmp(e.clause->name, name) == 0);
}
}  // namespace

// Builds the lookup index for a large map: a hash table by name and a direct table by clause id.
// It must run once the map has all its entries, because cfg_map_get and cfg_map_getkey trust the
// index alone when there is one and would not find a clause added later.
void cfg_map_index(cfg_obj_t *map) {
  if (map->map.size() < kIndexedMapSize) return;
  auto index = std::make_unique<cfg_mapindex>();
  // The size becomes the smallest power of two that is at least twice the number of entries: 30
  // entries need 60, so 64 slots. A power of two lets the mask stand in for a modulo, and the
  // table stays at least half empty, so a probe always meets a free slot and ends.
  std::size_t size = 1;
  while (size < map->map.size() * 2) size <<= 1;
  index->slots.resize(size);
  // Slots and ids hold the entry's position plus one, so 0 can mean "nothing here". One element
  // more than the number of ids is needed because id 0 stands for no clause.
  index->byid.assign(cfg_clause_idcount() + 1, 0);
  const std::size_t mask = size - 1;
  for (std::size_t i = 0; i < map->map.size(); i++) {
    const cfg_mapentry &e = map->map[i];
    name_key key(e.clause->name);
    std::size_t s = key.hash & mask;
    bool seen = false;  // the first entry of a name wins, as in the scan
    // Linear probing: a taken slot sends the search to the next one, wrapping at the end of the
    // table. The full hash kept in the slot is compared first, so names are compared only when the
    // hashes agree.
    for (; index->slots[s].entry != 0; s = (s + 1) & mask) {
      const cfg_mapentry &other = map->map[index->slots[s].entry - 1];
      if (index->slots[s].hash == key.hash &&
          same_name(other, e.first, e.length, e.clause->name)) {
        seen = true;
        break;
      }
    }
    if (!seen) index->slots[s] = {key.hash, static_cast<std::uint32_t>(i + 1)};
    // A repeated clause keeps its first position here as well, so lookups by name and by id return
    // the same entry.
    if (index->byid[e.id] == 0) index->byid[e.id] = static_cast<std::uint32_t>(i + 1);
  }
  map->mapindex = std::move(index);
}

// Finds a clause by name, ignoring case. The object returned still belongs to the map: no
// reference is taken, so a caller who wants to keep it longer than the map must use
// cfg_obj_attach. The output pointer must be null on entry and stays null when the clause is not
// set.
kel_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj) {
  REQUIRE(mapobj != nullptr && REP(mapobj) == cfg_rep_map);
  REQUIRE(name != nullptr && obj != nullptr && *obj == nullptr);
  // A zone's settings are looked up through several maps each, for every
  // zone of the configuration: most lookups are misses, told apart by
  // the first letter and the length kept in each entry.
  const char first = fold_ascii(name[0]);
  if (mapobj->mapindex != nullptr) {
    name_key key(name);
    const auto &slots = mapobj->mapindex->slots;
    const std::size_t mask = slots.size() - 1;
    for (std::size_t s = key.hash & mask; slots[s].entry != 0; s = (s + 1) & mask) {
      // Another name may share this probe chain, so a different hash means going on and not giving
      // up. Only an empty slot proves that the name is absent.
      if (slots[s].hash != key.hash) continue;
      const cfg_mapentry &e = mapobj->map[slots[s].entry - 1];
      if (same_name(e, first, key.length, name)) {
        *obj = e.obj;
        return KEL_R_SUCCESS;
      }
    }
    return KEL_R_NOTFOUND;
  }
  const std::size_t length = std::strlen(name);
  for (const auto &e : mapobj->map) {
    if (same_name(e, first, length, name)) {
      *obj = e.obj;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

// The same lookup as cfg_map_get by a clause id found beforehand, which saves hashing and
// comparing the name. With an index it is a single array access, otherwise a scan over the ids.
kel_result_t cfg_map_getkey(const cfg_obj_t *mapobj, cfg_clausekey_t key,
                           const cfg_obj_t **obj) {
  REQUIRE(mapobj != nullptr && REP(mapobj) == cfg_rep_map);
  REQUIRE(obj != nullptr && *obj == nullptr);
  if (key.id == 0) return KEL_R_NOTFOUND;  // no clause has that name
  if (mapobj->mapindex != nullptr) {
    // The id is used as an index without a check, so it must come from the same clause numbering
    // that cfg_map_index sized the table for.
    std::uint32_t at = mapobj->mapindex->byid[key.id];
    if (at == 0) return KEL_R_NOTFOUND;
    *obj = mapobj->map[at - 1].obj;
    return KEL_R_SUCCESS;
  }
  for (const auto &e : mapobj->map) {
    if (e.id == key.id) {
      *obj = e.obj;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr && REP(mapobj) == cfg_rep_map);
  return mapobj->mapname;
}

unsigned int cfg_map_count(const cfg_obj_t *mapobj) {
  REQUIRE(mapobj != nullptr && REP(mapobj) == cfg_rep_map);
  return static_cast<unsigned int>(mapobj->map.size());
}

// The type's field definitions and the object's fields are parallel arrays, so a name's position
// in the first is its value's position in the second. The names are compared with their case, and
// asking for a field the type lacks is a programming error, not a lookup miss.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name) {
  REQUIRE(tupleobj != nullptr && REP(tupleobj) == cfg_rep_tuple && name != nullptr);
  const auto *fields = static_cast<const cfg_tuplefielddef *>(tupleobj->type->of);
  // Callers name fields with literals, which the linker mostly makes one
  // with the grammar's: the same pointer is the same name.
  for (unsigned int i = 0; fields[i].name != nullptr; i++) {
    if (fields[i].name == name) return tupleobj->fields[i];
  }
  for (unsigned int i = 0; fields[i].name != nullptr; i++) {
    // Field names of one tuple rarely share a first letter.
    if (fields[i].name[0] == name[0] && std::strcmp(fields[i].name, name) == 0)
      return tupleobj->fields[i];
  }
  INSIST(false && "tuple field not in the type");
  return nullptr;
}

// A null list is accepted and gives no element, so a loop over an optional setting that is not
// there simply runs zero times.
const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj) {
  if (obj == nullptr) return nullptr;
  REQUIRE(REP(obj) == cfg_rep_list);
  return obj->head;
}
const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->next;
}
// Counts elements, or leaves when recurse is set. For a list of one string and one inner list of
// three strings the result is 2 without recurse and 1 + 3 = 4 with it; an inner list that is empty
// then adds nothing. Null and objects other than lists count as 0.
unsigned int cfg_list_length(const cfg_obj_t *obj, bool recurse) {
  if (obj == nullptr || REP(obj) != cfg_rep_list) return 0;
  unsigned int n = 0;
  for (const cfg_listelt *e = obj->head; e != nullptr; e = e->next) {
    if (recurse && REP(e->obj) == cfg_rep_list) {
      n += cfg_list_length(e->obj, true);
    } else {
      n++;
    }
  }
  return n;
}
cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt) {
  REQUIRE(elt != nullptr);
  return elt->obj;
}

void cfg_obj_log(const cfg_obj_t *obj, kel_log_t *lctx, int level, const char *fmt, ...) {
  char msg[2048];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  const char *file = obj != nullptr ? cfg_obj_file(obj) : "none";
  unsigned int line = obj != nullptr ? obj->line : 0;
  emit(lctx, CFG_LOGMODULE_CONFIG, level, file, line, msg);
}

// The sink is set for the calling thread only, so a parse on another thread does not report to it.
// Passing a null function turns it off. The argument is stored as it is and must stay valid until
// then.
void cfg_log_setsink(cfg_logsink_t f, void *arg) {
  sink = f;
  sinkarg = arg;
}

// ---------------------------------------------------------------- parser

kel_result_t cfg_parser_create(kel_mem_t *mctx, kel_log_t *lctx, cfg_parser_t **ret) {
  REQUIRE(ret != nullptr && *ret == nullptr);
  auto *p = new cfg_parser_t;
  p->mctx = mctx;
  p->lctx = lctx;
  *ret = p;
  return KEL_R_SUCCESS;
}

void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg) {
  REQUIRE(pctx != nullptr);
  pctx->callback = callback;
  pctx->callbackarg = arg;
}

void cfg_parser_setflags(cfg_parser_t *pctx, unsigned int flags, bool turn_on) {
  REQUIRE(pctx != nullptr);
  if (turn_on) {
    pctx->flags |= flags;
  } else {
    pctx->flags &= ~flags;
  }
}

// Ends a parse and returns the parser to a state without input. It runs after every parse, and at
// the start of the next one too, so calling it with nothing open must stay harmless. The order
// matters: the steps hand the text over first, then close its owner, then let go of the arena.
static void close_lexer(cfg_parser_t *pctx) {
  // The objects' texts lie in the lexer's bytes.
  if (pctx->texts_used && pctx->arena != nullptr) pctx->arena->texts = pctx->lexer.takekept();
  pctx->texts_used = false;
  pctx->lexer.close();
  pctx->peeked = false;
  pctx->tok = cfg_token{};
  pctx->lexresult = KEL_R_SUCCESS;
  // The names belonged to the lexer's sources.
  pctx->lastfile = nullptr;
  pctx->prevfile = nullptr;
  // The objects made keep their memory.
  if (pctx->arena != nullptr) {
    // Drops the parser's own count. If the parse left no live object the arena is deleted right
    // here; otherwise the last object to be freed takes it along.
    cfg_arena_release(pctx->arena);
    pctx->arena = nullptr;
  }
}

void cfg_parser_reset(cfg_parser_t *pctx) {
  REQUIRE(pctx != nullptr);
  close_lexer(pctx);
  pctx->errors = 0;
  pctx->warnings = 0;
  pctx->depth = 0;
  pctx->includes = 0;
}

void cfg_parser_destroy(cfg_parser_t **pctxp) {
  REQUIRE(pctxp != nullptr && *pctxp != nullptr);
  close_lexer(*pctxp);
  delete *pctxp;
  *pctxp = nullptr;
}

// Reports an error and counts it. The count alone makes parse_document fail in the end, so a parse
// function may report a problem and go on to find more. With near set, the message also quotes the
// peeked token.
void cfg_parser_error(cfg_parser_t *pctx, bool near, const char *fmt, ...) {
  char msg[1800];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  pctx->errors++;
  const char *file = tokfile(pctx);
  unsigned int line = pctx->tok.line;
  if (pctx->tok.line == 0 && pctx->lexer.active()) {
    line = static_cast<unsigned int>(pctx->lexer.sourceline());
  }
  char full[2048];
  if (near && pctx->peeked) {
    if (pctx->tok.kind == cfg_token::eof) {
      std::snprintf(full, sizeof(full), "%s near end of file", msg);
    } else {
      // A token can be very long, so only its first 60 characters are quoted; that keeps the whole
      // message within the buffer.
      std::string t = pctx->tok.text.substr(0, 60);
      std::snprintf(full, sizeof(full), "%s near '%s'", msg, t.c_str());
    }
  } else {
    std::snprintf(full, sizeof(full), "%s", msg);
  }
  emit(pctx->lctx, CFG_LOGMODULE_PARSER, KEL_LOG_ERROR, file, line, full);
}

// Warnings are counted apart from errors and do not make the parse fail.
void cfg_parser_warning(cfg_parser_t *pctx, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  pctx->warnings++;
  logv(pctx, KEL_LOG_WARNING, tokfile(pctx), pctx->tok.line, fmt, ap);
  va_end(ap);
}

// Reads one token ahead and keeps it until it is consumed; while one is held, further calls do
// nothing. The end of the input is delivered as an eof token with success, so callers test the
// token's kind and not the result.
kel_result_t cfg_peek_next(cfg_parser_t *pctx) {
  if (pctx->peeked) return KEL_R_SUCCESS;
  // A lexer failure is final for this parse. It was reported when it happened, and later calls
  // return the same result without a second message.
  if (pctx->lexresult != KEL_R_SUCCESS) return pctx->lexresult;
  cfg_token &tok = pctx->tok;
  kel_result_t r = pctx->lexer.next(&tok.kind, &tok.text);
  // Where the lexer stands after the token: its last line.
  cfg_filename name = pctx->lexer.sourcename();
  // The lexer may have no source left to name at the end of the input; the last known name is then
  // kept, so that messages still point to a file.
  if (name != nullptr) pctx->lastfile = name;
  tok.file = pctx->lastfile;
  tok.line = static_cast<unsigned int>(pctx->lexer.sourceline());
  if (r == KEL_R_EOF) {
    tok.kind = cfg_token::eof;
    tok.text.clear();
    pctx->peeked = true;
    return KEL_R_SUCCESS;
  }
  if (r != KEL_R_SUCCESS) {
    pctx->peeked = false;
    pctx->lexresult = r;
    switch (r) {
    case KEL_R_NOSPACE:
      cfg_parser_error(pctx, false, "token too big");
      break;
    case KEL_R_UNBALANCEDQUOTES:
      cfg_parser_error(pctx, false, "unbalanced quotes");
      break;
    case cfg_lexer::kNulByte:
      cfg_parser_error(pctx, false, "NUL byte in the configuration text");
      break;
    default:
      cfg_parser_error(pctx, false, "%s", kel_result_totext(r));
      break;
    }
    return r;
  }
  pctx->peeked = true;
  return KEL_R_SUCCESS;
}

bool cfg_peek_word(cfg_parser_t *pctx, const char *word) {
  if (cfg_peek(pctx) != KEL_R_SUCCESS) return false;
  return pctx->tok.kind == cfg_token::string && strcasecmp(pctx->tok.text.c_str(), word) == 0;
}

// Reports that the expected character did not come, in the wording that fits the case. The result
// is the same for all of them, and the offending token stays peeked.
kel_result_t cfg_expect_special_failed(cfg_parser_t *pctx, char c) {
  if (c == ';' && pctx->prevline != 0) {
    // Report it after the token it should follow, not at the next line.
    std::string t = pctx->tok.kind == cfg_token::eof ? std::string("end of file")
                                                     : "'" + pctx->tok.text.substr(0, 60) + "'";
    // The current token is made to look as if it stood at the previous one, since cfg_parser_error
    // takes its place from it. The real token must be put back afterwards, because the parse may
    // still go on with it.
    cfg_token saved = pctx->tok;
    pctx->tok.file = pctx->prevfile;
    pctx->tok.line = pctx->prevline;
    cfg_parser_error(pctx, false, "missing ';' before %s", t.c_str());
    pctx->tok = saved;
  } else if (c == ';') {
    cfg_parser_error(pctx, true, "missing ';'");
  } else if (pctx->tok.kind == cfg_token::eof && c == '}') {
    cfg_parser_error(pctx, true, "missing '}' (unbalanced braces)");
  } else {
    cfg_parser_error(pctx, true, "expected '%c'", c);
  }
  return KEL_R_UNEXPECTEDTOKEN;
}

// Takes a word, or also a quoted string when quoted_ok is set. On a mismatch it reports the error
// and leaves both the token and the output alone.
kel_result_t cfg_get_word(cfg_parser_t *pctx, bool quoted_ok, std::pmr::string *out) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  if (pctx->tok.kind == cfg_token::string ||
      (quoted_ok && pctx->tok.kind == cfg_token::qstring)) {
    *out = pctx->tok.text;
    cfg_consume(pctx);
    return KEL_R_SUCCESS;
  }
  cfg_parser_error(pctx, true, quoted_ok ? "expected string" : "expected word");
  return KEL_R_UNEXPECTEDTOKEN;
}

kel_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  // The depth starts at 0, so 64 values may be nested and the next one inside is refused. Nested
  // values have to be parsed through this function, since the limit is also what keeps the
  // recursion in obj_free bounded.
  if (pctx->depth >= MAX_DEPTH) {
    cfg_parser_error(pctx, true, "nesting too deep");
    return KEL_R_RANGE;
  }
  pctx->depth++;
  kel_result_t r = type->parse(pctx, type, ret);
  pctx->depth--;
  return r;
}

// Parses the one top-level value and makes sure nothing follows it. Text left over is an error
// even though the value itself was good, because it would otherwise be ignored silently.
static kel_result_t parse_document(cfg_parser_t *pctx, const cfg_type_t *type,
                                   cfg_obj_t **ret) {
  cfg_obj_t *obj = nullptr;
  kel_result_t r = cfg_parse_obj(pctx, type, &obj);
  if (r == KEL_R_SUCCESS) {
    r = cfg_peek(pctx);
    if (r == KEL_R_SUCCESS && pctx->tok.kind != cfg_token::eof) {
      if (pctx->tok.kind == cfg_token::special && pctx->tok.text[0] == '}') {
        cfg_parser_error(pctx, true, "unbalanced braces");
      } else {
        cfg_parser_error(pctx, true, "syntax error");
      }
      r = KEL_R_FAILURE;
    }
  }
  // Some parse functions report an error and carry on, so success from the top one is not enough.
  // An object built with errors is thrown away and not returned to the caller.
  if (r == KEL_R_SUCCESS && pctx->errors != 0) r = KEL_R_FAILURE;
  if (r != KEL_R_SUCCESS) {
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    // Syntax problems all read as one failure; the messages say which.
    if (r != KEL_R_FILENOTFOUND && r != KEL_R_NOPERM && r != KEL_R_IOERROR &&
        !pctx->callback_failed) {
      r = KEL_R_FAILURE;
    }
    return r;
  }
  *ret = obj;
  return KEL_R_SUCCESS;
}

// Starts a parse with fresh counters and a new arena. What is left of an earlier parse is closed
// first, so one parser can be used again and again, while the objects of earlier parses keep their
// own arenas.
static kel_result_t open_lexer(cfg_parser_t *pctx) {
  close_lexer(pctx);
  pctx->errors = 0;
  pctx->warnings = 0;
  pctx->depth = 0;
  pctx->includes = 0;
  pctx->prevline = 0;
  pctx->prevfile = nullptr;
  pctx->callback_failed = false;
  pctx->arena = new cfg_arena;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_parse_file(cfg_parser_t *pctx, const char *file, const cfg_type_t *type,
                            cfg_obj_t **ret) {
  REQUIRE(pctx != nullptr && file != nullptr && type != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  kel_result_t r = open_lexer(pctx);
  if (r != KEL_R_SUCCESS) return r;
  r = pctx->lexer.openfile(file);
  if (r != KEL_R_SUCCESS) {
    if (pctx->lctx != nullptr) {
      kel_log_write(pctx->lctx, CFG_LOGCATEGORY_CONFIG, CFG_LOGMODULE_PARSER, KEL_LOG_ERROR,
                    "open: %s: %s", file, kel_result_totext(r));
    } else {
      std::fprintf(stderr, "open: %s: %s\n", file, kel_result_totext(r));
    }
    close_lexer(pctx);
    return r;
  }
  r = parse_document(pctx, type, ret);
  close_lexer(pctx);
  return r;
}

// Parses the part of the buffer that has not been read yet. The file argument is only a name for
// messages and objects; without one they say "none".
kel_result_t cfg_parse_buffer2(cfg_parser_t *pctx, kel_buffer_t *buffer, const char *file,
                               const cfg_type_t *type, cfg_obj_t **ret) {
  REQUIRE(pctx != nullptr && buffer != nullptr && type != nullptr);
  REQUIRE(ret != nullptr && *ret == nullptr);
  kel_result_t r = open_lexer(pctx);
  if (r != KEL_R_SUCCESS) return r;
  pctx->lexer.openbuffer(reinterpret_cast<const char *>(kel_buffer_current(buffer)),
                        kel_buffer_remaininglength(buffer), file != nullptr ? file : "none");
  r = parse_document(pctx, type, ret);
  close_lexer(pctx);
  return r;
}

kel_result_t cfg_parse_buffer(cfg_parser_t *pctx, kel_buffer_t *buffer,
                              const cfg_type_t *type, cfg_obj_t **ret) {
  return cfg_parse_buffer2(pctx, buffer, nullptr, type, ret);
}

// Opens an included file on top of the current source: its tokens come
// next, and when it ends the lexer goes on with the including file.
kel_result_t cfg_parser_include(cfg_parser_t *pctx, const std::string &file) {
  // The count goes up with each file and does not come down when one ends, so it limits the total
  // for a parse and not the nesting. It also stops a file that includes itself.
  if (pctx->includes >= MAX_INCLUDES) {
    cfg_parser_error(pctx, false, "too many include files");
    return KEL_R_RANGE;
  }
  // A token read ahead would belong to the text after the include statement, yet would be
  // delivered before the included file's tokens. So the statement must be consumed and nothing
  // peeked when the file is opened.
  INSIST(!pctx->peeked);
  kel_result_t r = pctx->lexer.openfile(file.c_str());
  if (r != KEL_R_SUCCESS) {
    cfg_parser_error(pctx, false, "could not open include file '%s': %s", file.c_str(),
                     kel_result_totext(r));
    return r;
  }
  pctx->includes++;
  return KEL_R_SUCCESS;
}

// ---------------------------------------------------------------- scalars

kel_result_t cfg_parse_void(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  *ret = cfg_obj_new(pctx, type);
  return KEL_R_SUCCESS;
}

// Reads a plain decimal number: no sign, no spaces, digits only, at most 20 characters with
// leading zeros included. The output is written only on success.
static bool text_touint64(const std::string &s, std::uint64_t *v) {
  if (s.empty() || s.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tests for overflow before it can happen. For the largest value, 18446744073709551615, the
    // last step has n = 1844674407370955161 and d = 5, and the bound is exactly n, so it passes;
    // with d = 6 the bound drops by one and the number is refused.
    if (n > (UINT64_MAX - d) / 10) return false;
    n = n * 10 + d;
  }
  *v = n;
  return true;
}

kel_result_t cfg_parse_uint32(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  std::uint64_t v = 0;
  // Only an unquoted word counts as a number, so a quoted "5" is refused.
  if (pctx->tok.kind != cfg_token::string || !text_touint64(pctx->tok.text, &v)) {
    cfg_parser_error(pctx, true, "expected integer");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  if (v > UINT32_MAX) {
    cfg_parser_error(pctx, true, "integer out of range");
    return KEL_R_RANGE;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->u32 = static_cast<std::uint32_t>(v);
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_parse_uint64(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  std::uint64_t v = 0;
  if (pctx->tok.kind != cfg_token::string || !text_touint64(pctx->tok.text, &v)) {
    cfg_parser_error(pctx, true, "expected integer");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->u64 = v;
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}

// Matches without regard to case. False means the word is not a boolean at all; the value itself
// comes back through the pointer, which is left alone in that case.
static bool boolean_word(const char *s, bool *v) {
  static const struct {
    const char *w;
    bool v;
  } words[] = {{"yes", true}, {"true", true}, {"1", true},
               {"no", false}, {"false", false}, {"0", false}};
  for (const auto &w : words) {
    if (strcasecmp(s, w.w) == 0) {
      *v = w.v;
      return true;
    }
  }
  return false;
}

kel_result_t cfg_parse_boolean(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  bool v = false;
  if (pctx->tok.kind != cfg_token::string || !boolean_word(pctx->tok.text.c_str(), &v)) {
    cfg_parser_error(pctx, true, "boolean expected");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->boolean = v;
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}

// An enumeration; with boolean_too a boolean word gives a boolean object
// of the same type (printed as yes/no).
kel_result_t cfg_parse_enum(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_enumdef *>(type->of);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  if (pctx->tok.kind == cfg_token::string) {
    const char *s = pctx->tok.text.c_str();
    for (unsigned int i = 0; def->values[i] != nullptr; i++) {
      if (strcasecmp(s, def->values[i]) == 0) {
        cfg_obj_t *obj = cfg_obj_new(pctx, type);
        // The spelling of the table is stored and not that of the input, so later code can compare
        // the value with case.
        obj->str = def->values[i];
        cfg_consume(pctx);
        *ret = obj;
        return KEL_R_SUCCESS;
      }
    }
    bool v = false;
    // Booleans are tried only after the enumeration's own values, so a value that is also a
    // boolean word stays a string. The object made here has the boolean type, so callers of such a
    // setting must test cfg_obj_isboolean before they ask for a string.
    if (def->boolean_too && boolean_word(s, &v)) {
      extern const cfg_type_t cfg_type_boolean;
      cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_boolean);
      obj->boolean = v;
      cfg_consume(pctx);
      *ret = obj;
      return KEL_R_SUCCESS;
    }
  }
  std::string expect;
  if (def->boolean_too) expect = "yes, no, ";
  for (unsigned int i = 0; def->values[i] != nullptr; i++) {
    if (i != 0) expect += ", ";
    expect += def->values[i];
  }
  cfg_parser_error(pctx, true, "expected one of: %s", expect.c_str());
  return KEL_R_UNEXPECTEDTOKEN;
}

kel_result_t cfg_parse_qstring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  if (pctx->tok.kind != cfg_token::qstring) {
    cfg_parser_error(pctx, true, "expected quoted string");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->str = pctx->tok.text;
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}

// The object is made before the word is taken, so that it gets the word's own file and line. It
// must therefore be destroyed again when the token turns out to be of the wrong kind; cfg_get_word
// has reported that already.
static kel_result_t parse_string(cfg_parser_t *pctx, const cfg_type_t *type, bool quoted_ok,
                                 cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  r = cfg_get_word(pctx, quoted_ok, &obj->str);
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
  *ret = obj;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_parse_astring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  return parse_string(pctx, type, true, ret);
}

kel_result_t cfg_parse_ustring(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  return parse_string(pctx, type, false, ret);
}

// Fixed point "N[.NN]" in hundredths, and "N%".
kel_result_t cfg_parse_fixedpoint(cfg_parser_t *pctx, const cfg_type_t *type,
                                  cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const std::string &t = pctx->tok.text;
  // Without a dot, find gives npos, substr then takes the whole text as the integer part, and the
  // fraction is empty and counts as 0.
  std::size_t dot = t.find('.');
  std::string ip = t.substr(0, dot);
  std::string fp = dot == std::string::npos ? "" : t.substr(dot + 1);
  std::uint64_t i = 0, f = 0;
  if (pctx->tok.kind != cfg_token::string || !text_touint64(ip, &i) || fp.size() > 2 ||
      (!fp.empty() && !text_touint64(fp, &f)) || i > 99999999) {
    cfg_parser_error(pctx, true, "expected fixed point number");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  // A single digit after the dot means tenths: "1.5" has f = 5, which becomes 50, so the value is
  // 1 * 100 + 50 = 150, the same as for "1.50".
  if (fp.size() == 1) f *= 10;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->u32 = static_cast<std::uint32_t>(i * 100 + f);
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_parse_percentage(cfg_parser_t *pctx, const cfg_type_t *type,
                                  cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const std::string &t = pctx->tok.text;
  std::uint64_t v = 0;
  // The length test refuses a lone "%". The number must be whole, but it is not held to 100:
  // "150%" is accepted and stored as 150.
  if (pctx->tok.kind != cfg_token::string || t.size() < 2 || t.back() != '%' ||
      !text_touint64(t.substr(0, t.size() - 1), &v) || v > UINT32_MAX) {
    cfg_parser_error(pctx, true, "expected percentage");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->u32 = static_cast<std::uint32_t>(v);
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}

// ---------------------------------------------------------------- addresses

bool cfg_text_isaddress(cfg_parser_t *pctx, const std::string &text) {
  kel_netaddr_t na;
  return cfg_text_toaddr(pctx, text, &na, true) == KEL_R_SUCCESS;
}

// Turns text into an address; a colon decides that it is IPv6. No error is logged here, since
// callers also use this to find out whether a word is an address. IPv4 needs all four numbers,
// because inet_pton accepts no shortened form.
kel_result_t cfg_text_toaddr(cfg_parser_t *pctx, const std::string &text, kel_netaddr_t *na,
                             bool scope_ok) {
  struct in_addr in4;
  struct in6_addr in6;
  if (text.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, text.c_str(), &in4) == 1) {
      kel_netaddr_fromin(na, &in4);
      return KEL_R_SUCCESS;
    }
    return KEL_R_BADADDRESSFORM;
  }
  std::string a = text;
  std::string scope;
  std::size_t pct = a.find('%');
  // A "%" begins the zone, as in "fe80::1%2" or "fe80::1%eth0". It is cut off first because
  // inet_pton does not take it.
  if (pct != std::string::npos) {
    if (!scope_ok) return KEL_R_BADADDRESSFORM;
    scope = a.substr(pct + 1);
    a.resize(pct);
  }
  if (inet_pton(AF_INET6, a.c_str(), &in6) != 1) return KEL_R_BADADDRESSFORM;
  kel_netaddr_fromin6(na, &in6);
  if (pct != std::string::npos) {
    std::uint64_t z = 0;
    // A zone made of digits is used as the number itself, and anything else is looked up as an
    // interface name on this host. An empty zone or an unknown name fails.
    if (!text_touint64(scope, &z)) {
      pctx->lexer.invalidate();
      unsigned int idx = if_nametoindex(scope.c_str());
      if (idx == 0) return KEL_R_BADADDRESSFORM;
      z = idx;
    }
    if (z > UINT32_MAX) return KEL_R_BADADDRESSFORM;
    kel_netaddr_setzone(na, static_cast<std::uint32_t>(z));
  }
  return KEL_R_SUCCESS;
}

// addr | "*" [port N | port *]; which forms by cfg_sockaddrdef.
kel_result_t cfg_parse_sockaddr(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_sockaddrdef *>(type->of);
  // A type without a definition takes both address families and a port, but not "*".
  unsigned int flags = def != nullptr ? def->flags
                                      : (CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_PORTOK);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  kel_netaddr_t na;
  if (pctx->tok.kind == cfg_token::string && pctx->tok.text == "*" &&
      (flags & CFG_ADDR_WILDOK) != 0) {
    // The wildcard becomes the IPv4 any-address whenever IPv4 is allowed, and the IPv6 one only
    // for types that take IPv6 alone.
    if ((flags & CFG_ADDR_V4OK) != 0) {
      kel_netaddr_any(&na);
    } else {
      kel_netaddr_any6(&na);
    }
  } else if (pctx->tok.kind != cfg_token::string ||
             cfg_text_toaddr(pctx, pctx->tok.text, &na, true) != KEL_R_SUCCESS ||
             (na.family == AF_INET && (flags & CFG_ADDR_V4OK) == 0) ||
             (na.family == AF_INET6 && (flags & CFG_ADDR_V6OK) == 0)) {
    const char *what = (flags & (CFG_ADDR_V4OK | CFG_ADDR_V6OK)) ==
                               (CFG_ADDR_V4OK | CFG_ADDR_V6OK)
                           ? "IP address"
                           : ((flags & CFG_ADDR_V4OK) != 0 ? "IPv4 address" : "IPv6 address");
    cfg_parser_error(pctx, true, "expected %s%s", what,
                     (flags & CFG_ADDR_WILDOK) != 0 ? " or '*'" : "");
    cfg_obj_destroy(pctx, &obj);
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_consume(pctx);
  in_port_t port = 0;
  // The port is optional, and the word "port" is taken only for types that allow one. For other
  // types it stays in place as the next token, for whoever parses on.
  if ((flags & CFG_ADDR_PORTOK) != 0 && cfg_peek_word(pctx, "port")) {
    cfg_consume(pctx);
    r = cfg_peek(pctx);
    std::uint64_t v = 0;
    if (r != KEL_R_SUCCESS) {
      cfg_obj_destroy(pctx, &obj);
      return r;
    }
    if (pctx->tok.kind == cfg_token::string && pctx->tok.text == "*") {
      // "port *" is stored as 0, just like no port at all, so the two cannot be told apart later,
      // and printing leaves the port out for both.
      port = 0;
    } else if (pctx->tok.kind != cfg_token::string || !text_touint64(pctx->tok.text, &v) ||
               v > 65535) {
      cfg_parser_error(pctx, true, "expected port number or '*'");
      cfg_obj_destroy(pctx, &obj);
      return KEL_R_RANGE;
    } else {
      port = static_cast<in_port_t>(v);
    }
    cfg_consume(pctx);
  }
  kel_sockaddr_fromnetaddr(&obj->address().sa, &na, port);
  *ret = obj;
  return KEL_R_SUCCESS;
}

// addr[/len]; IPv4 may be shortened when a length follows ("10/8").
kel_result_t cfg_parse_netprefix(cfg_parser_t *pctx, const cfg_type_t *type,
                                 cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  if (pctx->tok.kind != cfg_token::string) {
    cfg_parser_error(pctx, true, "expected IP address or prefix");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  std::string text = pctx->tok.text;
  // The address is consumed to look for the slash behind it, so its text has been copied. The
  // object was made before this step to keep the address's own line.
  cfg_consume(pctx);
  bool haslen = cfg_peek_special(pctx, '/');
  kel_netaddr_t na;
  // A zone is refused here, as a prefix does not take one.
  r = cfg_text_toaddr(pctx, text, &na, false);
  if (r != KEL_R_SUCCESS && haslen && text.find(':') == std::string::npos) {
    // Shortened IPv4: up to four dotted numbers, the rest zero.
    unsigned int parts = 1;
    for (char c : text) parts += c == '.';
    std::string full = text;
    for (unsigned int i = parts; i < 4; i++) full += ".0";
    if (parts <= 4) r = cfg_text_toaddr(pctx, full, &na, false);
  }
  if (r != KEL_R_SUCCESS) {
    cfg_parser_error(pctx, false, "invalid IP address or prefix '%s'", text.c_str());
    cfg_obj_destroy(pctx, &obj);
    return KEL_R_BADADDRESSFORM;
  }
  // Without a length the prefix covers the whole address: 32 bits for IPv4 and 128 for IPv6. The
  // same number is the upper limit for a length that is given.
  unsigned int maxlen = na.family == AF_INET ? 32 : 128;
  unsigned int len = maxlen;
  if (haslen) {
    cfg_consume(pctx);
    r = cfg_peek(pctx);
    std::uint64_t v = 0;
    if (r != KEL_R_SUCCESS || pctx->tok.kind != cfg_token::string ||
        !text_touint64(pctx->tok.text, &v) || v > maxlen) {
      // If the peek itself failed, the lexer error has been reported already, so a message is
      // added only for a token that is not a valid length.
      if (r == KEL_R_SUCCESS) cfg_parser_error(pctx, true, "invalid prefix length");
      cfg_obj_destroy(pctx, &obj);
      return r != KEL_R_SUCCESS ? r : KEL_R_RANGE;
    }
    len = static_cast<unsigned int>(v);
    cfg_consume(pctx);
  }
  obj->address().na = na;
  obj->prefixlen = len;
  *ret = obj;
  return KEL_R_SUCCESS;
}

// ---------------------------------------------------------------- printing

void cfg_print_chars(cfg_printer *p, const char *text, std::size_t len) {
  p->f(p->closure, text, static_cast<int>(len));
}
void cfg_print_cstr(cfg_printer *p, const char *s) { cfg_print_chars(p, s, std::strlen(s)); }
void cfg_print_indent(cfg_printer *p) {
  for (int i = 0; i < p->indent; i++) cfg_print_chars(p, "\t", 1);
}
void cfg_print_obj(cfg_printer *p, const cfg_obj_t *obj) { obj->type->print(p, obj); }

void cfg_print_void(cfg_printer *, const cfg_obj_t *) {}
void cfg_print_uint32(cfg_printer *p, const cfg_obj_t *obj) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%u", obj->u32);
  cfg_print_cstr(p, buf);
}
void cfg_print_uint64(cfg_printer *p, const cfg_obj_t *obj) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%llu", static_cast<unsigned long long>(obj->u64));
  cfg_print_cstr(p, buf);
}
void cfg_print_boolean(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_cstr(p, obj->boolean ? "yes" : "no");
}
void cfg_print_ustring(cfg_printer *p, const cfg_obj_t *obj) {
  if (REP(obj) == cfg_rep_boolean) {
    cfg_print_boolean(p, obj);
    return;
  }
  cfg_print_chars(p, obj->str.data(), obj->str.size());
}
// Quotes and backslashes are escaped, so the text reads back the same.
void cfg_print_qstring(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_chars(p, "\"", 1);
  const std::string_view s = obj->str;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); i++) {
    if (s[i] == '"' || s[i] == '\\') {
      cfg_print_chars(p, s.data() + start, i - start);
      cfg_print_chars(p, "\\", 1);
      // The quote or backslash itself is not written here: it becomes the first character of the
      // next piece. For a"b the pieces are a, then the added backslash, then "b.
      start = i;
    }
  }
  cfg_print_chars(p, s.data() + start, s.size() - start);
  cfg_print_chars(p, "\"", 1);
}
void cfg_print_secret(cfg_printer *p, const cfg_obj_t *obj) {
  if ((p->flags & CFG_PRINTER_XKEY) != 0) {
    cfg_print_cstr(p, "\"*****\"");
  } else {
    cfg_print_qstring(p, obj);
  }
}
void cfg_print_fixedpoint(cfg_printer *p, const cfg_obj_t *obj) {
  char buf[32];
  // Two digits are always written after the dot, so 150 prints as 1.50 and 5 as 0.05. Without the
  // padding the latter would read as half.
  std::snprintf(buf, sizeof(buf), "%u.%02u", obj->u32 / 100, obj->u32 % 100);
  cfg_print_cstr(p, buf);
}
void cfg_print_percentage(cfg_printer *p, const cfg_obj_t *obj) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%u%%", obj->u32);
  cfg_print_cstr(p, buf);
}

// A zone is printed as a number even when the configuration named an interface, and
// cfg_text_toaddr reads that number back without a lookup. Zone 0 means none and is left out.
static void print_addr(cfg_printer *p, const kel_netaddr_t *na) {
  char buf[KEL_NETADDR_FORMATSIZE + 16];
  char text[INET6_ADDRSTRLEN + 1];
  if (na->family == AF_INET) {
    inet_ntop(AF_INET, &na->type.in, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &na->type.in6, text, sizeof(text));
  }
  std::uint32_t zone = na->family == AF_INET6 ? kel_netaddr_getzone(na) : 0;
  if (zone != 0) {
    std::snprintf(buf, sizeof(buf), "%s%%%u", text, zone);
  } else {
    std::snprintf(buf, sizeof(buf), "%s", text);
  }
  cfg_print_cstr(p, buf);
}

void cfg_print_sockaddr(cfg_printer *p, const cfg_obj_t *obj) {
  const kel_sockaddr_t *sa = cfg_obj_assockaddr(obj);
  kel_netaddr_t na;
  kel_netaddr_fromsockaddr(&na, sa);
  const auto *def = static_cast<const cfg_sockaddrdef *>(obj->type->of);
  // The any-address turns back into "*" only for types that accept the wildcard. For others it is
  // printed as an address, since "*" could not be parsed again.
  bool wild = def != nullptr && (def->flags & CFG_ADDR_WILDOK) != 0;
  static const struct in6_addr any6 = IN6ADDR_ANY_INIT;
  if (wild && ((na.family == AF_INET && na.type.in.s_addr == INADDR_ANY) ||
               (na.family == AF_INET6 &&
                std::memcmp(&na.type.in6, &any6, sizeof(any6)) == 0))) {
    cfg_print_cstr(p, "*");
  } else {
    print_addr(p, &na);
  }
  in_port_t port = kel_sockaddr_getport(sa);
  if (port != 0) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), " port %u", port);
    cfg_print_cstr(p, buf);
  }
}

void cfg_print_netprefix(cfg_printer *p, const cfg_obj_t *obj) {
  kel_netaddr_t na;
  unsigned int prefixlen = 0;
  cfg_obj_asnetprefix(obj, &na, &prefixlen);
  print_addr(p, &na);
  unsigned int maxlen = na.family == AF_INET ? 32 : 128;
  if (obj->prefixlen != maxlen) {
    char buf[16];
    std::snprintf(buf, sizeof(buf), "/%u", obj->prefixlen);
    cfg_print_cstr(p, buf);
  }
}

// Prints the tree from its top object with no indentation; each type's print function writes its
// own part and calls cfg_print_obj for what lies inside. The flags travel along in the printer,
// and cfg_print passes none, so secrets are masked only when a caller asks for it here.
void cfg_printx(const cfg_obj_t *obj, unsigned int flags,
                void (*f)(void *closure, const char *text, int textlen), void *closure) {
  REQUIRE(obj != nullptr && f != nullptr);
  cfg_printer p{f, closure, flags, 0};
  cfg_print_obj(&p, obj);
}

void cfg_print(const cfg_obj_t *obj, void (*f)(void *closure, const char *text, int textlen),
               void *closure) {
  cfg_printx(obj, 0, f, closure);
}
