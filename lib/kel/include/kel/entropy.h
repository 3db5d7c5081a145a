// Entropy: the randomness key generation and hash keys draw on.
//
// Every byte handed out comes from the operating system's generator
// (through OpenSSL's DRBG, which is seeded by getrandom).  A random file or
// typed input named by the user is mixed into that generator as additional
// input and is never the only source: a file of zeros, or one written by
// a deterministic tool, cannot make the output predictable.
//
// The object is shared and reference-counted; sources belong to it until
// they are destroyed (sources still present at the last detach are
// destroyed with it).  All calls are thread-safe.
#pragma once

#include <kel/types.h>

// usebestsource's `mode`: whether typed input from the terminal is used.
enum : int {
  KEL_ENTROPY_KEYBOARDNO = 0,     // never
  KEL_ENTROPY_KEYBOARDYES = 1,    // always (the word "keyboard")
  KEL_ENTROPY_KEYBOARDMAYBE = 3,  // only when no better source exists
};

// getdata's `flags`.
enum : unsigned int {
  KEL_ENTROPY_GOODONLY = 0x01,  // only well-seeded output (always true here)
  KEL_ENTROPY_PARTIAL = 0x02,   // a short count is acceptable
  KEL_ENTROPY_BLOCKING = 0x04,  // may wait, e.g. for typed input
};

kel_result_t kel_entropy_create(kel_mem_t *mctx, kel_entropy_t **entp);
void kel_entropy_attach(kel_entropy_t *ent, kel_entropy_t **entp);
void kel_entropy_detach(kel_entropy_t **entp);

// Adds a source and returns it in *sourcep (which must be NULL):
//  - `randomfile` given: that file is read and mixed in (KEL_R_FILENOTFOUND,
//    KEL_R_NOPERM, KEL_R_IOERROR... when it cannot be opened or read);
//  - else with KEL_ENTROPY_KEYBOARDYES: typed input from the controlling
//    terminal, collected on the first blocking getdata (KEL_R_NOTFOUND when
//    there is no terminal);
//  - else: the operating system's generator itself (always there, so
//    KEL_ENTROPY_KEYBOARDMAYBE never falls back to typed input).
kel_result_t kel_entropy_usebestsource(kel_entropy_t *ent, kel_entropysource_t **sourcep,
                                       const char *randomfile, int mode);
// Adds a file source owned by the entropy object (the daemon's
// "random-device"): read in portions on each getdata and mixed in; a file
// that ends is closed and stays listed until destroyed.
kel_result_t kel_entropy_createfilesource(kel_entropy_t *ent, const char *fname);
void kel_entropy_destroysource(kel_entropysource_t **sourcep);
// Ends typed-input collection: no further prompting; tells the user to
// stop typing if they were asked to start.
void kel_entropy_stopcallbacksources(kel_entropy_t *ent);

// Fills data[0, length) with random bytes; *returned (may be NULL) gets the
// count, always `length` on success.  KEL_R_NOENTROPY only when the
// operating system's generator fails.
kel_result_t kel_entropy_getdata(kel_entropy_t *ent, void *data, unsigned int length,
                                 unsigned int *returned, unsigned int flags);
