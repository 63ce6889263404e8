// The service's own certificate authority and its localhost certificate, made at the first start
// in the data folder and reused afterwards. ca.pem is what a program build trusts.
#pragma once

#include <filesystem>
#include <string>

namespace qm::devservice {

struct TlsFiles {
  std::filesystem::path ca_pem;    // the CA certificate
  std::filesystem::path ca_key;    // its key (0600)
  std::filesystem::path cert_pem;  // the server certificate: DNS:localhost, IP:127.0.0.1, IP:::1
  std::filesystem::path key_pem;   // its key (0600)
  bool made_ca = false;            // this start made a new CA
  bool made_cert = false;          // this start made a new server certificate
};

// Makes the data folder (0700) when missing and writes a file there: through a temporary file and a
// rename, with the given mode. Throws std::runtime_error on failure.
void write_private_file(const std::filesystem::path& path, const std::string& bytes, unsigned mode = 0600);

// Reuses the folder's CA and certificate when they load, match and are valid for at least a week;
// otherwise makes what is missing (a new CA also makes a new server certificate). Throws
// std::runtime_error when files cannot be written.
TlsFiles ensure_tls_files(const std::filesystem::path& dir);

}  // namespace qm::devservice
