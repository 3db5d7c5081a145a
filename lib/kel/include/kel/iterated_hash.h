// The NSEC3 iterated hash IH() of RFC 5155:
//   IH(salt, x, 0) = H(x || salt);  IH(salt, x, k) = H(IH(salt, x, k-1) || salt)
// with SHA-1 as H (hash algorithm 1).
#pragma once

#include <cstddef>

inline constexpr unsigned int KEL_NSEC3_HASH_SHA1 = 1;
inline constexpr unsigned int KEL_ITERATED_HASH_MAXITERATIONS = 65535;

// Writes the hash into out (room for 20 bytes) and returns its length, 20;
// returns 0 and writes nothing for another algorithm or more than 65535
// iterations.  The name is hashed as given (callers lower-case it).
int kel_iterated_hash(unsigned char *out, unsigned int hashalg, unsigned int iterations,
                      const unsigned char *salt, unsigned int saltlength,
                      const unsigned char *in, unsigned int inlength);
