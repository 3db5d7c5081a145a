// HMAC key generation shared by kctl-confgen and gannet: the algorithm
// table, a fresh secret from good entropy, and a key file holding it.
#pragma once

#include <kel/types.h>

// Names and default sizes of the HMAC algorithms, by DNS library number.
const char *alg_totext(unsigned int alg);  // "(unknown)" for others
unsigned int alg_fromtext(const char *name);  // exact match; 0 if none
int alg_bits(unsigned int alg);  // default bits; 0 for others

// A new secret of `keysize` bits for `alg`, appended to key_txtbuffer as
// one line of base64.  randomfile: NULL, a file to mix in, or "keyboard".
// Ends the program on any failure.
void generate_key(kel_mem_t *mctx, const char *randomfile, unsigned int alg, int keysize,
                  kel_buffer_t *key_txtbuffer);

// Writes one key clause to keyfile (mode 0600, created under a temporary
// name without following links, then renamed into place); user, when not
// NULL, becomes the file's owner.  Reports "wrote key file" on standard
// error.  Ends the program on any failure.
void write_key_file(const char *keyfile, const char *user, const char *keyname,
                    kel_buffer_t *secret, unsigned int alg);
