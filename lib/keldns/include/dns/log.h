// Log categories and modules of the DNS library, and the logging context
// it writes to (dns_lctx; NULL: the library logs nothing).
#pragma once

#include <kel/log.h>

extern kel_logcategory_t dns_categories[];
extern kel_logmodule_t dns_modules[];
extern kel_log_t *dns_lctx;

// Categories, in registration order.
#define DNS_LOGCATEGORY_NOTIFY (&dns_categories[0])
#define DNS_LOGCATEGORY_DATABASE (&dns_categories[1])
#define DNS_LOGCATEGORY_SECURITY (&dns_categories[2])
#define DNS_LOGCATEGORY_DNSSEC (&dns_categories[3])
#define DNS_LOGCATEGORY_RESOLVER (&dns_categories[4])
#define DNS_LOGCATEGORY_XFER_IN (&dns_categories[5])
#define DNS_LOGCATEGORY_XFER_OUT (&dns_categories[6])
#define DNS_LOGCATEGORY_DISPATCH (&dns_categories[7])
#define DNS_LOGCATEGORY_LAME_SERVERS (&dns_categories[8])
#define DNS_LOGCATEGORY_DELEGATION_ONLY (&dns_categories[9])
#define DNS_LOGCATEGORY_EDNS_DISABLED (&dns_categories[10])
#define DNS_LOGCATEGORY_RPZ (&dns_categories[11])
#define DNS_LOGCATEGORY_RRL (&dns_categories[12])
// The base library's "general" category, under the DNS library's name.
#define DNS_LOGCATEGORY_GENERAL KEL_LOGCATEGORY_GENERAL

#define DNS_LOGMODULE_DB (&dns_modules[0])
#define DNS_LOGMODULE_RBTDB (&dns_modules[1])
#define DNS_LOGMODULE_RBT (&dns_modules[2])
#define DNS_LOGMODULE_RDATA (&dns_modules[3])
#define DNS_LOGMODULE_MASTER (&dns_modules[4])
#define DNS_LOGMODULE_MESSAGE (&dns_modules[5])
#define DNS_LOGMODULE_CACHE (&dns_modules[6])
#define DNS_LOGMODULE_CONFIG (&dns_modules[7])
#define DNS_LOGMODULE_RESOLVER (&dns_modules[8])
#define DNS_LOGMODULE_ZONE (&dns_modules[9])
#define DNS_LOGMODULE_JOURNAL (&dns_modules[10])
#define DNS_LOGMODULE_ADB (&dns_modules[11])
#define DNS_LOGMODULE_XFRIN (&dns_modules[12])
#define DNS_LOGMODULE_XFROUT (&dns_modules[13])
#define DNS_LOGMODULE_ACL (&dns_modules[14])
#define DNS_LOGMODULE_VALIDATOR (&dns_modules[15])
#define DNS_LOGMODULE_DISPATCH (&dns_modules[16])
#define DNS_LOGMODULE_REQUEST (&dns_modules[17])
#define DNS_LOGMODULE_MASTERDUMP (&dns_modules[18])
#define DNS_LOGMODULE_TSIG (&dns_modules[19])
#define DNS_LOGMODULE_TKEY (&dns_modules[20])
#define DNS_LOGMODULE_SDB (&dns_modules[21])
#define DNS_LOGMODULE_DIFF (&dns_modules[22])
#define DNS_LOGMODULE_HINTS (&dns_modules[23])
#define DNS_LOGMODULE_DLZ (&dns_modules[24])
#define DNS_LOGMODULE_DNSSEC (&dns_modules[25])
#define DNS_LOGMODULE_CRYPTO (&dns_modules[26])
#define DNS_LOGMODULE_PACKETS (&dns_modules[27])
#define DNS_LOGMODULE_RPZ (&dns_modules[28])
#define DNS_LOGMODULE_RRL (&dns_modules[29])

// Registers the categories and modules with the context (idempotent).
void dns_log_init(kel_log_t *lctx);
// The context the library writes to (NULL to stop logging).
void dns_log_setcontext(kel_log_t *lctx);
