// Key files: K<owner>+<alg>+<id>.key (a DNSKEY or KEY record) and
// .private (the secret and the timing metadata).
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/region.h>

#include <openssl/crypto.h>

#include <dns/fixedname.h>
#include <dns/keyvalues.h>
#include <dns/rdatastruct.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/secalg.h>
#include <dns/time.h>

#include "dst_internal.h"

namespace {

// A KEY of the no-key type made without material (plover's null keys):
// its .private holds the header and the timing only.
bool nullkey_nomaterial(const dst_key_t *key) {
  // The type bits alone do not decide: a key that has public data, a secret or an EVP key takes
  // the normal paths in parse_private, private_text and dst_key_tofile even when its type bits say
  // no-key.
  return (key->flags & DNS_KEYFLAG_TYPEMASK) == DNS_KEYTYPE_NOKEY && key->pubdata.empty() &&
         key->secret.empty() && key->pkey == nullptr;
}

// The position in this table is the index into key->times and key->timeset, and DST_MAX_TIMES is
// the last valid index, not a count. Loops over it therefore run with <=. The same words are
// written by public_text and private_text and matched by parse_private, so changing one makes
// older files lose that time.
const char *const time_tags[DST_MAX_TIMES + 1] = {"Created",  "Publish",  "Activate",
                                                  "Revoke",   "Inactive", "Delete"};

// A null or empty directory leaves the name relative to the working directory. A slash is added
// only where the directory does not end in one, so "keys" and "keys/" both give "keys/K...".
std::string joinpath(const char *directory, const std::string &file) {
  if (directory == nullptr || *directory == '\0') return file;
  std::string d(directory);
  if (d.back() != '/') d += '/';
  return d + file;
}

// Builds the part of the name that the .key and .private files share. The number fields are
// zero-padded to a minimum width, so algorithm 8 and id 417 end the name in "+008+00417".
// dst_key_fromfile formats its name the same way, and the two must stay alike or written keys are
// not found again.
kel_result_t basename_of(const dst_key_t *key, std::string *out) {
  char buf[DNS_NAME_MAXTEXT * 4 + 1];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf) - 1);
  // The text form for file names can fail, and then *out is left as it was.
  kel_result_t r = dns_name_tofilenametext(&key->name, false, &b);
  if (r != KEL_R_SUCCESS) return r;
  std::string s = "K";
  s.append(buf, kel_buffer_usedlength(&b));
  char tail[32];
  std::snprintf(tail, sizeof(tail), "+%03u+%05u", key->alg, key->id);
  *out = s + tail;
  return KEL_R_SUCCESS;
}

// Reads a whole file into *out. On false, *err holds the reason and *out may hold part of the
// file; on true, *err is not touched. An empty file is a success with empty text, which the
// parsers then refuse.
bool readfile(const std::string &path, std::string *out, kel_result_t *err) {
  FILE *fp = std::fopen(path.c_str(), "r");
  if (fp == nullptr) {
    *err = errno == ENOENT ? KEL_R_FILENOTFOUND
           : errno == EACCES ? KEL_R_NOPERM
                             : KEL_R_IOERROR;
    return false;
  }
  out->clear();
  char chunk[4096];
  std::size_t n;
  // fread returns 0 both at the end of the file and on an error, so ferror has to tell them apart
  // after the loop, before the stream is closed.
  while ((n = std::fread(chunk, 1, sizeof(chunk), fp)) > 0) {
    out->append(chunk, n);
    // The limit is 1 MiB and is tested after each chunk, so at most one chunk of 4096 bytes is
    // held beyond it.
    if (out->size() > 1 << 20) {  // no key file is this large
      std::fclose(fp);
      *err = DST_R_BADKEYFILE;
      return false;
    }
  }
  bool bad = std::ferror(fp) != 0;
  std::fclose(fp);
  if (bad) *err = KEL_R_IOERROR;
  return !bad;
}

