#include "TrustBundle.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

namespace calyra::host {
namespace {

struct BioFree {
  void operator()(BIO *b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
using Bio = std::unique_ptr<BIO, BioFree>;
using Cert = std::unique_ptr<X509, X509Free>;

bool LooksLikePem(const std::vector<uint8_t> &bytes) {
  std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  return text.find("-----BEGIN ") != std::string_view::npos;
}

// Every certificate an entry holds: a PEM entry may carry a chain.
std::vector<Cert> Parse(const std::vector<uint8_t> &bytes) {
  std::vector<Cert> out;
  if (bytes.empty()) return out;
  if (LooksLikePem(bytes)) {
    Bio bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) return out;
    while (X509 *x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) out.emplace_back(x);
    return out;
  }
  const unsigned char *p = bytes.data();
  if (X509 *x = d2i_X509(nullptr, &p, static_cast<long>(bytes.size()))) out.emplace_back(x);
  return out;
}

std::string ToPem(X509 *x) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return {};
  char *data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

}  // namespace

TrustBundle MakeTrustBundle(const std::vector<StoredCertificate> &entries) {
  TrustBundle bundle;
  for (const StoredCertificate &entry : entries) {
    std::vector<Cert> certs = Parse(entry.data);
    if (certs.empty()) {
      ++bundle.skipped;
      continue;
    }
    for (const Cert &c : certs) {
      bundle.pem += ToPem(c.get());
      ++bundle.certificates;
    }
  }
  return bundle;
}

std::vector<uint8_t> CertificateToDer(const std::vector<uint8_t> &bytes) {
  std::vector<Cert> certs = Parse(bytes);
  if (certs.empty()) return {};
  int n = i2d_X509(certs.front().get(), nullptr);
  if (n <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char *p = der.data();
  i2d_X509(certs.front().get(), &p);
  return der;
}

}  // namespace calyra::host
