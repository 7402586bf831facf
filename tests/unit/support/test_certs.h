#pragma once
// A certificate authority made for one test, and server certificates it
// issues, as PEM texts.
#include <string>
#include <vector>

namespace zanto::testing {

struct PemPair {
  std::string certificate;
  std::string privateKey;
};

// A self-signed P-256 authority valid from a day ago to a day ahead.
PemPair makeAuthority(const std::string& commonName);

// A server certificate for these names ("DNS:localhost", "IP:127.0.0.1").
PemPair issueServerCertificate(const PemPair& authority, const std::string& subjectAltNames);

}  // namespace zanto::testing