// Decodes base64 into *out, replacing what was there. On bad input it returns false and leaves
// *out alone. Empty text is passed on like any other.
bool decode64(const std::string &text, dst_bytes *out) {
  // Decoded data is shorter than its base64 text, so the length of the text plus a little is
  // always enough room.
  std::vector<unsigned char> buf(text.size() + 4);
  kel_buffer_t b;
  kel_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
  if (kel_base64_decodestring(text.c_str(), &b) != KEL_R_SUCCESS) return false;
  out->assign(buf.data(), buf.data() + kel_buffer_usedlength(&b));
  // The scratch buffer may have held a private field, so it is wiped before it is released.
  OPENSSL_cleanse(buf.data(), buf.size());
  return true;
}

std::string encode64(const dst_bytes &data) {
  // Base64 needs four characters for every three bytes begun, and the 8 covers the rounding and
  // padding: 32 bytes give 42 + 8 = 50 places for 44 characters, and one byte gives 9 for 4. The
  // RUNTIME_CHECK below relies on this, since running out of room would stop the program.
  std::vector<char> buf(data.size() * 4 / 3 + 8);
  kel_buffer_t b;
  kel_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
  kel_region_t r{const_cast<unsigned char *>(data.data()), static_cast<unsigned int>(data.size())};
  RUNTIME_CHECK(kel_base64_totext(&r, -1, nullptr, &b) == KEL_R_SUCCESS);
  std::string s(buf.data(), kel_buffer_usedlength(&b));
  OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

// Gives the time as the digits used in key files, YYYYMMDDHHMMSS. The 14 digits fit in the 16 byte
// buffer; a time that cannot be converted comes out as the epoch and not as an error.
std::string timetext(kel_stdtime_t t) {
  char buf[16];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  if (dns_time64_totext(t, &b) != KEL_R_SUCCESS) return "19700101000000";
  return std::string(buf, kel_buffer_usedlength(&b));
}

// Parentheses separate words just as blanks do and are dropped, so "(AwEA" gives the word "AwEA".
// Runs of separators give no empty words.
std::vector<std::string> split_words(const std::string &s) {
  std::vector<std::string> words;
  std::string cur;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')') {
      if (!cur.empty()) words.push_back(cur), cur.clear();
    } else {
      cur += c;
    }
  }
  // The last word has no separator after it and must be added here.
  if (!cur.empty()) words.push_back(cur);
  return words;
}

// An empty string is not a number, and neither is one with a sign or blanks, which strtoul by
// itself would accept.
bool alldigits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool parse_uint(const std::string &s, unsigned long max, unsigned long *v) {
  // Ten digits are enough for 4294967295, the largest limit that callers pass. Longer text is
  // refused before conversion, even when it is only leading zeros.
  if (!alldigits(s) || s.size() > 10) return false;
  *v = std::strtoul(s.c_str(), nullptr, 10);
  // *v has been written even when the value is over the limit, so callers may use it only after
  // true. With a limit of 255, "256" is refused here.
  return *v <= max;
}

