// HMAC-SHA1 and HMAC-SHA2: see hmac.h.
#pragma once

#include <kel/hmac.h>
