#include "TlsCapabilities.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <sstream>

#include "TlsSuites.h"

namespace calyra::tls {
namespace {

template <typename T, void (*Free)(T *)>
struct Deleter {
  void operator()(T *p) const { Free(p); }
};
using Ctx = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;
using Ssl = std::unique_ptr<SSL, Deleter<SSL, SSL_free>>;
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

struct Identity {
  Key key;
  Cert cert;
};

// A throwaway self-signed identity; the probe checks algorithms, not trust.
Identity MakeIdentity(bool rsa) {
  Identity id;
  id.key.reset(rsa ? ProcessRsaKey() : EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  if (!id.key || !id.cert) return {};
  X509 *x = id.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -60);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, id.key.get());
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("tls probe"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  if (X509_sign(x, id.key.get(), EVP_sha256()) == 0) return {};
  return id;
}

struct Attempt {
  bool tls13 = false;
  std::string suite;              // one TLS 1.2 or 1.3 suite
  std::string groups = "X25519:P-256:P-384:P-521";
  std::string sigalgs;            // empty: every one the probe knows
  const Identity *identity = nullptr;
};

bool Configure(SSL_CTX *ctx, const Attempt &a) {
  const int version = a.tls13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  const std::string sigalgs =
      a.sigalgs.empty() ? std::string(kEcdsaSigalgs) + ":" + kRsaPssSigalgs + ":" + kRsaPkcs1Sigalgs : a.sigalgs;
  if (SSL_CTX_set_min_proto_version(ctx, version) != 1 || SSL_CTX_set_max_proto_version(ctx, version) != 1) return false;
  SSL_CTX_set_security_level(ctx, 2);
  if (a.tls13) {
    if (SSL_CTX_set_ciphersuites(ctx, a.suite.c_str()) != 1) return false;
  } else if (SSL_CTX_set_cipher_list(ctx, a.suite.c_str()) != 1) {
    return false;
  }
  return SSL_CTX_set1_groups_list(ctx, a.groups.c_str()) == 1 && SSL_CTX_set1_sigalgs_list(ctx, sigalgs.c_str()) == 1;
}

// Client and server in one thread over a BIO pair: true when both finish.
bool Handshake(const Attempt &a) {
  Ctx server(SSL_CTX_new(TLS_server_method())), client(SSL_CTX_new(TLS_client_method()));
  bool ok = server && client && a.identity != nullptr && a.identity->cert && Configure(server.get(), a) &&
            Configure(client.get(), a) && SSL_CTX_use_certificate(server.get(), a.identity->cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(server.get(), a.identity->key.get()) == 1 && SSL_CTX_set_dh_auto(server.get(), 1) == 1;
  Ssl s(ok ? SSL_new(server.get()) : nullptr), c(ok ? SSL_new(client.get()) : nullptr);
  BIO *sb = nullptr, *cb = nullptr;
  ok = ok && s && c && BIO_new_bio_pair(&sb, 0, &cb, 0) == 1;
  if (ok) {
    SSL_set_bio(s.get(), sb, sb);
    SSL_set_bio(c.get(), cb, cb);
    SSL_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    SSL_set_accept_state(s.get());
    SSL_set_connect_state(c.get());
    bool cdone = false, sdone = false;
    for (int round = 0; round < 32 && !(cdone && sdone) && ok; ++round) {
      for (auto [ssl, done] : {std::pair{c.get(), &cdone}, std::pair{s.get(), &sdone}}) {
        if (*done) continue;
        const int r = SSL_do_handshake(ssl);
        if (r == 1) {
          *done = true;
        } else {
          const int e = SSL_get_error(ssl, r);
          if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ok = false;
        }
      }
    }
    ok = ok && cdone && sdone;
  }
  ERR_clear_error();
  return ok;
}

std::vector<std::string> Split(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

Feature FeatureOf(KeyExchange kx) {
  switch (kx) {
    case KeyExchange::kEcdhe: return Feature::kEcdhe;
    case KeyExchange::kFfdhe: return Feature::kFfdhe;
    case KeyExchange::kStaticRsa: return Feature::kStaticRsa;
    case KeyExchange::kTls13: break;
  }
  return Feature::kTls13;
}

void Mark(Capabilities *caps, Feature f) { caps->found[static_cast<size_t>(f)] = true; }

// A usable suite needs every feature it uses, withheld ones included.
bool SuiteUsable(const Capabilities &caps, const Suite &s) {
  if (!caps.has(FeatureOf(s.kx)) || !caps.has(s.cipher)) return false;
  if (s.auth == Auth::kEcdsa) return caps.has(Feature::kEcdsa);
  if (s.auth == Auth::kRsa && !s.tls13 && s.kx != KeyExchange::kStaticRsa)
    return caps.has(Feature::kRsaPss) || caps.has(Feature::kRsaPkcs1);
  return true;
}

Capabilities Run(std::string_view without) {
  Capabilities caps;
  caps.library = OpenSSL_version(OPENSSL_VERSION);
  for (const std::string &name : Split(without)) {
    bool known = false;
    for (const FeatureName &f : kFeatureNames)
      if (name == f.key) {
        caps.withheld[static_cast<size_t>(f.feature)] = true;
        known = true;
      }
    if (!known) caps.unknownWithheld.push_back(name);
  }
  const Identity rsa = MakeIdentity(true), ec = MakeIdentity(false);
  if (!rsa.cert || !ec.cert) {
    caps.probeError = "the probe could not make its own RSA and EC keys";
    ERR_clear_error();
  }

  // Each suite alone, with the key its authentication needs.
  std::vector<const Suite *> working;
  for (const Suite &s : kSuites) {
    Attempt a;
    a.tls13 = s.tls13;
    a.suite = s.name;
    a.identity = s.auth == Auth::kEcdsa ? &ec : &rsa;
    bool ok = Handshake(a);
    if (!ok && s.tls13) {
      a.identity = &ec;
      ok = Handshake(a);
    }
    if (!ok) continue;
    working.push_back(&s);
    Mark(&caps, FeatureOf(s.kx));
    Mark(&caps, s.cipher);
  }

  // Signatures and groups over a suite that is known to work: one that
  // signs its key exchange, TLS 1.3 where there is one.
  // Groups over TLS 1.3 or ECDHE-RSA: TLS 1.2 with an ECDSA key also needs
  // the key's own curve among the groups, which would hide the others.
  const Suite *rsaSigned = nullptr, *ecSigned = nullptr, *anyEc = nullptr, *ecdheRsa = nullptr;
  for (const Suite *s : working) {
    if (s->tls13) {
      if (!rsaSigned) rsaSigned = s;
      if (!ecSigned) ecSigned = s;
      if (!anyEc) anyEc = s;
    } else if (s->kx != KeyExchange::kStaticRsa) {
      if (s->auth == Auth::kRsa && !rsaSigned) rsaSigned = s;
      if (s->auth == Auth::kEcdsa && !ecSigned) ecSigned = s;
      if (s->kx == KeyExchange::kEcdhe && s->auth == Auth::kRsa && !ecdheRsa) ecdheRsa = s;
    }
  }
  if (anyEc == nullptr) anyEc = ecdheRsa;
  auto signs = [&](const Suite *s, const Identity &id, const char *sigalgs) {
    if (s == nullptr) return false;
    Attempt a;
    a.tls13 = s->tls13;
    a.suite = s->name;
    a.identity = &id;
    a.sigalgs = sigalgs;
    return Handshake(a);
  };
  if (signs(rsaSigned, rsa, kRsaPssSigalgs)) Mark(&caps, Feature::kRsaPss);
  // TLS 1.3 signs only with PSS: PKCS#1 is checked in TLS 1.2.
  const Suite *rsa12 = nullptr;
  for (const Suite *s : working)
    if (!s->tls13 && s->auth == Auth::kRsa && s->kx != KeyExchange::kStaticRsa && !rsa12) rsa12 = s;
  if (signs(rsa12, rsa, kRsaPkcs1Sigalgs)) Mark(&caps, Feature::kRsaPkcs1);
  if (signs(ecSigned, ec, kEcdsaSigalgs)) Mark(&caps, Feature::kEcdsa);

  for (const char *group : kGroups) {
    if (anyEc == nullptr) break;
    Attempt a;
    a.tls13 = anyEc->tls13;
    a.suite = anyEc->name;
    a.identity = anyEc->auth == Auth::kEcdsa ? &ec : &rsa;
    a.groups = group;
    if (anyEc->tls13 && !Handshake(a)) a.identity = &ec;
    if (Handshake(a)) caps.groups.emplace_back(group);
  }

  for (const Suite *s : working)
    if (SuiteUsable(caps, *s)) (s->tls13 ? caps.tls13Suites : caps.tls12Suites).emplace_back(s->name);
  if (!caps.has(Feature::kEcdhe) && !caps.has(Feature::kTls13)) caps.groups.clear();
  return caps;
}

}  // namespace

EVP_PKEY *ProcessRsaKey() {
  // Made once and never freed: it lives as long as the process.
  static EVP_PKEY *const shared = EVP_RSA_gen(2048);
  if (shared == nullptr || EVP_PKEY_up_ref(shared) != 1) return nullptr;
  return shared;
}

bool Capabilities::suiteUsable(std::string_view openSslName) const {
  for (const auto *list : {&tls12Suites, &tls13Suites})
    for (const std::string &s : *list)
      if (s == openSslName) return true;
  return false;
}

const Capabilities &Probe() {
  static std::once_flag once;
  static Capabilities *caps = nullptr;
  std::call_once(once, [] {
    const char *without = std::getenv("CALYRA_TLS_WITHOUT");
    caps = new Capabilities(Run(without ? without : ""));
  });
  return *caps;
}

Capabilities ProbeWithout(std::string_view without) { return Run(without); }

const char *FeatureText(Feature f) { return kFeatureNames[static_cast<size_t>(f)].text; }

std::string MissingMessage(const Capabilities &caps, Feature f) {
  const auto i = static_cast<size_t>(f);
  if (caps.found[i] && caps.withheld[i])
    return std::string("this TLS library's ") + FeatureText(f) + " is withheld (CALYRA_TLS_WITHOUT=" +
           kFeatureNames[i].key + ")";
  return std::string("this TLS library has no ") + FeatureText(f);
}

std::string Report(const Capabilities &caps) {
  std::ostringstream out;
  out << "TLS library: " << caps.library << "\n";
  if (!caps.probeError.empty()) out << "  probe: " << caps.probeError << "\n";
  for (const FeatureName &f : kFeatureNames) {
    const auto i = static_cast<size_t>(f.feature);
    out << "  " << f.key << ": " << (caps.has(f.feature) ? "yes" : caps.found[i] ? "withheld" : "no") << "\n";
  }
  auto join = [](const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v) s += (s.empty() ? "" : " ") + x;
    return s.empty() ? std::string("(none)") : s;
  };
  out << "  TLS 1.2 suites: " << join(caps.tls12Suites) << "\n";
  out << "  TLS 1.3 suites: " << join(caps.tls13Suites) << "\n";
  out << "  groups: " << join(caps.groups) << "\n";
  if (!caps.unknownWithheld.empty()) out << "  CALYRA_TLS_WITHOUT names no feature: " << join(caps.unknownWithheld) << "\n";
  return out.str();
}

}  // namespace calyra::tls