// The record of a .key file: the first line that is not a comment, with
// parenthesised continuation lines joined.
kel_result_t parse_public(const std::string &text, int type, kel_mem_t *mctx,
                          dst_key_t **keyp) {
  std::string record;
  int depth = 0;
  std::size_t pos = 0;
  // Each round takes one line, strips it and adds it to the record. The loop ends at the first
  // line that leaves no parenthesis open, so text after the first record is never looked at.
  while (pos < text.size()) {
    std::size_t eol = text.find('\n', pos);
    // The last line may lack its newline.
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Everything from a semicolon on is a comment. It goes before the parentheses are counted, so
    // one inside a comment does not keep the record open.
    std::size_t semi = line.find(';');
    if (semi != std::string::npos) line.erase(semi);
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    if (line[0] == '$') continue;  // $TTL and friends
    for (char c : line) depth += c == '(' ? 1 : c == ')' ? -1 : 0;
    // The added blank keeps the last word of one line from joining the first word of the next.
    record += ' ' + line;
    if (depth <= 0) break;
  }
  // This refuses a parenthesis that was never closed, at the end of the file, and a closing one
  // too many.
  if (depth != 0) return DST_R_INVALIDPUBLICKEY;
  std::vector<std::string> w = split_words(record);
  // The shortest record has five words: owner, type, flags, protocol and algorithm. Key data may
  // be absent, as for a key of the no-key type.
  if (w.size() < 5) return DST_R_INVALIDPUBLICKEY;

  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  kel_buffer_t src;
  kel_buffer_init(&src, w[0].data(), static_cast<unsigned int>(w[0].size()));
  kel_buffer_add(&src, static_cast<unsigned int>(w[0].size()));
  if (dns_name_fromtext(name, &src, dns_rootname, 0, nullptr) != KEL_R_SUCCESS)
    return DST_R_INVALIDPUBLICKEY;

  // The words between the owner and the type are an optional TTL and class in either order. For
  // "example.com. 3600 IN DNSKEY 257 3 8 AwEA", the loop stops with i = 3, so the flags are word
  // 4, the protocol 5, the algorithm 6 and the data starts at 7. Without them the TTL stays 0 and
  // the class IN.
  std::size_t i = 1;
  dns_ttl_t ttl = 0;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  bool is_key = false;
  for (; i < w.size(); i++) {
    unsigned long v;
    // A word of digits is taken as the TTL, so it must be tried before the class. When there are
    // several, the last one counts.
    if (parse_uint(w[i], 0xffffffffUL, &v)) {
      ttl = static_cast<dns_ttl_t>(v);
      continue;
    }
    if (strcasecmp(w[i].c_str(), "DNSKEY") == 0) break;
    if (strcasecmp(w[i].c_str(), "KEY") == 0) {
      is_key = true;
      break;
    }
    kel_textregion_t tr{w[i].data(), static_cast<unsigned int>(w[i].size())};
    dns_rdataclass_t c;
    if (dns_rdataclass_fromtext(&c, &tr) != KEL_R_SUCCESS) return DST_R_INVALIDPUBLICKEY;
    rdclass = c;
  }
  // Flags, protocol and algorithm must all follow the type. If the loop ran out of words without
  // finding a type, i equals w.size() and the record is refused here as well.
  if (i + 3 >= w.size()) return DST_R_INVALIDPUBLICKEY;
  (void)type;
  unsigned long flags, proto, alg;
  if (!parse_uint(w[i + 1], 0xffff, &flags) || !parse_uint(w[i + 2], 255, &proto))
    return DST_R_INVALIDPUBLICKEY;
  // The algorithm may be a number or a mnemonic; text that is not a number up to 255 is tried as a
  // name.
  if (!parse_uint(w[i + 3], 255, &alg)) {
    kel_textregion_t tr{w[i + 3].data(), static_cast<unsigned int>(w[i + 3].size())};
    dns_secalg_t a;
    if (dns_secalg_fromtext(&a, &tr) != KEL_R_SUCCESS) return DST_R_INVALIDPUBLICKEY;
    alg = a;
  }
  // The base64 may have been split by blanks or continuation lines, so the remaining words are
  // joined before decoding.
  std::string b64;
  for (std::size_t j = i + 4; j < w.size(); j++) b64 += w[j];
  dst_bytes data;
  if (!decode64(b64, &data)) return DST_R_INVALIDPUBLICKEY;
  // The 4 bytes are the fixed front of the record data: two for the flags, one for the protocol
  // and one for the algorithm.
  if (data.size() + 4 > DST_KEY_MAXSIZE) return DST_R_INVALIDPUBLICKEY;

  kel_buffer_t kb;
  kel_buffer_init(&kb, data.data(), static_cast<unsigned int>(data.size()));
  // Marks the whole buffer as used, so that the reader finds the data in it.
  kel_buffer_add(&kb, static_cast<unsigned int>(data.size()));
  dst_key_t *key = nullptr;
  kel_result_t r = dst_key_frombuffer(name, static_cast<unsigned int>(alg),
                                      static_cast<unsigned int>(flags),
                                      static_cast<unsigned int>(proto), rdclass, &kb, mctx, &key);
  if (r != KEL_R_SUCCESS) return r;
  // The TTL and the record type are not among the arguments of dst_key_frombuffer, so they are set
  // afterwards. public_text uses both to write the record back as it was read.
  key->ttl = ttl;
  key->keyrecord = is_key;
  *keyp = key;
  return KEL_R_SUCCESS;
}

