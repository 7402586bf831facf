#include "platform/tls_trust.h"

#include <fstream>
#include <iterator>

#include "os/paths.h"

namespace zanto::platform {
namespace {

[[maybe_unused]] std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

std::string simulatedTrustStorePath() {
#if defined(__APPLE__)
  return {};
#else
  return macPath("/Library/Keychains/TrustAnchors.pem");
#endif
}

void applyPlatformTrust(CURL* handle) {
#if defined(__APPLE__)
  // The system's trust settings (Secure Transport uses them by itself).
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#else
  std::string store = readFile(simulatedTrustStorePath().c_str());
  if (store.empty()) return;  // the library's default bundle alone
  // The blob replaces the default bundle file, so the bundle goes in first.
  std::string anchors;
  if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW); info && info->cainfo)
    anchors = readFile(info->cainfo);
  anchors += "\n";
  anchors += store;
  curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
#endif
}

}  // namespace zanto::platform
