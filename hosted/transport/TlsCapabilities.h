// What the linked TLS library really does, found once per process by
// handshakes in memory between a client and a server of our own, each with
// every setting made explicitly. A library built without some algorithms, a
// FIPS build or a vendor's patch can lack what its version number promises
// (finite-field DHE is the one seen missing), so every place that picks TLS
// suites asks here instead of assuming.
//
// CALYRA_TLS_WITHOUT=dhe,... withholds features the library has, so that a
// developer whose library is wider can see what a narrower one gives; the
// report says which features were withheld rather than missing.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;

namespace calyra::tls {

enum class Feature : std::size_t {
  kTls13,
  kEcdhe,
  kFfdhe,
  kStaticRsa,
  kAes128Gcm,
  kAes256Gcm,
  kChacha20Poly1305,
  kRsaPss,
  kRsaPkcs1,
  kEcdsa,
  kCount,
};
inline constexpr std::size_t kFeatureCount = static_cast<std::size_t>(Feature::kCount);

struct FeatureName {
  Feature feature;
  const char *key;   // as CALYRA_TLS_WITHOUT and the report spell it
  const char *text;  // as a sentence names it
};
inline constexpr FeatureName kFeatureNames[kFeatureCount] = {
    {Feature::kTls13, "tls1.3", "TLS 1.3"},
    {Feature::kEcdhe, "ecdhe", "ECDHE key exchange"},
    {Feature::kFfdhe, "dhe", "finite-field DHE"},
    {Feature::kStaticRsa, "static-rsa", "static-RSA key exchange"},
    {Feature::kAes128Gcm, "aes128-gcm", "AES-128-GCM"},
    {Feature::kAes256Gcm, "aes256-gcm", "AES-256-GCM"},
    {Feature::kChacha20Poly1305, "chacha20-poly1305", "ChaCha20-Poly1305"},
    {Feature::kRsaPss, "rsa-pss", "RSA-PSS signatures"},
    {Feature::kRsaPkcs1, "rsa-pkcs1", "RSA PKCS#1 v1.5 signatures"},
    {Feature::kEcdsa, "ecdsa", "ECDSA signatures"},
};

struct Capabilities {
  std::string library;  // the library's own version text
  std::array<bool, kFeatureCount> found{};     // a handshake with it completed
  std::array<bool, kFeatureCount> withheld{};  // named in CALYRA_TLS_WITHOUT
  std::vector<std::string> unknownWithheld;    // names there that are no feature
  // Every suite and group of the ones our policies use that completed a
  // handshake, withheld features already taken out; OpenSSL's names.
  std::vector<std::string> tls12Suites, tls13Suites, groups;
  std::string probeError;  // non-empty when the probe itself could not run

  bool has(Feature f) const {
    const auto i = static_cast<std::size_t>(f);
    return found[i] && !withheld[i];
  }
  bool suiteUsable(std::string_view openSslName) const;
};

// The probe of this process, made on first use with CALYRA_TLS_WITHOUT as
// the environment has it. Thread-safe.
const Capabilities &Probe();
// A fresh probe withholding what `without` names (comma-separated keys).
Capabilities ProbeWithout(std::string_view without);

// One 2048-bit RSA key for this process, made on first use, for what needs
// an RSA key of no lasting worth: the probe's throwaway identity and the
// emulator's server certificates. Making one costs a hundred times an EC
// key, and every process that probes or serves over RSA needs one. Each call
// returns a new reference, which the caller frees; null when the library
// cannot make one. Thread-safe.
EVP_PKEY *ProcessRsaKey();

const char *FeatureText(Feature f);
// "this TLS library has no finite-field DHE", or, where the feature is only
// withheld, says so: the words tests skip with.
std::string MissingMessage(const Capabilities &caps, Feature f);
// Several lines, one a feature, then the usable suites and groups.
std::string Report(const Capabilities &caps);

}  // namespace calyra::tls