// Fills a key that parse_public has already made; its algorithm, flags and public data are needed
// to check this file against. Material and times are collected in locals first, and the format,
// the times and the external mark are copied to the key only after everything has succeeded.
kel_result_t parse_private(const std::string &text, dst_key_t *key) {
  std::vector<dst_field> fields;
  // A negative major means that the format line has not been seen yet.
  int major = -1, minor = -1;
  bool have_alg = false, external = false;
  std::string engine, label;
  kel_stdtime_t times[DST_MAX_TIMES + 1] = {};
  bool timeset[DST_MAX_TIMES + 1] = {};
  std::size_t pos = 0;
  kel_result_t result = KEL_R_SUCCESS;
  while (pos < text.size() && result == KEL_R_SUCCESS) {
    std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    // Trailing blanks and carriage returns go first, so files with CRLF line ends read the same
    // and a line of blanks counts as empty.
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
      line.pop_back();
    if (line.empty() || line[0] == ';' || line[0] == '#') continue;
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      result = DST_R_INVALIDPRIVATEKEY;
      break;
    }
    std::string tag = line.substr(0, colon);
    // The split is at the first colon only; later colons, as in a token label, remain part of the
    // value.
    std::string value = line.substr(colon + 1);
    std::size_t start = value.find_first_not_of(" \t");
    value = start == std::string::npos ? std::string() : value.substr(start);

    if (major < 0) {
      // The first line must give the format.
      if (strcasecmp(tag.c_str(), "Private-key-format") != 0 || value.size() < 4 ||
          value[0] != 'v' || std::sscanf(value.c_str() + 1, "%d.%d", &major, &minor) != 2 ||
          major < 0 || minor < 0) {
        result = DST_R_INVALIDPRIVATEKEY;
        break;
      }
      // Only the major version is compared. A file with another minor version is read, and the
      // fields that are not known here are ignored.
      if (major != DST_MAJOR_VERSION) {
        result = DST_R_INVALIDPRIVATEKEY;
        break;
      }
      continue;
    }
    if (strcasecmp(tag.c_str(), "Algorithm") == 0) {
      unsigned long alg;
      // private_text writes the number followed by the name in brackets, such as "8 (RSASHA256)".
      // Only the number is compared, so the name may differ.
      std::string num = value.substr(0, value.find_first_of(" \t("));
      if (!parse_uint(num, 255, &alg) || alg != key->alg) {
        result = DST_R_INVALIDPRIVATEKEY;
        break;
      }
      have_alg = true;
      continue;
    }
    bool istime = false;
    // The tags are matched without regard to case, and the table position becomes the slot of the
    // time.
    for (int t = 0; t <= DST_MAX_TIMES; t++) {
      if (strcasecmp(tag.c_str(), time_tags[t]) == 0) {
        std::int64_t when;
        if (dns_time64_fromtext(value.c_str(), &when) != KEL_R_SUCCESS || when > 0xffffffffLL)
          result = DST_R_INVALIDPRIVATEKEY;
        times[t] = static_cast<kel_stdtime_t>(when);
        timeset[t] = true;
        istime = true;
      }
    }
    if (istime) continue;
    // The tag alone counts; its value is not looked at. It makes the code below skip both the
    // token and the fields, so the key stays without private material.
    if (strcasecmp(tag.c_str(), "External") == 0) {
      external = true;
      continue;
    }
    if (strcasecmp(tag.c_str(), "Engine") == 0) {
      engine = value;
      continue;
    }
    if (strcasecmp(tag.c_str(), "Label") == 0) {
      label = value;
      continue;
    }
    if (strcasecmp(tag.c_str(), "Bits") == 0) {
      // Bits is a decimal number and not base64, so its characters are kept as they are;
      // dst__priv_fromfields converts them.
      fields.push_back({tag, dst_bytes(value.begin(), value.end())});
      continue;
    }
    dst_bytes bytes;
    if (!decode64(value, &bytes)) {
      // Unknown fields are ignored, whatever they hold; known ones must
      // decode.
      static const char *const known[] = {
          "Modulus", "PublicExponent", "PrivateExponent", "Prime1", "Prime2", "Exponent1",
          "Exponent2", "Coefficient", "Prime(p)", "Subprime(q)", "Base(g)", "Generator(g)",
          "Private_value(x)", "Public_value(y)", "PrivateKey", "Key"};
      for (const char *k : known)
        if (strcasecmp(tag.c_str(), k) == 0) result = DST_R_INVALIDPRIVATEKEY;
      continue;
    }
    fields.push_back({tag, std::move(bytes)});
  }
  // Catches an empty file, one with nothing but comments, and one without an Algorithm line, none
  // of which fail inside the loop.
  if (result == KEL_R_SUCCESS && (major < 0 || !have_alg)) result = DST_R_INVALIDPRIVATEKEY;
  if (result == KEL_R_SUCCESS && !external && !label.empty())
    // Held in a token: the key there must be the one of the .key file.
    result = dst__engine_loadkey(key, engine.empty() ? nullptr : engine.c_str(), label.c_str(),
                                 nullptr);
  else if (result == KEL_R_SUCCESS && !external && !nullkey_nomaterial(key))
    result = dst__priv_fromfields(key, fields);
  // The decoded secrets are wiped on success and on failure alike, so this must stay ahead of the
  // return.
  for (dst_field &f : fields) dst__wipe(f.value);
  if (result != KEL_R_SUCCESS) return result;
  key->external = external;
  // The version is kept so that a rewritten file carries the same one. It also decides whether
  // times are written, which needs 1.3 or later.
  key->fmt_major = major;
  key->fmt_minor = minor;
  // All slots are copied, set or not, so times that the key had before and this file does not give
  // are cleared.
  for (int t = 0; t <= DST_MAX_TIMES; t++) {
    key->times[t] = times[t];
    key->timeset[t] = timeset[t];
  }
  return KEL_R_SUCCESS;
}

