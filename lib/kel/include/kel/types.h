// Forward declarations of the base library's object types, so headers can
// name each other's types without including each other.
#pragma once

#include <cstddef>
#include <cstdint>

using kel_result_t = unsigned int;

// Each pair here names an incomplete struct and its alias: enough for pointers and references,
// while sizeof, member access or a by-value member needs the definition.
struct kel_mem;            using kel_mem_t = kel_mem;
struct kel_mempool;        using kel_mempool_t = kel_mempool;
struct kel_buffer;         using kel_buffer_t = kel_buffer;
struct kel_region;         using kel_region_t = kel_region;
// Borrows its bytes: kel_lex_getcomment points one into the lexer's own string, which the next
// token read clears.
struct kel_textregion;     using kel_textregion_t = kel_textregion;
// kel_timerevent embeds one by value, so timer.h has to include kel/event.h as well.
struct kel_event;          using kel_event_t = kel_event;
struct kel_task;           using kel_task_t = kel_task;
struct kel_taskmgr;        using kel_taskmgr_t = kel_taskmgr;
struct kel_timer;          using kel_timer_t = kel_timer;
struct kel_timermgr;       using kel_timermgr_t = kel_timermgr;
struct kel_socket;         using kel_socket_t = kel_socket;
struct kel_socketmgr;      using kel_socketmgr_t = kel_socketmgr;
struct kel_socketevent;    using kel_socketevent_t = kel_socketevent;
struct kel_sockaddr;       using kel_sockaddr_t = kel_sockaddr;
struct kel_netaddr;        using kel_netaddr_t = kel_netaddr;
struct kel_interfaceiter;  using kel_interfaceiter_t = kel_interfaceiter;
struct kel_portset;        using kel_portset_t = kel_portset;
struct kel_log;            using kel_log_t = kel_log;
struct kel_logconfig;      using kel_logconfig_t = kel_logconfig;
struct kel_logcategory;    using kel_logcategory_t = kel_logcategory;
struct kel_logmodule;      using kel_logmodule_t = kel_logmodule;
struct kel_entropy;        using kel_entropy_t = kel_entropy;
struct kel_entropysource;  using kel_entropysource_t = kel_entropysource;
struct kel_hash;           using kel_hash_t = kel_hash;
struct kel_quota;          using kel_quota_t = kel_quota;
struct kel_stats;          using kel_stats_t = kel_stats;
struct kel_heap;           using kel_heap_t = kel_heap;
struct kel_symtab;         using kel_symtab_t = kel_symtab;
// Defined inside lex.cpp, so callers hold just a pointer; kel_lex_destroy runs the destructor by
// hand before returning the memory, because kel_lex_create built the object with placement new.
struct kel_lex;            using kel_lex_t = kel_lex;
// Not opaque: time.h defines it as two unsigned ints that default to zero, so callers can keep one
// by value.
struct kel_time;           using kel_time_t = kel_time;
struct kel_interval;       using kel_interval_t = kel_interval;
struct kel_rwlock;         using kel_rwlock_t = kel_rwlock;
struct kel_httpdmgr;       using kel_httpdmgr_t = kel_httpdmgr;

using kel_stdtime_t = std::uint32_t;
using kel_eventtype_t = unsigned int;
using kel_eventclass_t = unsigned int;

// An event handler: the task it runs on and the event it receives; the
// handler owns the event and frees it unless it reuses it.
using kel_taskaction_t = void (*)(kel_task_t *task, kel_event_t *event);

// Copying a token does not copy its text: string tokens point into the lexer's single data buffer,
// which the next token read overwrites.
struct kel_token;          using kel_token_t = kel_token;
struct kel_dir;            using kel_dir_t = kel_dir;
struct kel_direntry;       using kel_direntry_t = kel_direntry;
