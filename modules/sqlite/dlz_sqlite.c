/*
 * An external database module over SQLite: zones served from one table of
 * records, what an operator starts from (see README.md beside this file).
 *
 *   records(zone, name, ttl, type, data)  the zones' records; zone absolute
 *                                          without the final dot, name
 *                                          relative to it ("@" the apex)
 *   xfr(zone, client)                      who may transfer a zone (address)
 *   writeable(zone, signer)                zones that take updates, and the
 *                                          key name allowed to sign them
 *
 * Every lookup is a prepared statement.  The module is thread-safe: each
 * thread that calls it gets a connection of its own.  Whether a name
 * without records exists (it has names below it) is read from a sorted
 * list of each zone's names and their parents, kept per connection and
 * made again whenever the database changed.
 */
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <sqlite3.h>

#include "kestrel_dlz_module.h"

enum {
  Q_LOOKUP,
  Q_NAMES,
  Q_FINDZONE,
  Q_ALLNODES,
  Q_XFR,
  Q_WRITEABLE,
  Q_ISWRITEABLE,
  Q_SIGNER,
  Q_ADD,
  Q_SUB,
  Q_DELROW,
  Q_DEL,
  Q_COUNT
};

static const char *const queries[Q_COUNT] = {
    [Q_LOOKUP] = "SELECT ttl, type, data FROM records WHERE zone = ?1 AND name = ?2",
    [Q_NAMES] = "SELECT DISTINCT name FROM records WHERE zone = ?1",
    [Q_FINDZONE] = "SELECT 1 FROM records WHERE zone = ?1 LIMIT 1",
    [Q_ALLNODES] = "SELECT name, ttl, type, data FROM records WHERE zone = ?1",
    [Q_XFR] = "SELECT 1 FROM xfr WHERE zone = ?1 AND client = ?2 LIMIT 1",
    [Q_WRITEABLE] = "SELECT DISTINCT zone FROM writeable",
    [Q_ISWRITEABLE] = "SELECT 1 FROM writeable WHERE zone = ?1 LIMIT 1",
    [Q_SIGNER] = "SELECT 1 FROM writeable WHERE zone = ?1 AND lower(signer) = lower(?2) LIMIT 1",
    [Q_ADD] = "INSERT INTO records (zone, name, ttl, type, data) VALUES (?1, ?2, ?3, ?4, ?5)",
    [Q_SUB] = "SELECT rowid, data FROM records WHERE zone = ?1 AND name = ?2 AND type = ?3",
    [Q_DELROW] = "DELETE FROM records WHERE rowid = ?1",
    [Q_DEL] = "DELETE FROM records WHERE zone = ?1 AND name = ?2 AND type = ?3",
};

/* Room for the text of any name (escaped bytes take four characters):
 * a text cut short would be some other name. */
#define NAME_TEXT_SIZE 1025

/* The names of one zone that exist, with the parents of each. */
struct names {
  char zone[NAME_TEXT_SIZE];
  char **sorted;
  size_t count;
  long long data_version;
  int total_changes;
};

/* One thread's connection and its statements. */
struct conn {
  sqlite3 *db;
  sqlite3_stmt *stmt[Q_COUNT];
  struct names *names;
  size_t nnames;
};

struct instance {
  char *path;
  pthread_key_t key;
  log_t *log;
  dns_sdlz_putrr_t *putrr;
  dns_sdlz_putnamedrr_t *putnamedrr;
  dns_dlz_writeablezone_t *writeable_zone;
  /* Every connection made, so that destroy closes them all. */
  pthread_mutex_t lock;
  struct conn **conns;
  size_t nconns;
};

/* An update's transaction, on the connection that opened it. */
struct version {
  struct conn *c;
  char zone[NAME_TEXT_SIZE];
};

static void logf_(struct instance *in, int level, const char *fmt, ...) {
  if (in->log == NULL) return;
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  in->log(level, "dlz_sqlite: %s", buf);
}