// Lets callers name either file of the pair, or the base name. At most one suffix is removed, and
// a name that is nothing but a suffix stays whole.
std::string strip_suffix(const char *filename) {
  std::string f(filename);
  for (const char *suffix : {".key", ".private"}) {
    std::size_t n = std::strlen(suffix);
    if (f.size() > n && f.compare(f.size() - n, n, suffix) == 0) return f.substr(0, f.size() - n);
  }
  // "K...+008+12345." is a base name with a stray dot.
  if (!f.empty() && f.back() == '.') f.pop_back();
  return f;
}

// Makes the text of the .key file: comment lines for people, then one record on a single line.
// parse_public skips the comments, so the times shown there are information only and are read back
// from the .private file.
std::string public_text(const dst_key_t *key, int type) {
  std::string out;
  bool metadata = key->fmt_major > 1 || (key->fmt_major == 1 && key->fmt_minor >= 3);
  char namestr[DNS_NAME_FORMATSIZE];
  dns_name_format(&key->name, namestr, sizeof(namestr));
  char line[DNS_NAME_FORMATSIZE + 128];
  // Only keys with the zone owner type get the descriptive line. The KSK flag selects the wording,
  // and a revoked key is marked as such.
  if ((key->flags & DNS_KEYFLAG_OWNERMASK) == DNS_KEYOWNER_ZONE) {
    const char *role = (key->flags & DNS_KEYFLAG_KSK) != 0 ? "key-signing" : "zone-signing";
    std::snprintf(line, sizeof(line), "; This is a %s%s key, keyid %u, for %s.\n",
                  (key->flags & DNS_KEYFLAG_REVOKE) != 0 ? "revoked " : "", role, key->id,
                  namestr);
    out += line;
  }
  if (metadata) {
    for (int t = 0; t <= DST_MAX_TIMES; t++) {
      if (!key->timeset[t]) continue;
      std::time_t when = key->times[t];
      char human[64] = "";
      struct tm tm;
      if (gmtime_r(&when, &tm) != nullptr) std::strftime(human, sizeof(human), "%a %b %e %H:%M:%S %Y", &tm);
      std::snprintf(line, sizeof(line), "; %s: %s (%s)\n", time_tags[t], timetext(key->times[t]).c_str(),
                    human);
      out += line;
    }
  }
  char owner[DNS_NAME_MAXTEXT * 4 + 2];
  kel_buffer_t b;
  kel_buffer_init(&b, owner, sizeof(owner) - 1);
  if (dns_name_totext(&key->name, false, &b) != KEL_R_SUCCESS) kel_buffer_clear(&b);
  out.append(owner, kel_buffer_usedlength(&b));
  out += ' ';
  // A TTL of 0 is left out, and parse_public takes an absent TTL as 0, so the value survives being
  // written and read.
  if (key->ttl != 0) out += std::to_string(key->ttl) + ' ';
  char cls[32];
  dns_rdataclass_format(key->rdclass, cls, sizeof(cls));
  out += cls;
  // A key that was read from a KEY record stays one even if the caller does not ask for that type.
  bool is_key = (type & DST_TYPE_KEY) != 0 || key->keyrecord;
  out += is_key ? " KEY " : " DNSKEY ";
  // The flags field of the record has 16 bits, so higher bits of key->flags are not written.
  std::snprintf(line, sizeof(line), "%u %u %u ", key->flags & 0xffff, key->proto, key->alg);
  out += line;
  // dst__pub_fromdns puts the data of an HMAC key in secret and not in pubdata, so the secret is
  // what the record has to hold.
  const dst_bytes &data = dst__family(key->alg) == dst_family::hmac ? key->secret : key->pubdata;
  out += encode64(data);
  out += '\n';
  return out;
}

