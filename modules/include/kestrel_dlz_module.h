/*
 * The interface between the kestrel daemon and an external database
 * module: a shared object that a view's `dlz` statement loads with
 *
 *     dlz "name" { database "dlopen /path/to/module.so [words...]"; };
 *
 * The daemon resolves the entry points below by name.  dlz_version,
 * dlz_create, dlz_findzonedb and dlz_lookup are required; dlz_allnodes is
 * required with dlz_allowzonexfr and dlz_closeversion with dlz_newversion.
 * Results are the daemon's result codes (0 success).
 *
 * An update's version is committed by dlz_commitversion when the module
 * has it (optional): its result says whether the change was stored, and
 * anything but DLZ_R_SUCCESS (after the module has rolled the change back
 * and freed the version) answers the update SERVFAIL.  Without it the
 * commit is dlz_closeversion with commit true, taken as done; rollbacks
 * are always dlz_closeversion with commit false.
 *
 * A module that sets DLZ_FLAG_THREADSAFE through dlz_version may be called
 * from several threads at once; any other is entered by one thread at a
 * time for each instance (two `dlz` statements, or a reload, make two
 * instances of one module: its state belongs in the instance data).
 * Modules are loaded with their symbols kept to themselves: two modules
 * never bind to each other's entry points.
 */
#ifndef KESTREL_DLZ_MODULE_H
#define KESTREL_DLZ_MODULE_H 1

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define DLZ_DLOPEN_VERSION 2
#define DLZ_FLAG_THREADSAFE 0x1u

/* Result codes. */
#define DLZ_R_SUCCESS 0
#define DLZ_R_NOMEMORY 1
#define DLZ_R_NOPERM 6
#define DLZ_R_NOTFOUND 23
#define DLZ_R_FAILURE 25
#define DLZ_R_NOTIMPLEMENTED 27

/* Log levels of the "log" callback: positive values are debug levels. */
#define DLZ_LOG_INFO (-1)
#define DLZ_LOG_NOTICE (-2)
#define DLZ_LOG_WARNING (-3)
#define DLZ_LOG_ERROR (-4)

/* The daemon's objects, opaque to modules. */
typedef struct dns_sdblookup dns_sdlzlookup_t;
typedef struct dns_sdlzallnodes dns_sdlzallnodes_t;
typedef struct dns_view dns_view_t;
typedef struct dns_clientinfomethods dns_clientinfomethods_t;
typedef struct dns_clientinfo dns_clientinfo_t;

/*
 * Callbacks handed to dlz_create as pairs of a name and a function
 * pointer, ended by a NULL name: "log", "putrr", "putnamedrr",
 * "writeable_zone".
 *
 * putrr adds a record to a lookup (owner: the looked-up name); putnamedrr
 * adds one of the named owner (relative to the zone, or absolute with a
 * final dot) to an all-nodes walk.  Names inside record data are absolute
 * ("ns1.example.com" is ns1.example.com.).  writeable_zone, called only
 * from dlz_configure, declares a zone that takes updates.
 */
typedef void log_t(int level, const char *fmt, ...);
typedef int dns_sdlz_putrr_t(dns_sdlzlookup_t *lookup, const char *type, uint32_t ttl,
                             const char *data);
typedef int dns_sdlz_putnamedrr_t(dns_sdlzallnodes_t *allnodes, const char *name,
                                  const char *type, uint32_t ttl, const char *data);
typedef int dns_dlz_writeablezone_t(dns_view_t *view, const char *zone_name);

/*
 * Entry points.  Zone names are absolute without the final dot; owner
 * names in lookups are relative to the zone ("@" for the apex, "www",
 * "*.wild").  A lookup answers DLZ_R_NOTFOUND for a name that does not
 * exist and DLZ_R_SUCCESS (with or without records) for one that does.
 * Update records come as master-file lines: "owner<TAB>ttl<TAB>class<TAB>
 * type<TAB>rdata", owner absolute with its final dot.
 */
int dlz_version(unsigned int *flags);
int dlz_create(const char *dlzname, unsigned int argc, char *argv[], void **dbdata, ...);
int dlz_findzonedb(void *dbdata, const char *name);
int dlz_lookup(const char *zone, const char *name, void *dbdata, dns_sdlzlookup_t *lookup,
               dns_clientinfomethods_t *methods, dns_clientinfo_t *clientinfo);
int dlz_authority(const char *zone, void *dbdata, dns_sdlzlookup_t *lookup);
int dlz_allnodes(const char *zone, void *dbdata, dns_sdlzallnodes_t *allnodes);
int dlz_allowzonexfr(void *dbdata, const char *name, const char *client);
int dlz_newversion(const char *zone, void *dbdata, void **versionp);
void dlz_closeversion(const char *zone, bool commit, void *dbdata, void **versionp);
int dlz_commitversion(const char *zone, void *dbdata, void **versionp);
int dlz_configure(dns_view_t *view, void *dbdata);
bool dlz_ssumatch(const char *signer, const char *name, const char *tcpaddr, const char *type,
                  const char *key, uint32_t keydatalen, unsigned char *keydata, void *dbdata);
int dlz_addrdataset(const char *name, const char *rdatastr, void *dbdata, void *version);
int dlz_subrdataset(const char *name, const char *rdatastr, void *dbdata, void *version);
int dlz_delrdataset(const char *name, const char *type, void *dbdata, void *version);
void dlz_destroy(void *dbdata);

#ifdef __cplusplus
}
#endif

#endif /* KESTREL_DLZ_MODULE_H */
