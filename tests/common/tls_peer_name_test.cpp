// The name rule of both TLS clients, as the chain check applies it: a certificate made in memory
// with the row's alternative names (and CN=localhost) is checked for the row's host.
#include "common/tls_peer_name.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace qm {
namespace {

// Deleter for each OpenSSL type the test creates, so that Owned<T> frees it through the matching
// *_free call when it leaves scope, including on an early return or a failed ASSERT.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_STORE* p) const { X509_STORE_free(p); }
  void operator()(X509_STORE_CTX* p) const { X509_STORE_CTX_free(p); }
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// A self-signed certificate for CN=localhost with these alternative names ("" for none).
Owned<X509> certificate(EVP_PKEY* key, const std::string& alt_names) {
  Owned<X509> cert(X509_new());
  // Version value 2 means X.509 v3, the version that carries extensions such as subjectAltName.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one minute ago to one hour ahead, so the dates never fail the chain check while the
  // test runs.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  // Issuer equals subject, which makes the certificate self-signed; once added to the store it is
  // its own trust anchor.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key);
  if (!alt_names.empty()) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, alt_names.c_str()));
    // Failure to build or attach the extension yields null, which the caller's ASSERT_TRUE reports
    // with the row's name.
    if (!ext || !X509_add_ext(cert.get(), ext.get(), -1)) return nullptr;
  }
  // Signing comes last because the signature covers every field set above, including the
  // extension.
  if (!X509_sign(cert.get(), key, EVP_sha256())) return nullptr;
  return cert;
}

// The chain check of a trusted certificate with the rule set for `host`: the verify error.
int check(X509* cert, const std::string& host) {
  // The certificate is trusted directly by the store, so for these certificates the only remaining
  // error is the host rule that expect_peer_name puts on the context's parameters.
  Owned<X509_STORE> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), cert);
  Owned<X509_STORE_CTX> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  // A truthy result from expect_peer_name skips the check and gives -1. That is neither X509_V_OK
  // nor a mismatch code, so the row fails in both branches.
  if (expect_peer_name(X509_STORE_CTX_get0_param(ctx.get()), host)) return -1;
  // The return value of X509_verify_cert is ignored; the context's error holds the reason and
  // stays X509_V_OK on success.
  X509_verify_cert(ctx.get());
  return X509_STORE_CTX_get_error(ctx.get());
}

TEST(TlsPeerName, TableOfNamesAndHosts) {
  struct Row {
    const char* name;
    const char* alt_names;
    const char* host;
    bool taken;
  };
  // The rows fix the rule. A host matches only an alternative name of its own kind, DNS for names
  // and IP for addresses, and names match case-insensitively. The CN is not used when there are no
  // alternative names. A wildcard must be the whole leftmost label and covers exactly one label.
  const Row rows[] = {
      {"one of the names", "DNS:example.invalid,DNS:localhost", "localhost", true},
      {"another name only", "DNS:example.invalid", "localhost", false},
      {"no alternative names, the host as common name", "", "localhost", false},
      {"letter case", "DNS:LocalHost", "localhost", true},
      {"the address", "IP:127.0.0.1", "127.0.0.1", true},
      {"the address as a DNS name", "DNS:127.0.0.1", "127.0.0.1", false},
      {"an IPv6 address", "IP:::1", "::1", true},
      {"the name, not the address", "DNS:localhost", "127.0.0.1", false},
      {"a wildcard only", "DNS:*.b.localhost", "a.b.localhost", true},
      {"a wildcard, the domain itself", "DNS:*.b.localhost", "b.localhost", false},
      {"a wildcard, two labels", "DNS:*.b.localhost", "x.a.b.localhost", false},
      {"a wildcard not leftmost", "DNS:a.*.localhost", "a.b.localhost", false},
      {"a partial wildcard, after letters", "DNS:x*.b.localhost", "xa.b.localhost", false},
      {"a partial wildcard, before letters", "DNS:*a.b.localhost", "xa.b.localhost", false},
      {"a partial wildcard, between letters", "DNS:x*a.b.localhost", "xya.b.localhost", false},
  };
  // One P-256 key signs every certificate, so only the alternative names differ between rows.
  Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
  ASSERT_TRUE(key);
  for (const auto& row : rows) {
    auto cert = certificate(key.get(), row.alt_names);
    ASSERT_TRUE(cert) << row.name;
    const int error = check(cert.get(), row.host);
    if (row.taken) {
      EXPECT_EQ(error, X509_V_OK) << row.name << ": " << X509_verify_cert_error_string(error);
    } else {
      // Either mismatch code counts as a refusal, so the test does not depend on whether the host
      // was set as a name or as an address.
      EXPECT_TRUE(error == X509_V_ERR_HOSTNAME_MISMATCH || error == X509_V_ERR_IP_ADDRESS_MISMATCH)
          << row.name << ": " << error;
    }
  }
}

}  // namespace
}  // namespace qm
