// Log categories and modules of the configuration library.
#include <kelcfg/log.h>

kel_logcategory_t cfg_categories[] = {
    {"config", 0},
    {nullptr, 0},
};

kel_logmodule_t cfg_modules[] = {
    {"kelcfg/parser", 0},
    {"kelcfg/config", 0},
    {"kelcfg/acl", 0},
    {nullptr, 0},
};

void cfg_log_init(kel_log_t *lctx) {
  kel_log_registercategories(lctx, cfg_categories);
  kel_log_registermodules(lctx, cfg_modules);
}
