// Key material of the emulated BMC: a CA the firmware is told to trust, a
// server certificate signed by it, and a second pair nobody trusts so the
// firmware's refusal of a foreign certificate can be exercised.
#pragma once

#include <filesystem>
#include <string>

namespace calyra::bmc {

struct CertificatePaths {
  std::filesystem::path ca_pem, ca_key, server_pem, server_key;
  // An RSA server certificate from the same CA beside the ECDSA one: a
  // client whose TLS offers only RSA suites (DHE-RSA, as firmware stacks
  // often do) is served this one, every other client the ECDSA one.
  std::filesystem::path server_rsa_pem, server_rsa_key;
};

struct CertificateSet {
  CertificatePaths trusted;
  CertificatePaths untrusted;
};

// Makes whatever is missing in state_dir and reuses what is there, so a CA
// once handed to a firmware image stays valid across restarts.
[[nodiscard]] bool EnsureCertificates(const std::filesystem::path& state_dir,
                                      CertificateSet* out, std::string* error);

}  // namespace calyra::bmc
