// Log categories and modules of the DNS library.
#include <dns/log.h>

// Keeps two tables of log names, hands both to a log context in one call and stores a context
// pointer in another; neither call does the other's work, so registering alone leaves dns_lctx
// null.
kel_logcategory_t dns_categories[] = {
    {"notify", 0},          {"database", 0},        {"security", 0},
    {"dnssec", 0},          {"resolver", 0},        {"xfer-in", 0},
    {"xfer-out", 0},        {"dispatch", 0},        {"lame-servers", 0},
    {"delegation-only", 0}, {"edns-disabled", 0},   {"rpz", 0},
    {"rate-limit", 0},      {nullptr, 0},
};

// As in the table above, the entry with a null name marks the end, because no length is passed
// when the tables are registered; new names go before it.
kel_logmodule_t dns_modules[] = {
    {"dns/db", 0},         {"dns/rbtdb", 0},     {"dns/rbt", 0},
    {"dns/rdata", 0},      {"dns/master", 0},    {"dns/message", 0},
    {"dns/cache", 0},      {"dns/config", 0},    {"dns/resolver", 0},
    {"dns/zone", 0},       {"dns/journal", 0},   {"dns/adb", 0},
    {"dns/xfrin", 0},      {"dns/xfrout", 0},    {"dns/acl", 0},
    {"dns/validator", 0},  {"dns/dispatch", 0},  {"dns/request", 0},
    {"dns/masterdump", 0}, {"dns/tsig", 0},      {"dns/tkey", 0},
    {"dns/sdb", 0},        {"dns/diff", 0},      {"dns/hints", 0},
    {"dns/dlz", 0},        {"dns/dnssec", 0},    {"dns/crypto", 0},
    {"dns/packets", 0},    {"dns/rpz", 0},       {"dns/rrl", 0},
    {nullptr, 0},
};

kel_log_t *dns_lctx = nullptr;

void dns_log_init(kel_log_t *lctx) {
  kel_log_registercategories(lctx, dns_categories);
  kel_log_registermodules(lctx, dns_modules);
}

void dns_log_setcontext(kel_log_t *lctx) { dns_lctx = lctx; }
