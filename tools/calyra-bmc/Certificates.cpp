/*
 * Keeps a folder of PEM keys and certificates usable across restarts, and reads a password file
 * only if its mode keeps others out. EnsureCertificates checks the folder, fills in the paths,
 * then has EnsurePair load or make each CA it needs. The CA and its key go on to EnsureServer,
 * which keeps a stored server certificate only if that CA signed it, so a remade CA brings remade
 * server certificates with it. Failures return false with the reason in the caller's error string.
 */
#include "Certificates.h"

#include "TlsCapabilities.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

namespace calyra::bmc {
namespace {

namespace fs = std::filesystem;

struct PkeyFree { void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); } };
struct X509Free { void operator()(X509* p) const { X509_free(p); } };
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// The link-local address is where the BMC sits on the USB NIC; loopback is
// where the simulator reaches this emulator. One certificate serves both.
constexpr const char* kServerSan = "IP:169.254.0.17,IP:127.0.0.1,DNS:localhost";

PkeyPtr MakeKey() { return PkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

// Making an RSA key costs a hundred times an EC one, and a test run starts
// hundreds of emulators on fresh state folders: each new RSA server
// certificate is issued for the process's one key, the one its TLS probe
// made already.
PkeyPtr RsaKey() { return PkeyPtr(tls::ProcessRsaKey()); }

// The context names issuer and subject because some values are computed from them: "hash" from the
// subject's key, "keyid:always" from the issuer's key identifier. X509_add_ext stores a copy, so
// ext is freed whether or not it succeeded.
bool AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// With a null issuer and issuer_key the certificate is self-signed: it names itself as issuer and
// key signs it. Returns null if an extension or the signature fails.
X509Ptr MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool is_ca) {
  X509Ptr cert(X509_new());
  if (!cert) return nullptr;
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  // With the top bit clear the serial is positive and fits 16 bytes in DER; a first byte of 0x80
  // or more would need a zero byte before it.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Calyra BMC emulator"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A self-signed certificate copies its own subject as issuer, so the subject must be complete by
  // here.
  X509* signer = issuer != nullptr ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  bool ok = true;
  if (is_ca) {
    // pathlen:0 lets this CA sign server certificates but no further CA. The key identifier is
    // needed later: a server certificate's "keyid:always" fails without one in its issuer.
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         AddExt(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  } else {
    ok = AddExt(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
         AddExt(cert.get(), signer, NID_key_usage,
                EVP_PKEY_is_a(key, "RSA") ? "critical,digitalSignature" : "critical,digitalSignature,keyAgreement") &&
         AddExt(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
         AddExt(cert.get(), signer, NID_subject_alt_name, kServerSan) &&
         AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  }
  if (!ok) return nullptr;
  // Signed last, because the signature covers the fields and extensions set above. X509_sign
  // returns the signature's size, so 0 is failure.
  if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) return nullptr;
  return cert;
}

// Written under a fresh temporary name (made by mkstemp, so never an
// existing file or a symlink planted there) and renamed so a crash never
// leaves half a key that a later start would take for a good one.
bool WriteFile(const fs::path& path, bool secret, const std::function<bool(FILE*)>& write) {
  // mkostemp overwrites the X's in place. The temporary file sits beside its target, so the rename
  // stays in one folder and replaces the old file in one step.
  std::string name = path.string() + ".XXXXXX";
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  const fs::path tmp = name;
  ::fchmod(fd, secret ? 0600 : 0644);
  FILE* f = ::fdopen(fd, "w");
  if (f == nullptr) { ::close(fd); return false; }
  bool ok = write(f);
  // fclose runs even after a failed write, and its result counts: buffered bytes may leave the
  // process only here, so a full disk can first show up now.
  ok = (std::fclose(f) == 0) && ok;
  if (!ok) { fs::remove(tmp); return false; }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

bool WriteCert(const fs::path& p, X509* c) {
  return WriteFile(p, false, [c](FILE* f) { return PEM_write_X509(f, c) == 1; });
}
// The PEM is not encrypted (no cipher is passed), so mode 0600 is what keeps other users from the
// key.
bool WriteKey(const fs::path& p, EVP_PKEY* k) {
  return WriteFile(p, true, [k](FILE* f) {
    return PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

X509Ptr ReadCert(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (f == nullptr) return nullptr;
  X509Ptr c(PEM_read_X509(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return c;
}
PkeyPtr ReadKey(const fs::path& p) {
  FILE* f = std::fopen(p.c_str(), "r");
  if (f == nullptr) return nullptr;
  PkeyPtr k(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  std::fclose(f);
  return k;
}

// The server certificate in pem/key, made anew unless it is there, matches
// its key and is the CA's.
bool EnsureServer(const fs::path& pem, const fs::path& key, PkeyPtr (*make_key)(), X509* ca, EVP_PKEY* ca_key,
                  bool new_ca, std::string* error) {
  X509Ptr server = ReadCert(pem);
  PkeyPtr server_key = ReadKey(key);
  bool server_ok = !new_ca && server && server_key &&
                   X509_check_private_key(server.get(), server_key.get()) == 1 &&
                   X509_verify(server.get(), ca_key) == 1;
  if (server_ok) return true;
  server_key = make_key();
  if (!server_key) { *error = "cannot make a server key"; return false; }
  server = MakeCert(server_key.get(), "calyra-bmc", ca, ca_key, false);
  // The key goes first. A crash between the two writes leaves a key without its certificate, which
  // the checks above turn down at the next start.
  if (!server || !WriteKey(key, server_key.get()) || !WriteCert(pem, server.get())) {
    *error = "cannot write the server certificate to " + pem.string();
    return false;
  }
  return true;
}

// A CA's RSA key is its own: sharing the process's server key would give the
// trusted and untrusted CAs one key.
PkeyPtr RsaCaKey() { return PkeyPtr(EVP_RSA_gen(2048)); }

// The CA in p (made with make_ca_key when missing) and its server
// certificates: the EC and the RSA one, or with rsa_only the RSA one alone.
bool EnsurePair(const CertificatePaths& p, const char* ca_cn, std::string* error, PkeyPtr (*make_ca_key)() = MakeKey,
                bool rsa_only = false) {
  X509Ptr ca = ReadCert(p.ca_pem);
  PkeyPtr ca_key = ReadKey(p.ca_key);
  bool new_ca = false;
  // Whether the stored key is of the kind make_ca_key makes. An RSA key found where MakeKey is
  // passed gives true == false, so the CA is made again.
  const bool ca_of_kind = ca_key && (EVP_PKEY_is_a(ca_key.get(), "RSA") == 1) == (make_ca_key == RsaCaKey);
  if (!ca || !ca_key || !ca_of_kind || X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    ca_key = make_ca_key();
    if (!ca_key) { *error = "cannot make a CA key"; return false; }
    ca = MakeCert(ca_key.get(), ca_cn, nullptr, nullptr, true);
    if (!ca || !WriteKey(p.ca_key, ca_key.get()) || !WriteCert(p.ca_pem, ca.get())) {
      *error = "cannot write the CA to " + p.ca_pem.string();
      return false;
    }
    new_ca = true;
  }
  // An RSA-only set names one file for both server certificates. Run on it, the two calls below
  // would put an EC certificate there and then keep it, since EnsureServer does not look at the
  // key's kind.
  if (rsa_only) return EnsureServer(p.server_rsa_pem, p.server_rsa_key, RsaKey, ca.get(), ca_key.get(), new_ca, error);
  return EnsureServer(p.server_pem, p.server_key, MakeKey, ca.get(), ca_key.get(), new_ca, error) &&
         EnsureServer(p.server_rsa_pem, p.server_rsa_key, RsaKey, ca.get(), ca_key.get(), new_ca, error);
}

CertificatePaths RsaPathsIn(const fs::path& dir, const std::string& prefix) {
  const fs::path pem = dir / (prefix + "server.pem"), key = dir / (prefix + "server.key");
  return {dir / (prefix + "ca.pem"), dir / (prefix + "ca.key"), pem, key, pem, key};
}

// The prefix keeps the sets apart in one folder: "untrusted-" gives untrusted-ca.pem and
// untrusted-server-rsa.pem. The order is that of the fields in CertificatePaths.
CertificatePaths PathsIn(const fs::path& dir, const std::string& prefix) {
  return {dir / (prefix + "ca.pem"),         dir / (prefix + "ca.key"),
          dir / (prefix + "server.pem"),     dir / (prefix + "server.key"),
          dir / (prefix + "server-rsa.pem"), dir / (prefix + "server-rsa.key")};
}

}  // namespace

bool EnsurePrivateFolder(const fs::path& dir, std::string* error) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(dir, ec))) {
    if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
    // EEXIST is no failure: another process may have made the folder since the look above, and the
    // checks below judge it either way.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      *error = "cannot create the state folder " + dir.string() + ": " + std::strerror(errno);
      return false;
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    *error = "cannot use the state folder " + dir.string() + ": " + std::strerror(errno);
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    *error = "the state folder " + dir.string() + " is not a folder";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    *error = "refusing the state folder " + dir.string() + ": it belongs to another user (uid " +
             std::to_string(st.st_uid) + "), who could plant or read its keys";
    return false;
  }
  // Only write bits matter here: 0755 passes, 0775 is refused.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *error = "refusing the state folder " + dir.string() + ": others may write it (mode " + mode +
             "); chmod go-w it";
    return false;
  }
  return true;
}

bool ReadPrivateFile(const fs::path& file, std::string* out, std::string* error) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    *error = "cannot read the password file " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  // fstat asks about the open descriptor, so the file checked is the one read even if the name is
  // swapped meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *error = "the password file " + file.string() + " is not a regular file";
    return false;
  }
  // Any permission bit for group or others is refused, so 0600 and 0400 pass and 0640 does not.
  if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    ::close(fd);
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
    *error = "refusing the password file " + file.string() + ": its group or other users may read it (mode " +
             mode + "); chmod 600 it";
    return false;
  }
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, size_t(n));
  }
  ::close(fd);
  if (n < 0) {
    *error = "cannot read the password file " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  // "secret\r\nnote" gives "secret"; text without a line ending is kept whole, and an empty file
  // gives an empty password.
  const size_t eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) text.resize(eol);
  *out = std::move(text);
  return true;
}

bool EnsureCertificates(const fs::path& state_dir, CertificateSet* out, std::string* error, bool rsa_chain) {
  if (!EnsurePrivateFolder(state_dir, error)) return false;
  // The paths are filled in even without rsa_chain, so the RSA sets may then name files that do
  // not exist.
  out->trusted = PathsIn(state_dir, "");
  out->untrusted = PathsIn(state_dir, "untrusted-");
  out->rsa_trusted = RsaPathsIn(state_dir, "rsa-");
  out->rsa_untrusted = RsaPathsIn(state_dir, "untrusted-rsa-");
  if (!EnsurePair(out->trusted, "Calyra BMC emulator CA", error) ||
      !EnsurePair(out->untrusted, "Calyra BMC emulator untrusted CA", error)) {
    return false;
  }
  return !rsa_chain ||
         (EnsurePair(out->rsa_trusted, "Calyra BMC emulator RSA CA", error, RsaCaKey, true) &&
          EnsurePair(out->rsa_untrusted, "Calyra BMC emulator untrusted RSA CA", error, RsaCaKey, true));
}

}  // namespace calyra::bmc
