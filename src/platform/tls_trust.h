#pragma once
// Which certificate authorities the agent's HTTPS client trusts: those the
// system trusts (a Mac's trust settings, elsewhere the TLS library's
// bundle), and those of a PEM file beside them where the program names one.
// Verification itself is never switched off.
#include <curl/curl.h>

#include <string>

namespace zanto::platform {

// Points a libcurl handle at those anchors; `extraAnchorsFile` is read for
// each handle, and names none when empty, missing or empty itself.
void applyPlatformTrust(CURL* handle, const std::string& extraAnchorsFile);

}  // namespace zanto::platform
