// Rdata from the tokens of a plain master-file line: one without escapes,
// parentheses or comments, split at blanks by its reader.  Used where a
// reader takes such lines in one pass; what this cannot read the same as
// dns_rdata_fromtext, it leaves to it.
#pragma once

#include <cstddef>
#include <string_view>

#include <kel/buffer.h>

#include <dns/name.h>
#include <dns/types.h>

namespace dns_plaintext {

// Plain data (no constructor): a line's array of them costs nothing to
// set up.
struct token {
  const char *data;
  std::size_t size;
  bool quoted;  // was "text" (with no quote or backslash inside)
  std::string_view text() const { return {data, size}; }
};

// The wire form of a name of plain labels (no escapes), relative to an
// absolute origin unless it ends in a dot, into wire[DNS_NAME_MAXWIRE]:
// its length, or 0 for text that is anything else.
unsigned int name_towire(std::string_view text, const dns_name_t *origin,
                         unsigned char *wire);

// Appends the wire form of the rdata of (rdclass, type) read from the
// tokens to target, as dns_rdata_fromtext reads it with these options:
// true when done; false (target as it was) when dns_rdata_fromtext must
// read the text: a field kind this does not read, or anything it would
// refuse or warn about.
bool rdata_fromtokens(dns_rdataclass_t rdclass, dns_rdatatype_t type, const token *tokens,
                      std::size_t ntokens, const dns_name_t *origin, unsigned int options,
                      kel_buffer_t *target);

}  // namespace dns_plaintext
