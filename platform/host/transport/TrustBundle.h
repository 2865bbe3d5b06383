// The store's X.509 entries as one trust set for libcurl. Entries are kept
// as enrolled (DER, or PEM with any line ends); each is parsed once, and the
// parsed certificates go to every new TLS context as they are (parsing one
// costs more than a whole exchange on a kept connection). An entry that is
// no certificate is left out and named, rather than failing the whole set.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "CertificateStore.h"

struct x509_st;  // OpenSSL's X509

namespace calyra::host {

struct TrustBundle {
  std::vector<std::shared_ptr<x509_st>> certs;
  std::string pem;  // the same certificates in one clean PEM form
  size_t certificates = 0;
  size_t skipped = 0;  // entries that did not parse as X.509
};

TrustBundle MakeTrustBundle(const std::vector<StoredCertificate> &entries);

// DER bytes of the first certificate in PEM text, or the input when it is DER
// already; empty when it is neither. For tests and profile loading.
std::vector<uint8_t> CertificateToDer(const std::vector<uint8_t> &bytes);

}  // namespace calyra::host