static void names_clear(struct names *n) {
  for (size_t i = 0; i < n->count; i++) free(n->sorted[i]);
  free(n->sorted);
  n->sorted = NULL;
  n->count = 0;
}

static void conn_close(struct conn *c) {
  for (size_t i = 0; i < c->nnames; i++) names_clear(&c->names[i]);
  free(c->names);
  for (int i = 0; i < Q_COUNT; i++) sqlite3_finalize(c->stmt[i]);
  sqlite3_close(c->db);
  free(c);
}

static struct conn *conn_open(struct instance *in) {
  struct conn *c = calloc(1, sizeof(*c));
  if (c == NULL) return NULL;
  if (sqlite3_open_v2(in->path, &c->db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, NULL) !=
      SQLITE_OK) {
    logf_(in, DLZ_LOG_ERROR, "cannot open '%s': %s", in->path,
          c->db != NULL ? sqlite3_errmsg(c->db) : "out of memory");
    conn_close(c);
    return NULL;
  }
  sqlite3_busy_timeout(c->db, 5000);
  for (int i = 0; i < Q_COUNT; i++) {
    if (sqlite3_prepare_v2(c->db, queries[i], -1, &c->stmt[i], NULL) != SQLITE_OK) {
      /* A database without the optional tables still serves its records. */
      if (i == Q_LOOKUP || i == Q_NAMES || i == Q_FINDZONE ||
          i == Q_ALLNODES) {
        logf_(in, DLZ_LOG_ERROR, "'%s': %s", in->path, sqlite3_errmsg(c->db));
        conn_close(c);
        return NULL;
      }
      c->stmt[i] = NULL;
    }
  }
  return c;
}

/* The calling thread's connection, made on its first call. */
static struct conn *conn_get(struct instance *in) {
  struct conn *c = pthread_getspecific(in->key);
  if (c != NULL) return c;
  c = conn_open(in);
  if (c == NULL) return NULL;
  pthread_mutex_lock(&in->lock);
  struct conn **grown = realloc(in->conns, (in->nconns + 1) * sizeof(*grown));
  if (grown == NULL) {
    pthread_mutex_unlock(&in->lock);
    conn_close(c);
    return NULL;
  }
  in->conns = grown;
  in->conns[in->nconns++] = c;
  pthread_mutex_unlock(&in->lock);
  pthread_setspecific(in->key, c);
  return c;
}

/* Ends a use of a statement: no text of the caller stays bound. */
static void stmt_done(sqlite3_stmt *s) {
  if (s == NULL) return;
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
}

/* The texts are bound without a copy: every use ends with stmt_done
 * while they are still there. */
static sqlite3_stmt *stmt_bind(struct conn *c, int q, const char *a, const char *b) {
  sqlite3_stmt *s = c->stmt[q];
  if (s == NULL) return NULL;
  stmt_done(s);
  if (a != NULL) sqlite3_bind_text(s, 1, a, -1, SQLITE_STATIC);
  if (b != NULL) sqlite3_bind_text(s, 2, b, -1, SQLITE_STATIC);
  return s;
}

/* Lower case, as names are stored; 0 when the text does not fit. */
static int lower(char *dst, const char *src, size_t size) {
  size_t i = 0;
  for (; src[i] != '\0' && i + 1 < size; i++) {
    char ch = src[i];
    dst[i] = (ch >= 'A' && ch <= 'Z') ? (char)(ch - 'A' + 'a') : ch;
  }
  dst[i] = '\0';
  return src[i] == '\0';
}

/* A stored TTL as served: one beyond 2^31 - 1 (or below zero) means zero,
 * as in a zone file, rather than wrapping into some other valid TTL. */
static uint32_t column_ttl(sqlite3_stmt *s, int col) {
  sqlite3_int64 ttl = sqlite3_column_int64(s, col);
  return ttl < 0 || ttl > 0x7fffffff ? 0 : (uint32_t)ttl;
}

