#include <kelcfg/aclconf.h>
#include <kelcfg/grammar.h>
