#pragma once
// Which certificate authorities the agent's HTTPS client trusts: those the
// platform trusts. On a Mac that is the system's trust settings; on the
// simulated Mac it is the system's bundle plus the simulated Mac's own trust
// store, a PEM file that "macsim trust-add" fills. Verification itself is
// never switched off.
#include <curl/curl.h>

#include <string>

namespace zanto::platform {

// The simulated Mac's trust store ("" on a Mac).
std::string simulatedTrustStorePath();

// Points a libcurl handle at the platform's trust anchors.
void applyPlatformTrust(CURL* handle);

}  // namespace zanto::platform