// Writes the format line first because parse_private accepts nothing before it but blank lines and
// comments. One form of material follows: the external mark wins over a token label, and a label
// wins over the fields. On failure *out already holds the first lines, so the caller must drop it.
kel_result_t private_text(const dst_key_t *key, std::string *out) {
  bool metadata = key->fmt_major > 1 || (key->fmt_major == 1 && key->fmt_minor >= 3);
  char line[128];
  std::snprintf(line, sizeof(line), "Private-key-format: v%d.%d\n", key->fmt_major,
                key->fmt_minor);
  *out = line;
  const char *name = dst__algname(key->alg);
  std::snprintf(line, sizeof(line), "Algorithm: %u (%s)\n", key->alg, name != nullptr ? name : "?");
  *out += line;
  if (key->external) {
    *out += "External:\n";
  } else if (!key->label.empty()) {
    *out += "Engine: " + key->engine + "\n";
    *out += "Label: " + key->label + "\n";
  } else if (!nullkey_nomaterial(key)) {
    std::vector<dst_field> fields;
    kel_result_t r = dst__priv_tofields(key, &fields);
    if (r != KEL_R_SUCCESS) return r;
    for (dst_field &f : fields) {
      // Bits goes out as plain decimal text, the others as base64; parse_private makes the same
      // distinction.
      std::string v = f.tag == "Bits" ? std::string(f.value.begin(), f.value.end()) : encode64(f.value);
      *out += f.tag + ": " + v + "\n";
      // The text and the field may both be secret, so each is wiped as soon as its line has been
      // added.
      OPENSSL_cleanse(v.data(), v.size());
      dst__wipe(f.value);
    }
  }
  if (metadata) {
    for (int t = 0; t <= DST_MAX_TIMES; t++)
      if (key->timeset[t]) *out += std::string(time_tags[t]) + ": " + timetext(key->times[t]) + "\n";
  }
  return KEL_R_SUCCESS;
}

// A key file rewritten in place of an existing one (avocet) keeps that
// file's owner and group, and a group's read right for a secret: the
// daemon reading its keys as another user must not lose them to a root
// run.  Nothing beyond what the old file allowed, nor beyond 0640 for a
// secret.
void keep_access(int fd, const std::string &path, mode_t *mode) {
  struct stat st;
  // lstat does not follow a symbolic link, so a link at this path is not a regular file and lends
  // no rights. With no old file, the mode stays as the caller gave it.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  // Changing the owner usually needs root. When that fails, the group alone is tried, with -1
  // leaving the owner as it is.
  const bool samegroup = fchown(fd, st.st_uid, st.st_gid) == 0 ||
                         fchown(fd, static_cast<uid_t>(-1), st.st_gid) == 0;
  if (*mode == 0600) {
    // Group read is carried over only when the new file really has the old group; otherwise it
    // would open the secret to a different group. An old 0644 gives 0640 here, and an old 0600
    // stays 0600.
    if (samegroup) *mode |= st.st_mode & 0040;
  } else {
    *mode &= st.st_mode | 0600;
  }
}

