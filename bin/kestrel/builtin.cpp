#include <kestrel/builtin.h>

void ns_builtin_init() {}
void ns_builtin_deinit() {}
