// SHA-224, SHA-256, SHA-384 and SHA-512 digests: see digest.h.
#pragma once

#include <kel/digest.h>