// Writes through the safecreate, safecommit and safeabort calls, so each failure after the
// creation must abort to give the stream up. A failed creation returns its own code; later
// failures become DST_R_WRITEERROR.
kel_result_t writefile(const std::string &path, const std::string &text, mode_t mode) {
  FILE *fp = nullptr;
  kel_result_t r = kel_file_safecreate(path.c_str(), &fp);
  if (r != KEL_R_SUCCESS) return r;
  // This has to come before the commit, while the path still names the old file. It may change
  // mode, so the test below sees the adjusted value.
  keep_access(fileno(fp), path, &mode);
  // The rights are set before any text goes in. fchmod also ignores the umask, which is how 0644
  // comes out as 0644.
  if (mode != 0600 && fchmod(fileno(fp), mode) != 0) {
    kel_file_safeabort(&fp);
    return DST_R_WRITEERROR;
  }
  if (std::fwrite(text.data(), 1, text.size(), fp) != text.size()) {
    kel_file_safeabort(&fp);
    return DST_R_WRITEERROR;
  }
  r = kel_file_safecommit(&fp);
  // Stdio buffers its output, so a full disk may not show until the commit; its result counts as
  // much as that of fwrite.
  return r == KEL_R_SUCCESS ? r : DST_R_WRITEERROR;
}

}  // namespace

