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
  // An all-RSA chain (an RSA CA and an RSA server certificate it signed), for
  // clients that can check no ECDSA signature, not even the CA's on an RSA
  // server certificate: firmware TLS stacks often cannot. Made only when
  // asked for; server_pem and server_rsa_pem name the same file.
  CertificatePaths rsa_trusted;
  CertificatePaths rsa_untrusted;
};

// A state folder holds private keys and, for the simulator, the NV store with
// the firmware's password: one made by or writable for another local user
// could have files planted or swapped in it. Made (mode 0700) when missing;
// false with the reason when it is not a folder of this user that nobody
// else may write.
[[nodiscard]] bool EnsurePrivateFolder(const std::filesystem::path& dir, std::string* error);

// The first line of a password file, without its line ending. Refused, with
// the reason, when the file is not a regular file or when its group or other
// users may read or write it (chmod 600 fixes that).
[[nodiscard]] bool ReadPrivateFile(const std::filesystem::path& file, std::string* out, std::string* error);

// Makes whatever is missing in state_dir and reuses what is there, so a CA
// once handed to a firmware image stays valid across restarts.
// With rsa_chain, the all-RSA sets are made or checked too.
[[nodiscard]] bool EnsureCertificates(const std::filesystem::path& state_dir,
                                      CertificateSet* out, std::string* error, bool rsa_chain = false);

}  // namespace calyra::bmc
