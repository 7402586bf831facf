// The simulated Mac's certificate trust: a PEM file of extra authorities
// that the agent's HTTPS client trusts beside the system's bundle, as a Mac
// trusts the certificates added to its System keychain.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "state.h"

namespace macsim {
namespace {

constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEnd = "-----END CERTIFICATE-----";

std::string storePath() {
  return root() + "/Library/Keychains/TrustAnchors.pem";
}

// The certificate blocks of a PEM text; keys and anything else are left out.
std::vector<std::string> certificates(const std::string& pem) {
  std::vector<std::string> out;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    end += kEnd.size();
    out.push_back(pem.substr(at, end - at) + "\n");
    at = end;
  }
  return out;
}

}  // namespace

int trustVerb(std::string_view verb, const std::vector<std::string>& args) {
  if (verb == "trust-add" && args.size() == 1) {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "macsim: cannot read %s\n", args[0].c_str());
      return 1;
    }
    std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto certs = certificates(pem);
    if (certs.empty()) {
      std::fprintf(stderr, "macsim: no certificate in %s\n", args[0].c_str());
      return 1;
    }
    Lock lock;
    std::string text;
    for (const auto& line : readLines(storePath())) text += line + "\n";
    for (const auto& c : certs) text += c;
    writeText(storePath(), text);
    std::printf("%zu\n", certs.size());
    return 0;
  }
  if (verb == "trust-clear" && args.empty()) {
    Lock lock;
    std::remove(storePath().c_str());
    return 0;
  }
  std::fputs("usage: macsim trust-add PEMFILE | trust-clear\n", stderr);
  return 2;
}

}  // namespace macsim
