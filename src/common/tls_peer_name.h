// The rule for a server's name in its certificate, for every TLS client of the program: the host
// (a DNS name or an address) is checked within the chain check, against the certificate's
// alternative names only, never against the subject's common name (as browsers do). A wildcard
// stands only as the whole leftmost label ("*.example.com"); a name with a partial one ("x*",
// "*x", "x*y" as that label) names no host.
#pragma once

#include <arpa/inet.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <string>

namespace qm {

// An IPv4 address in dotted form, or an IPv6 one (a DNS name holds no colon).
inline bool is_address_literal(const std::string& host) {
  in_addr v4{};
  return host.find(':') != std::string::npos || ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
}

// Sets the rule on the parameters of a connection, or of a context whose connections inherit
// them. nullptr when set, or what could not be set.
inline const char* expect_peer_name(X509_VERIFY_PARAM* param, const std::string& host) {
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (is_address_literal(host))
    return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) ? nullptr : "cannot set the address";
  return X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) ? nullptr : "cannot set the server name";
}

}  // namespace qm