/* The text of `name`'s parent: what follows its first label, or NULL for
 * a single label.  A dot escaped inside a label ("a\.b" is one label, so
 * is "a\046b") ends nothing. */
static const char *parent_text(const char *name) {
  for (const char *p = name; *p != '\0'; p++) {
    if (*p == '\\') {
      if (p[1] >= '0' && p[1] <= '9' && p[2] >= '0' && p[2] <= '9' && p[3] >= '0' && p[3] <= '9')
        p += 3;
      else if (p[1] != '\0')
        p++;
      continue;
    }
    if (*p == '.') return p + 1;
  }
  return NULL;
}

/* Whether the character at `at` of `text` is a dot between labels (not
 * one escaped by an odd run of backslashes before it). */
static int label_dot(const char *text, size_t at) {
  if (text[at] != '.') return 0;
  size_t backslashes = 0;
  while (backslashes < at && text[at - 1 - backslashes] == '\\') backslashes++;
  return backslashes % 2 == 0;
}

static int cmp_names(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The version of the data the connection's last statement read: it
 * changes with every commit, this connection's or another's.  Asked of
 * the pager, so it costs no statement of its own. */
static long long data_version(struct conn *c) {
  unsigned int v = 0;
  if (sqlite3_file_control(c->db, "main", SQLITE_FCNTL_DATA_VERSION, &v) != SQLITE_OK)
    return -1;
  return v;
}

/* Reads the zone's names again: each stored name and every parent of it
 * inside the zone ("a.b" gives "a.b" and "b"). */
static int names_load(struct conn *c, struct names *n) {
  names_clear(n);
  size_t cap = 0;
  sqlite3_stmt *s = stmt_bind(c, Q_NAMES, n->zone, NULL);
  int rc, ok = 1;
  while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    const char *name = (const char *)sqlite3_column_text(s, 0);
    for (const char *p = name; ok && p != NULL && *p != '\0';) {
      if (n->count == cap) {
        cap = cap == 0 ? 256 : cap * 2;
        char **grown = realloc(n->sorted, cap * sizeof(*grown));
        if (grown == NULL) {
          ok = 0;
          break;
        }
        n->sorted = grown;
      }
      n->sorted[n->count] = strdup(p);
      if (n->sorted[n->count] == NULL) ok = 0;
      else n->count++;
      p = parent_text(p);
    }
  }
  stmt_done(s);
  if (!ok || rc != SQLITE_DONE) {
    names_clear(n);
    return 0;
  }
  qsort(n->sorted, n->count, sizeof(*n->sorted), cmp_names);
  n->data_version = data_version(c);
  n->total_changes = sqlite3_total_changes(c->db);
  return 1;
}

/* Whether `name` of `zone` exists: -1 when that cannot be read. */
static int name_exists(struct conn *c, const char *zone, const char *name) {
  struct names *n = NULL;
  for (size_t i = 0; i < c->nnames; i++)
    if (strcmp(c->names[i].zone, zone) == 0) n = &c->names[i];
  if (n == NULL) {
    struct names *grown = realloc(c->names, (c->nnames + 1) * sizeof(*grown));
    if (grown == NULL) return -1;
    c->names = grown;
    n = &c->names[c->nnames++];
    memset(n, 0, sizeof(*n));
    snprintf(n->zone, sizeof(n->zone), "%s", zone);
    n->data_version = -1;
  }
  /* The lookup just made read the data of that version: the list is
   * made again when it differs from the one the list was read at. */
  if (n->data_version != data_version(c) || n->total_changes != sqlite3_total_changes(c->db)) {
    if (!names_load(c, n)) return -1;
  }
  return bsearch(&name, n->sorted, n->count, sizeof(*n->sorted), cmp_names) != NULL;
}

