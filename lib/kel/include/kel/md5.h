// MD5 digest: see digest.h.
#pragma once

#include <kel/digest.h>
