#include <kestrel/config.h>