/* SQLite's memory statistics take one process-wide lock around every
 * allocation of every connection; nothing here reads them.  This is only
 * possible before the library's first use (else it stays as it is). */
static pthread_once_t sqlite_once = PTHREAD_ONCE_INIT;
static void sqlite_setup(void) { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

int dlz_version(unsigned int *flags) {
  *flags |= DLZ_FLAG_THREADSAFE;
  return DLZ_DLOPEN_VERSION;
}

int dlz_create(const char *dlzname, unsigned int argc, char *argv[], void **dbdata, ...) {
  struct instance *in = calloc(1, sizeof(*in));
  if (in == NULL) return DLZ_R_NOMEMORY;
  va_list ap;
  va_start(ap, dbdata);
  for (const char *name = va_arg(ap, const char *); name != NULL;
       name = va_arg(ap, const char *)) {
    void *fn = va_arg(ap, void *);
    if (strcmp(name, "log") == 0) in->log = (log_t *)fn;
    else if (strcmp(name, "putrr") == 0) in->putrr = (dns_sdlz_putrr_t *)fn;
    else if (strcmp(name, "putnamedrr") == 0) in->putnamedrr = (dns_sdlz_putnamedrr_t *)fn;
    else if (strcmp(name, "writeable_zone") == 0)
      in->writeable_zone = (dns_dlz_writeablezone_t *)fn;
  }
  va_end(ap);
  if (argc != 2 || in->putrr == NULL || in->putnamedrr == NULL) {
    logf_(in, DLZ_LOG_ERROR, "'%s': usage: database \"dlopen %s <database file>\"", dlzname,
          argc > 0 ? argv[0] : "dlz_sqlite.so");
    free(in);
    return DLZ_R_FAILURE;
  }
  in->path = strdup(argv[1]);
  pthread_mutex_init(&in->lock, NULL);
  if (in->path == NULL || pthread_key_create(&in->key, NULL) != 0) {
    pthread_mutex_destroy(&in->lock);
    free(in->path);
    free(in);
    return DLZ_R_NOMEMORY;
  }
  pthread_once(&sqlite_once, sqlite_setup);
  /* Open once now, so that a missing or broken file fails the load. */
  if (conn_get(in) == NULL) {
    dlz_destroy(in);
    return DLZ_R_FAILURE;
  }
  logf_(in, DLZ_LOG_INFO, "'%s' serves zones from '%s'", dlzname, in->path);
  *dbdata = in;
  return DLZ_R_SUCCESS;
}

void dlz_destroy(void *dbdata) {
  struct instance *in = dbdata;
  for (size_t i = 0; i < in->nconns; i++) conn_close(in->conns[i]);
  free(in->conns);
  pthread_key_delete(in->key);
  pthread_mutex_destroy(&in->lock);
  free(in->path);
  free(in);
}

int dlz_findzonedb(void *dbdata, const char *name) {
  struct conn *c = conn_get(dbdata);
  if (c == NULL) return DLZ_R_FAILURE;
  char zone[NAME_TEXT_SIZE];
  if (!lower(zone, name, sizeof(zone))) return DLZ_R_NOTFOUND;
  sqlite3_stmt *s = stmt_bind(c, Q_FINDZONE, zone, NULL);
  int rc = sqlite3_step(s);
  stmt_done(s);
  if (rc == SQLITE_ROW) return DLZ_R_SUCCESS;
  return rc == SQLITE_DONE ? DLZ_R_NOTFOUND : DLZ_R_FAILURE;
}

int dlz_lookup(const char *zone, const char *name, void *dbdata, dns_sdlzlookup_t *lookup,
               dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo) {
  (void)methods;
  (void)clientinfo;
  struct instance *in = dbdata;
  struct conn *c = conn_get(in);
  if (c == NULL) return DLZ_R_FAILURE;
  sqlite3_stmt *s = stmt_bind(c, Q_LOOKUP, zone, name);
  int found = 0, rc, result = DLZ_R_SUCCESS;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    const char *type = (const char *)sqlite3_column_text(s, 1);
    const char *data = (const char *)sqlite3_column_text(s, 2);
    if (type == NULL || data == NULL) continue;
    found = 1;
    if (in->putrr(lookup, type, column_ttl(s, 0), data) != DLZ_R_SUCCESS) {
      logf_(in, DLZ_LOG_ERROR, "zone '%s', name '%s': bad %s record '%s'", zone, name, type,
            data);
      result = DLZ_R_FAILURE;
    }
  }
  stmt_done(s);
  if (rc != SQLITE_DONE) return DLZ_R_FAILURE;
  if (result != DLZ_R_SUCCESS || found) return result;
  if (strcmp(name, "@") == 0) return DLZ_R_SUCCESS;
  /* A name with names below it exists even without records of its own. */
  switch (name_exists(c, zone, name)) {
    case 1:
      return DLZ_R_SUCCESS;
    case 0:
      return DLZ_R_NOTFOUND;
    default:
      return DLZ_R_FAILURE;
  }
}

