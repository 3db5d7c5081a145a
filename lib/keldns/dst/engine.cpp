// Keys held in a token, reached through an OpenSSL engine: the PKCS#11
// engine ("pkcs11", libengine-pkcs11-openssl) in practice, over whatever
// module p11-kit offers (SoftHSM2 in the tests).  The key never leaves
// the token: its EVP_PKEY signs through the engine; only its public half
// is read out, for the DNSKEY.
//
// A label is "<engine>:<key>".  For the PKCS#11 engine <key> is a PKCS#11
// URI ("pkcs11:object=k;token=t"), URI attributes alone ("object=k;..."),
// or an object label.  A PIN given in the label ("pin-value") would be
// written in the clear into the .private file: it is refused; the URI's
// "pin-source=file:..." names a file holding it instead.
//
// The ENGINE interface is deprecated in OpenSSL 3 but is what the PKCS#11
// engine speaks.
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <kel/result.h>

#include "dst_internal.h"

namespace {

// The engines this process has initialised, by name, with their lock.
class engine_table {
 public:
  kel_result_t get(const std::string &name, ENGINE **ep) {
    std::lock_guard<std::mutex> g(lock_);
    auto found = loaded_.find(name);
    if (found != loaded_.end()) {
      *ep = found->second;
      return KEL_R_SUCCESS;
    }
    ENGINE *e = ENGINE_by_id(name.c_str());
    if (e == nullptr) {
      ERR_clear_error();
      return DST_R_NOENGINE;
    }
    if (ENGINE_init(e) != 1) {
      ENGINE_free(e);
      ERR_clear_error();
      return DST_R_NOENGINE;
    }
    loaded_.emplace(name, e);
    *ep = e;
    return KEL_R_SUCCESS;
  }

  void clear() {
    std::lock_guard<std::mutex> g(lock_);
    for (auto &[name, e] : loaded_) {
      ENGINE_finish(e);
      ENGINE_free(e);
    }
    loaded_.clear();
  }

 private:
  std::mutex lock_;
  std::map<std::string, ENGINE *> loaded_;
};

engine_table &engines() {
  static engine_table table;
  return table;
}

std::string percent_encoded(const std::string &text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || std::strchr("-._~", c) != nullptr) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// What the engine is asked for.
std::string key_id(const std::string &engine, const std::string &key) {
  if (engine != "pkcs11") return key;
  if (key.compare(0, 7, "pkcs11:") == 0) return key;
  if (key.find('=') != std::string::npos) return "pkcs11:" + key;
  return "pkcs11:object=" + percent_encoded(key) + ";type=private";
}

bool right_kind(unsigned int alg, EVP_PKEY *pkey) {
  switch (dst__family(alg)) {
    case dst_family::rsa:
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA;
    case dst_family::ecdsa:
      return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_EC &&
             EVP_PKEY_get_bits(pkey) == (alg == DST_ALG_ECDSA256 ? 256 : 384);
    default:
      return false;
  }
}

}  // namespace

kel_result_t dst__engine_init(const char *name) {
  ENGINE *e = nullptr;
  return engines().get(name, &e);
}

void dst__engine_shutdown() { engines().clear(); }

kel_result_t dst__label_split(const char *engine, const char *label, std::string *enginename,
                              std::string *keypart) {
  std::string text = label;
  if (engine != nullptr && *engine != '\0') {
    *enginename = engine;
    std::string prefix = *enginename + ":";
    *keypart = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
  } else {
    std::size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0) return DST_R_NOENGINE;
    *enginename = text.substr(0, colon);
    *keypart = text.substr(colon + 1);
  }
  if (keypart->empty()) return DST_R_INVALIDPARAM;
  if (keypart->find("pin-value") != std::string::npos) return DST_R_PININLABEL;
  return KEL_R_SUCCESS;
}

kel_result_t dst__engine_loadkey(dst_key_t *key, const char *engine, const char *label,
                                 const char *pin) {
  if (key->alg == DST_ALG_ECCGOST) return DST_R_NOTSUPPORTED;
  dst_family family = dst__family(key->alg);
  if (family != dst_family::rsa && family != dst_family::ecdsa) return DST_R_UNSUPPORTEDALG;
  std::string enginename, keypart;
  kel_result_t result = dst__label_split(engine, label, &enginename, &keypart);
  if (result != KEL_R_SUCCESS) return result;
  ENGINE *e = nullptr;
  result = engines().get(enginename, &e);
  if (result != KEL_R_SUCCESS) return result;
  // The PIN goes to the engine only; it is never kept with the key.
  if (pin != nullptr && *pin != '\0' && ENGINE_ctrl_cmd_string(e, "PIN", pin, 0) != 1) {
    ERR_clear_error();
    return DST_R_NOENGINE;
  }
  std::string id = key_id(enginename, keypart);
  EVP_PKEY *pkey = ENGINE_load_private_key(e, id.c_str(), nullptr, nullptr);
  if (pkey == nullptr) {
    ERR_clear_error();
    return KEL_R_NOTFOUND;
  }
  if (!right_kind(key->alg, pkey)) {
    EVP_PKEY_free(pkey);
    return DST_R_BADKEYTYPE;
  }

  // The public half, as an ordinary key, gives the DNSKEY data.
  unsigned char *der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  const unsigned char *p = der;
  EVP_PKEY *pub = len > 0 ? d2i_PUBKEY(nullptr, &p, len) : nullptr;
  OPENSSL_free(der);
  if (pub == nullptr) {
    ERR_clear_error();
    EVP_PKEY_free(pkey);
    return DST_R_CRYPTOFAILURE;
  }
  EVP_PKEY *old = key->pkey;
  key->pkey = pub;
  dst_bytes before = key->pubdata;
  result = dst__pub_todns(key);
  key->pkey = old;
  EVP_PKEY_free(pub);
  if (result == KEL_R_SUCCESS && !before.empty() && before != key->pubdata)
    result = DST_R_INVALIDPRIVATEKEY;  // the .key holds another key
  if (result != KEL_R_SUCCESS) {
    key->pubdata = before;
    EVP_PKEY_free(pkey);
    return result;
  }
  EVP_PKEY_free(key->pkey);
  key->pkey = pkey;
  key->priv = true;
  key->engine = enginename;
  key->label = enginename + ":" + keypart;
  return KEL_R_SUCCESS;
}
