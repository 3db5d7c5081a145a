/*
 * A small module proving the module interface, built by the tests with
 * variants chosen by -D:
 *   TM_VERSION=n     what dlz_version answers (default 2)
 *   TM_THREADSAFE    the module says it may be called concurrently
 *   TM_NO_LOOKUP     dlz_lookup is left out
 *   TM_NO_ALLNODES   dlz_allowzonexfr without dlz_allnodes
 *   TM_UPDATES       "mod.test" takes any update; each call is logged and
 *                    nothing is stored
 *   TM_COMMIT_RESULT=n  with TM_UPDATES: dlz_commitversion answers n
 * It serves the zone "mod.test": ns A 192.0.2.53, www A 192.0.2.1, and "stats" whose TXT
 * tells the most calls it has seen at the same time.  Each lookup lingers
 * a little, so that concurrent queries overlap inside the module.
 */
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "kestrel_dlz_module.h"

#ifndef TM_VERSION
#define TM_VERSION 2
#endif

/* These pointers stay null until dlz_create copies them from its argument list, and the other
   functions call through them without a test. dlz_create must therefore run first, with each of
   these names in its list. */
static log_t *logp;
static dns_sdlz_putrr_t *putrr;
#ifdef TM_UPDATES
static dns_dlz_writeablezone_t *writeable_zone;
#endif
#ifndef TM_NO_LOOKUP
/* inflight counts the lookups now between enter and leave, while most keeps the highest count
   reached and does not go down again. Both are atomic because lookups can run in several threads
   at once. */
static atomic_int inflight;
static atomic_int most;

static void enter(void) {
  int now = atomic_fetch_add(&inflight, 1) + 1;
  int seen = atomic_load(&most);
  /* A failed exchange reloads seen with the current value of most, so the loop ends once this
     count is stored or another thread has stored one at least as high. With now 3 and seen 2, if
     another thread stores 4 first, the exchange fails, seen becomes 4 and the loop stops without
     lowering it. */
  while (now > seen && !atomic_compare_exchange_weak(&most, &seen, now)) {
  }
}

static void leave(void) { atomic_fetch_sub(&inflight, 1); }
#endif

int dlz_version(unsigned int *flags) {
#ifdef TM_THREADSAFE
  *flags |= DLZ_FLAG_THREADSAFE;
#else
  (void)flags;
#endif
  return TM_VERSION;
}

int dlz_create(const char *dlzname, unsigned int argc, char *argv[], void **dbdata, ...) {
  va_list ap;
  va_start(ap, dbdata);
  /* The list holds pairs of a name and a pointer, ended by a null name. The pointer is read even
     for a name that is not wanted here, since otherwise the next read would take it for a name. */
  for (const char *name = va_arg(ap, const char *); name != NULL;
       name = va_arg(ap, const char *)) {
    void *fn = va_arg(ap, void *);
    if (strcmp(name, "log") == 0) logp = (log_t *)fn;
    if (strcmp(name, "putrr") == 0) putrr = (dns_sdlz_putrr_t *)fn;
#ifdef TM_UPDATES
    if (strcmp(name, "writeable_zone") == 0) writeable_zone = (dns_dlz_writeablezone_t *)fn;
#endif
  }
  va_end(ap);
  char words[512] = "";
  for (unsigned int i = 0; i < argc; i++) {
    /* The bound of strncat leaves out the terminator, hence the - 1. Arguments that do not fit are
       cut, so words holds at most 511 characters. */
    strncat(words, " ", sizeof(words) - strlen(words) - 1);
    strncat(words, argv[i], sizeof(words) - strlen(words) - 1);
  }
  logp(DLZ_LOG_INFO, "testmodule '%s': %u arguments:%s", dlzname, argc, words);
  *dbdata = NULL;
  return DLZ_R_SUCCESS;
}

int dlz_findzonedb(void *dbdata, const char *name) {
  (void)dbdata;
  /* The match is exact and case matters: "mod.test." or "MOD.TEST" is not found. */
  return strcmp(name, "mod.test") == 0 ? DLZ_R_SUCCESS : DLZ_R_NOTFOUND;
}

