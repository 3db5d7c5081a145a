#include <kestrel/listenlist.h>