int dlz_allnodes(const char *zone, void *dbdata, dns_sdlzallnodes_t *allnodes) {
  struct instance *in = dbdata;
  struct conn *c = conn_get(in);
  if (c == NULL) return DLZ_R_FAILURE;
  sqlite3_stmt *s = stmt_bind(c, Q_ALLNODES, zone, NULL);
  int rc, result = DLZ_R_SUCCESS;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW && result == DLZ_R_SUCCESS) {
    const char *name = (const char *)sqlite3_column_text(s, 0);
    const char *type = (const char *)sqlite3_column_text(s, 2);
    const char *data = (const char *)sqlite3_column_text(s, 3);
    if (name == NULL || type == NULL || data == NULL) continue;
    result = in->putnamedrr(allnodes, name, type, column_ttl(s, 1), data);
    if (result != DLZ_R_SUCCESS)
      logf_(in, DLZ_LOG_ERROR, "zone '%s', name '%s': bad %s record '%s'", zone, name, type,
            data);
  }
  stmt_done(s);
  if (result != DLZ_R_SUCCESS) return result;
  return rc == SQLITE_DONE || rc == SQLITE_ROW ? DLZ_R_SUCCESS : DLZ_R_FAILURE;
}

int dlz_allowzonexfr(void *dbdata, const char *name, const char *client) {
  struct instance *in = dbdata;
  int r = dlz_findzonedb(dbdata, name);
  if (r != DLZ_R_SUCCESS) return r;
  struct conn *c = conn_get(in);
  if (c == NULL || c->stmt[Q_XFR] == NULL) return DLZ_R_NOPERM;
  char zone[NAME_TEXT_SIZE];
  if (!lower(zone, name, sizeof(zone))) return DLZ_R_NOPERM;
  sqlite3_stmt *s = stmt_bind(c, Q_XFR, zone, client);
  int rc = sqlite3_step(s);
  stmt_done(s);
  if (rc == SQLITE_ROW) return DLZ_R_SUCCESS;
  logf_(in, DLZ_LOG_INFO, "transfer of '%s' to %s not in the xfr table", zone, client);
  return DLZ_R_NOPERM;
}

int dlz_configure(dns_view_t *view, void *dbdata) {
  struct instance *in = dbdata;
  struct conn *c = conn_get(in);
  if (c == NULL) return DLZ_R_FAILURE;
  if (c->stmt[Q_WRITEABLE] == NULL || in->writeable_zone == NULL) return DLZ_R_SUCCESS;
  sqlite3_stmt *s = stmt_bind(c, Q_WRITEABLE, NULL, NULL);
  int rc, result = DLZ_R_SUCCESS;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW && result == DLZ_R_SUCCESS) {
    const char *zone = (const char *)sqlite3_column_text(s, 0);
    if (zone == NULL) continue;
    char copy[NAME_TEXT_SIZE];
    if (!lower(copy, zone, sizeof(copy))) {
      logf_(in, DLZ_LOG_ERROR, "writeable zone name too long: '%.64s...'", zone);
      continue;
    }
    result = in->writeable_zone(view, copy);
    if (result == DLZ_R_SUCCESS) logf_(in, DLZ_LOG_INFO, "zone '%s' takes updates", copy);
  }
  stmt_done(s);
  return result;
}

