/*
 * Keeps a local certificate authority and a localhost server certificate in one folder. The files
 * are reused while they load, match their keys and stay valid long enough; otherwise new P-256
 * keys and certificates are made. ensure_tls_files does this under an exclusive lock on the
 * folder's .lock file and writes each file through write_private_file, which swaps it in with a
 * single rename. A new CA always forces a new server certificate, so the pair in the folder stays
 * consistent.
 */
#include "devservice/tls_setup.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

namespace qm::devservice {

namespace {

namespace fs = std::filesystem;

// A single deleter for each OpenSSL type used here, so every unique_ptr alias calls the matching
// free function.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Free>;
using Cert = std::unique_ptr<X509, Free>;
using Bio = std::unique_ptr<BIO, Free>;

// The CA lasts 3650 days and the server certificate 397; each is renewed when it would expire
// within the margin checked in ensure_tls_files.
constexpr long kDay = 24L * 3600;
constexpr long kCaDays = 3650;
constexpr long kCertDays = 397;
constexpr long kRenewBeforeDays = 7;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A missing, empty or unparsable file gives null, which ensure_tls_files treats as needing a new
// key.
Key load_key(const fs::path& p) {
  const std::string pem = read_all(p);
  if (pem.empty()) return nullptr;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

Cert load_cert(const fs::path& p) {
  const std::string pem = read_all(p);
  if (pem.empty()) return nullptr;
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The pointer refers to the BIO's own memory, so the bytes are copied before the caller frees
  // the BIO.
  return std::string(data, static_cast<std::size_t>(n));
}

std::string key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) fail("cannot encode a key");
  return bio_text(bio.get());
}

std::string cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) fail("cannot encode a certificate");
  return bio_text(bio.get());
}

// Valid now and for at least `days` more.
bool valid_for(X509* cert, long days) {
  // True when notBefore has passed and notAfter lies beyond now plus days; with days 7, the
  // certificate must still be valid a week from now.
  std::time_t later = std::time(nullptr) + days * kDay;
  return X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 && X509_cmp_time(X509_get0_notAfter(cert), &later) > 0;
}

void add_ext(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) fail(std::string("cannot add the extension ") + value);
  X509_EXTENSION_free(ext);
}

// A certificate for `key` named `cn`, issued by issuer/issuer_key (itself when null).
Cert make_cert(EVP_PKEY* key, const char* cn, long days, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  Cert cert(X509_new());
  // The value 2 means an X.509 v3 certificate, which the extensions below require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random bytes for a serial number");
  // Clearing the top bit keeps the 128-bit random serial a positive integer.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, Free> bn(BN_bin2bn(serial, sizeof serial, nullptr));
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  // notBefore is set an hour back, so a client whose clock runs slightly behind still accepts the
  // certificate.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * kDay);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // With no issuer the certificate signs itself, and its issuer name is its own subject.
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  if (ca) {
    // pathlen:0 lets this CA sign server certificates but no further CAs.
    add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    add_ext(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    add_ext(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), &ctx, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  }
  add_ext(cert.get(), &ctx, NID_subject_key_identifier, "hash");
  if (issuer) add_ext(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
  if (!X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256())) fail("cannot sign a certificate");
  return cert;
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  if (!k) fail("cannot make an EC key");
  return k;
}

// Held while the files are checked and made, so that two starts on one folder do not race.
class FolderLock {
 public:
  // flock blocks until any other holder lets go; closing fd_ in the destructor releases the lock.
  // If the file cannot be opened, no lock is taken.
  explicit FolderLock(const fs::path& dir) {
    fd_ = ::open((dir / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd_ >= 0) ::flock(fd_, LOCK_EX);
  }
  ~FolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace

void write_private_file(const fs::path& path, const std::string& bytes, unsigned mode) {
  const fs::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) fail("cannot write " + tmp.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int e = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      fail("cannot write " + tmp.string() + ": " + std::strerror(e));
    }
    done += static_cast<std::size_t>(n);
  }
  // fsync comes before rename so the contents reach disk before the name points at them; the
  // rename then replaces the old file in one step.
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = errno;
    ::unlink(tmp.c_str());
    fail("cannot write " + path.string() + ": " + std::strerror(e));
  }
}

TlsFiles ensure_tls_files(const fs::path& dir) {
  TlsFiles f;
  f.ca_pem = dir / "ca.pem";
  f.ca_key = dir / "ca.key";
  f.cert_pem = dir / "server.pem";
  f.key_pem = dir / "server.key";
  FolderLock lock(dir);

  Key ca_key = load_key(f.ca_key);
  Cert ca = load_cert(f.ca_pem);
  // The CA must outlive a full-length server certificate plus the margin: 397 + 7 = 404 days from
  // now.
  const bool ca_ok = ca_key && ca && X509_check_private_key(ca.get(), ca_key.get()) == 1 &&
                     valid_for(ca.get(), kCertDays + kRenewBeforeDays);
  if (!ca_ok) {
    ca_key = new_key();
    ca = make_cert(ca_key.get(), "Quillmoran development service CA", kCaDays, nullptr, nullptr, true);
    write_private_file(f.ca_key, key_pem(ca_key.get()));
    write_private_file(f.ca_pem, cert_pem(ca.get()), 0644);
    f.made_ca = true;
  }

  Key key = load_key(f.key_pem);
  Cert cert = load_cert(f.cert_pem);
  EVP_PKEY* ca_pub = X509_get0_pubkey(ca.get());
  // The server pair is kept only if the CA was not just remade, the key matches, the CA's key
  // verifies the signature and at least 7 days of validity remain.
  const bool cert_ok = !f.made_ca && key && cert && X509_check_private_key(cert.get(), key.get()) == 1 &&
                       X509_verify(cert.get(), ca_pub) == 1 && valid_for(cert.get(), kRenewBeforeDays);
  if (!cert_ok) {
    key = new_key();
    cert = make_cert(key.get(), "localhost", kCertDays, ca.get(), ca_key.get(), false);
    write_private_file(f.key_pem, key_pem(key.get()));
    write_private_file(f.cert_pem, cert_pem(cert.get()), 0644);
    f.made_cert = true;
  }
  return f;
}

}  // namespace qm::devservice
