#include <dns/acl.h>