/* The zone of an absolute owner name among the writeable ones is the
 * version's zone; the owner must lie in it. */
static int relative_owner(const char *zone, const char *owner, char *out, size_t size) {
  char name[NAME_TEXT_SIZE];
  if (!lower(name, owner, sizeof(name))) return 0;
  size_t n = strlen(name);
  if (n > 0 && name[n - 1] == '.') name[--n] = '\0';
  size_t z = strlen(zone);
  if (n == z && strcmp(name, zone) == 0) {
    snprintf(out, size, "@");
    return 1;
  }
  if (n > z + 1 && label_dot(name, n - z - 1) && strcmp(name + n - z, zone) == 0) {
    snprintf(out, size, "%.*s", (int)(n - z - 1), name);
    return 1;
  }
  return 0;
}

bool dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type,
                  const char *key, uint32_t keydatalen, unsigned char *keydata, void *dbdata) {
  (void)tcpaddr;
  (void)type;
  (void)key;
  (void)keydatalen;
  (void)keydata;
  struct instance *in = dbdata;
  struct conn *c = conn_get(in);
  if (c == NULL || c->stmt[Q_ISWRITEABLE] == NULL || c->stmt[Q_SIGNER] == NULL ||
      signer == NULL || signer[0] == '\0')
    return false;
  /* The signer must be listed for the name's own zone, the closest
   * enclosing writeable one: a parent zone's key has no say in a zone
   * below it. */
  char lname[NAME_TEXT_SIZE];
  if (!lower(lname, name, sizeof(lname))) return false;
  for (const char *z = lname; z != NULL; z = parent_text(z)) {
    sqlite3_stmt *s = stmt_bind(c, Q_ISWRITEABLE, z, NULL);
    int rc = sqlite3_step(s);
    stmt_done(s);
    if (rc != SQLITE_ROW) continue;
    s = stmt_bind(c, Q_SIGNER, z, signer);
    rc = sqlite3_step(s);
    stmt_done(s);
    if (rc == SQLITE_ROW) return true;
    break;
  }
  logf_(in, DLZ_LOG_INFO, "update of '%s' by '%s' not allowed", name, signer);
  return false;
}

int dlz_newversion(const char *zone, void *dbdata, void **versionp) {
  struct instance *in = dbdata;
  struct conn *c = conn_get(in);
  if (c == NULL) return DLZ_R_FAILURE;
  struct version *v = calloc(1, sizeof(*v));
  if (v == NULL) return DLZ_R_NOMEMORY;
  v->c = c;
  if (!lower(v->zone, zone, sizeof(v->zone))) {
    free(v);
    return DLZ_R_FAILURE;
  }
  char *err = NULL;
  if (sqlite3_exec(c->db, "BEGIN IMMEDIATE", NULL, NULL, &err) != SQLITE_OK) {
    logf_(in, DLZ_LOG_ERROR, "zone '%s': cannot begin an update: %s", zone,
          err != NULL ? err : "?");
    sqlite3_free(err);
    free(v);
    return DLZ_R_FAILURE;
  }
  *versionp = v;
  return DLZ_R_SUCCESS;
}

/* Ends the version's transaction; a commit that fails (the file locked
 * by another connection past the busy timeout, a full disk) is rolled
 * back, so the update is either stored whole or not at all. */
