#include "platform/tls_trust.h"

#include <fstream>
#include <iterator>

namespace zanto::platform {
namespace {

std::string readFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

void applyPlatformTrust(CURL* handle, const std::string& extraAnchorsFile) {
  std::string extra = extraAnchorsFile.empty() ? std::string() : readFile(extraAnchorsFile.c_str());
  if (extra.empty()) {
#if defined(__APPLE__)
    // The system's trust settings (Secure Transport uses them by itself).
    curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    return;  // elsewhere the library's default bundle alone
  }
  // The blob replaces the default bundle file, so the bundle goes in first.
  std::string anchors;
  if (const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW); info && info->cainfo)
    anchors = readFile(info->cainfo);
  anchors += "\n";
  anchors += extra;
  curl_blob blob{anchors.data(), anchors.size(), CURL_BLOB_COPY};
  curl_easy_setopt(handle, CURLOPT_CAINFO_BLOB, &blob);
}

}  // namespace zanto::platform
