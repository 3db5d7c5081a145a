// HMAC-MD5: see hmac.h.
#pragma once

#include <kel/hmac.h>