static int end_version(const char *zone, bool commit, struct instance *in, void **versionp) {
  struct version *v = *versionp;
  *versionp = NULL;
  if (v == NULL) return DLZ_R_FAILURE;
  char *err = NULL;
  int result = DLZ_R_SUCCESS;
  if (sqlite3_exec(v->c->db, commit ? "COMMIT" : "ROLLBACK", NULL, NULL, &err) != SQLITE_OK) {
    logf_(in, DLZ_LOG_ERROR, "zone '%s': %s failed: %s", zone, commit ? "commit" : "rollback",
          err != NULL ? err : "?");
    sqlite3_free(err);
    if (sqlite3_get_autocommit(v->c->db) == 0)
      sqlite3_exec(v->c->db, "ROLLBACK", NULL, NULL, NULL);
    result = DLZ_R_FAILURE;
  }
  free(v);
  return result;
}

void dlz_closeversion(const char *zone, bool commit, void *dbdata, void **versionp) {
  (void)end_version(zone, commit, dbdata, versionp);
}

int dlz_commitversion(const char *zone, void *dbdata, void **versionp) {
  return end_version(zone, true, dbdata, versionp);
}

/* "owner<TAB>ttl<TAB>class<TAB>type<TAB>rdata" into its fields. */
static int split_record(char *line, char **owner, long *ttl, char **type, char **data) {
  char *fields[5];
  char *p = line;
  for (int i = 0; i < 4; i++) {
    fields[i] = p;
    p = strchr(p, '\t');
    if (p == NULL) return 0;
    *p++ = '\0';
  }
  fields[4] = p;
  char *end = NULL;
  *ttl = strtol(fields[1], &end, 10);
  if (end == fields[1] || *end != '\0' || *ttl < 0) return 0;
  *owner = fields[0];
  *type = fields[3];
  *data = fields[4];
  return 1;
}

/* Record data as compared for removal: words separated by single blanks,
 * names with or without their final dot alike ("mail.example.com." as
 * stored by an update, "mail.example.com" as an operator writes it). */
static void normalise(const char *in, char *out, size_t size) {
  size_t n = 0;
  while (*in == ' ' || *in == '\t') in++;
  while (*in != '\0' && n + 1 < size) {
    if (*in == ' ' || *in == '\t') {
      while (*in == ' ' || *in == '\t') in++;
      if (*in != '\0') out[n++] = ' ';
      continue;
    }
    if (*in == '.' && (in[1] == ' ' || in[1] == '\t' || in[1] == '\0') && n > 0 &&
        out[n - 1] != ' ') {
      in++;
      continue;
    }
    out[n++] = *in++;
  }
  out[n] = '\0';
}

/* Removes the rows of the owner and type whose data is `data`: the whole
 * texts are compared, however long. */
static int subtract(struct conn *c, const char *zone, const char *name, const char *type,
                    const char *data) {
  size_t want_size = strlen(data) + 1, have_size = want_size;
  char *want = malloc(want_size), *have = malloc(have_size);
  if (want == NULL || have == NULL) {
    free(want);
    free(have);
    return DLZ_R_NOMEMORY;
  }
  normalise(data, want, want_size);
  sqlite3_stmt *s = stmt_bind(c, Q_SUB, zone, name);
  sqlite3_bind_text(s, 3, type, -1, SQLITE_TRANSIENT);
  /* Every matching row goes, however many copies the table holds. */
  sqlite3_int64 *rows = NULL;
  size_t nrows = 0, cap = 0;
  int rc = SQLITE_DONE, ok = 1;
  while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
    const char *text = (const char *)sqlite3_column_text(s, 1);
    if (text == NULL) continue;
    /* A stored text longer than the wanted one may still normalise to it
     * (blanks, final dots): it needs room of its own. */
    size_t need = (size_t)sqlite3_column_bytes(s, 1) + 1;
    if (need > have_size) {
      char *grown = realloc(have, need);
      if (grown == NULL) {
        ok = 0;
        break;
      }
      have = grown;
      have_size = need;
    }
    normalise(text, have, have_size);
    if (strcmp(have, want) != 0) continue;
    if (nrows == cap) {
      cap = cap == 0 ? 16 : cap * 2;
      sqlite3_int64 *grown = realloc(rows, cap * sizeof(*grown));
      if (grown == NULL) {
        ok = 0;
        break;
      }
      rows = grown;
    }
    rows[nrows++] = sqlite3_column_int64(s, 0);
  }
  stmt_done(s);
  free(want);
  free(have);
  int result = !ok ? DLZ_R_NOMEMORY : rc != SQLITE_DONE ? DLZ_R_FAILURE : DLZ_R_SUCCESS;
  for (size_t i = 0; result == DLZ_R_SUCCESS && i < nrows; i++) {
    sqlite3_stmt *d = stmt_bind(c, Q_DELROW, NULL, NULL);
    sqlite3_bind_int64(d, 1, rows[i]);
    if (sqlite3_step(d) != SQLITE_DONE) result = DLZ_R_FAILURE;
    stmt_done(d);
  }
  free(rows);
  return result;
}