#ifndef TM_NO_LOOKUP
int dlz_lookup(const char *zone, const char *name, void *dbdata, dns_sdlzlookup_t *lookup,
               dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo) {
  (void)zone;
  (void)dbdata;
  (void)methods;
  (void)clientinfo;
  /* Every path from here runs down to the one leave() at the end. A return in between would leave
     inflight one too high for good. */
  enter();
  struct timespec pause = {0, 3 * 1000 * 1000};
  nanosleep(&pause, NULL);
  int r = DLZ_R_NOTFOUND;
  /* Names arrive relative to the zone, and "@" stands for its apex, which needs the SOA and NS
     records. */
  if (strcmp(name, "@") == 0) {
    putrr(lookup, "SOA", 300, "ns.mod.test hostmaster.mod.test 1 3600 600 86400 300");
    putrr(lookup, "NS", 300, "ns.mod.test");
    r = DLZ_R_SUCCESS;
  } else if (strcmp(name, "ns") == 0) {
    putrr(lookup, "A", 300, "192.0.2.53");
    r = DLZ_R_SUCCESS;
  } else if (strcmp(name, "www") == 0) {
    putrr(lookup, "A", 300, "192.0.2.1");
    r = DLZ_R_SUCCESS;
  } else if (strcmp(name, "stats") == 0) {
    char text[64];
    snprintf(text, sizeof(text), "\"most=%d\"", atomic_load(&most));
    /* The query for "stats" has itself passed enter(), so the figure is at least 1. The TTL of 0
       keeps caches from holding on to a number that changes. */
    putrr(lookup, "TXT", 0, text);
    r = DLZ_R_SUCCESS;
  }
  leave();
  return r;
}
#endif

#ifdef TM_NO_ALLNODES
int dlz_allowzonexfr(void *dbdata, const char *name, const char *client) {
  (void)dbdata;
  (void)name;
  (void)client;
  return DLZ_R_SUCCESS;
}
#endif

#ifdef TM_UPDATES
/* Only the address counts: dlz_newversion hands it out and changed() compares against it. All open
   versions share it, so they can't be told apart. */
static int version_token;

int dlz_configure(dns_view_t *view, void *dbdata) {
  (void)dbdata;
  return writeable_zone(view, "mod.test");
}

bool dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type,
                  const char *key, uint32_t keydatalen, unsigned char *keydata, void *dbdata) {
  (void)signer, (void)name, (void)tcpaddr, (void)type, (void)key, (void)keydatalen;
  (void)keydata, (void)dbdata;
  return true;
}

int dlz_newversion(const char *zone, void *dbdata, void **versionp) {
  (void)zone, (void)dbdata;
  *versionp = &version_token;
  return DLZ_R_SUCCESS;
}

void dlz_closeversion(const char *zone, bool commit, void *dbdata, void **versionp) {
  (void)dbdata;
  *versionp = NULL;
  logp(DLZ_LOG_INFO, "testmodule: closeversion of '%s', commit %d", zone, commit);
}

#ifdef TM_COMMIT_RESULT
int dlz_commitversion(const char *zone, void *dbdata, void **versionp) {
  (void)dbdata;
  *versionp = NULL;
  logp(DLZ_LOG_INFO, "testmodule: commitversion of '%s' answers %d", zone, TM_COMMIT_RESULT);
  return TM_COMMIT_RESULT;
}
#endif

/* The call is logged before the version is checked, so a change made with a foreign version still
   appears in the log although it is answered with a failure. */
static int changed(const char *what, const char *text, void *version) {
  logp(DLZ_LOG_INFO, "testmodule: %s %s", what, text);
  return version == &version_token ? DLZ_R_SUCCESS : DLZ_R_FAILURE;
}

int dlz_addrdataset(const char *name, const char *rdatastr, void *dbdata, void *version) {
  (void)name, (void)dbdata;
  return changed("add", rdatastr, version);
}

int dlz_subrdataset(const char *name, const char *rdatastr, void *dbdata, void *version) {
  (void)name, (void)dbdata;
  return changed("subtract", rdatastr, version);
}

int dlz_delrdataset(const char *name, const char *type, void *dbdata, void *version) {
  (void)dbdata, (void)type;
  return changed("delete", name, version);
}
#endif