// Type 0 gives the bare base name. When both type bits are set, the .private name is given, as one
// call yields one name.
kel_result_t dst_key_buildfilename(const dst_key_t *key, int type, const char *directory,
                                   kel_buffer_t *out) {
  REQUIRE(dst_key_valid(key) && out != nullptr);
  REQUIRE(type == 0 || (type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);
  std::string base;
  kel_result_t r = basename_of(key, &base);
  if (r != KEL_R_SUCCESS) return r;
  if ((type & DST_TYPE_PRIVATE) != 0) base += ".private";
  else if ((type & DST_TYPE_PUBLIC) != 0) base += ".key";
  std::string path = joinpath(directory, base);
  // The extra byte is for the terminating NUL. It is stored after the used part and not counted in
  // it, so the buffer can be read as a C string or appended to.
  if (kel_buffer_availablelength(out) < path.size() + 1) return KEL_R_NOSPACE;
  kel_buffer_putmem(out, path.data(), static_cast<unsigned int>(path.size()));
  *kel_buffer_used(out) = '\0';
  return KEL_R_SUCCESS;
}

// Loads a key by file name. The .key file is always read, even when only the private type is asked
// for, because it supplies the owner, flags, algorithm and public data that parse_private checks
// against. *keyp is set only on success, and the caller then owns the key.
kel_result_t dst_key_fromnamedfile(const char *filename, const char *dirname, int type,
                                   kel_mem_t *mctx, dst_key_t **keyp) {
  REQUIRE(filename != nullptr && mctx != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  REQUIRE((type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);
  std::string base = strip_suffix(filename);
  // An absolute name ignores the directory.
  if (dirname != nullptr && base[0] != '/') base = joinpath(dirname, base);
  std::string text;
  kel_result_t r;
  if (!readfile(base + ".key", &text, &r)) return r;
  dst_key_t *key = nullptr;
  r = parse_public(text, type, mctx, &key);
  if (r != KEL_R_SUCCESS) return r;
  // Algorithms without a family are held as opaque public data, so their .private file is not read
  // even if it was asked for.
  if ((type & DST_TYPE_PRIVATE) != 0 && dst__family(key->alg) != dst_family::none) {
    // An HMAC .key file holds the secret itself; the .private still rules.
    if (!readfile(base + ".private", &text, &r)) {
      dst_key_free(&key);
      return r;
    }
    r = parse_private(text, key);
    // The file text holds the secret and is wiped before the result is looked at, so both outcomes
    // are covered.
    OPENSSL_cleanse(text.data(), text.size());
    if (r != KEL_R_SUCCESS) {
      dst_key_free(&key);
      return r;
    }
    // The private file can replace the material, as it does with the secret of an HMAC key, so the
    // id is worked out again from what the key now holds.
    dst__key_computeid(key);
  }
  *keyp = key;
  return KEL_R_SUCCESS;
}

// Builds the file name from owner, algorithm and id and loads through dst_key_fromnamedfile. The
// name ends in a digit, so the suffix stripping there leaves it unchanged.
kel_result_t dst_key_fromfile(const dns_name_t *name, std::uint16_t id, unsigned int alg,
                              int type, const char *directory, kel_mem_t *mctx,
                              dst_key_t **keyp) {
  REQUIRE(name != nullptr && mctx != nullptr);
  REQUIRE(keyp != nullptr && *keyp == nullptr);
  char namebuf[DNS_NAME_MAXTEXT * 4 + 1];
  kel_buffer_t b;
  kel_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
  kel_result_t r = dns_name_tofilenametext(name, false, &b);
  if (r != KEL_R_SUCCESS) return r;
  std::string file = "K" + std::string(namebuf, kel_buffer_usedlength(&b));
  char tail[32];
  std::snprintf(tail, sizeof(tail), "+%03u+%05u", alg, id);
  file += tail;
  dst_key_t *key = nullptr;
  r = dst_key_fromnamedfile(file.c_str(), directory, type, mctx, &key);
  if (r != KEL_R_SUCCESS) return r;
  // The file name is only a claim. A file that was renamed or overwritten with another key is
  // refused here, so the caller gets the key that was asked for or none.
  if (key->id != id || key->alg != alg || !dns_name_equal(name, &key->name)) {
    dst_key_free(&key);
    return DST_R_INVALIDPUBLICKEY;
  }
  *keyp = key;
  return KEL_R_SUCCESS;
}

// Writes the private file first, then the public one. If the private file fails, the .key file is
// not touched.
kel_result_t dst_key_tofile(const dst_key_t *key, int type, const char *directory) {
  REQUIRE(dst_key_valid(key));
  REQUIRE((type & (DST_TYPE_PRIVATE | DST_TYPE_PUBLIC)) != 0);
  std::string base;
  kel_result_t r = basename_of(key, &base);
  if (r != KEL_R_SUCCESS) return r;
  base = joinpath(directory, base);
  std::string privpath = base + ".private";
  // A new key whose .key cannot be written must not leave its secret
  // behind alone; a key written before keeps its .private.
  bool newprivate = false;
  if ((type & DST_TYPE_PRIVATE) != 0) {
    // Refused before anything is written. External keys and empty no-key keys pass, since their
    // .private file has content without a secret.
    if (!key->priv && !key->external && !nullkey_nomaterial(key)) return DST_R_NOTPRIVATEKEY;
    struct stat st;
    // This must be asked before writefile, after which the file exists in either case. An lstat
    // error other than ENOENT counts as an existing file, so it will not be removed later.
    newprivate = lstat(privpath.c_str(), &st) != 0 && errno == ENOENT;
    std::string text;
    r = private_text(key, &text);
    if (r == KEL_R_SUCCESS) r = writefile(privpath, text, 0600);
    // The text is wiped whether or not it was made and written.
    OPENSSL_cleanse(text.data(), text.size());
    if (r != KEL_R_SUCCESS) return r;
  }
  if ((type & DST_TYPE_PUBLIC) != 0) {
    std::string text = public_text(key, type);
    // An HMAC .key holds the secret: keep it private too.
    bool secret = dst__family(key->alg) == dst_family::hmac;
    r = writefile(base + ".key", text, secret ? 0600 : 0644);
    if (secret) OPENSSL_cleanse(text.data(), text.size());
    if (r != KEL_R_SUCCESS) {
      if (newprivate) (void)unlink(privpath.c_str());
      return r;
    }
  }
  return KEL_R_SUCCESS;
}