static int modify(int q, const char *rdatastr, void *dbdata, void *version) {
  struct instance *in = dbdata;
  struct version *v = version;
  if (v == NULL || v->c->stmt[q] == NULL) return DLZ_R_FAILURE;
  char *line = strdup(rdatastr);
  if (line == NULL) return DLZ_R_NOMEMORY;
  char *owner, *type, *data, rel[NAME_TEXT_SIZE];
  long ttl;
  int result = DLZ_R_FAILURE;
  if (split_record(line, &owner, &ttl, &type, &data) &&
      relative_owner(v->zone, owner, rel, sizeof(rel))) {
    if (q == Q_ADD) {
      sqlite3_stmt *s = stmt_bind(v->c, q, v->zone, rel);
      sqlite3_bind_int64(s, 3, ttl);
      sqlite3_bind_text(s, 4, type, -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(s, 5, data, -1, SQLITE_TRANSIENT);
      if (sqlite3_step(s) == SQLITE_DONE) result = DLZ_R_SUCCESS;
      stmt_done(s);
    } else {
      result = subtract(v->c, v->zone, rel, type, data);
    }
    if (result != DLZ_R_SUCCESS)
      logf_(in, DLZ_LOG_ERROR, "zone '%s': %s", v->zone, sqlite3_errmsg(v->c->db));
  } else {
    logf_(in, DLZ_LOG_ERROR, "zone '%s': record outside the zone: %s", v->zone, rdatastr);
  }
  free(line);
  return result;
}

int dlz_addrdataset(const char *name, const char *rdatastr, void *dbdata, void *version) {
  (void)name;
  return modify(Q_ADD, rdatastr, dbdata, version);
}

int dlz_subrdataset(const char *name, const char *rdatastr, void *dbdata, void *version) {
  (void)name;
  return modify(Q_SUB, rdatastr, dbdata, version);
}

int dlz_delrdataset(const char *name, const char *type, void *dbdata, void *version) {
  struct instance *in = dbdata;
  struct version *v = version;
  char rel[NAME_TEXT_SIZE];
  if (v == NULL || v->c->stmt[Q_DEL] == NULL || !relative_owner(v->zone, name, rel, sizeof(rel)))
    return DLZ_R_FAILURE;
  sqlite3_stmt *s = stmt_bind(v->c, Q_DEL, v->zone, rel);
  sqlite3_bind_text(s, 3, type, -1, SQLITE_TRANSIENT);
  int result = sqlite3_step(s) == SQLITE_DONE ? DLZ_R_SUCCESS : DLZ_R_FAILURE;
  if (result != DLZ_R_SUCCESS) logf_(in, DLZ_LOG_ERROR, "zone '%s': %s", v->zone,
                                     sqlite3_errmsg(v->c->db));
  stmt_done(s);
  return result;
}
