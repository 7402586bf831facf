#pragma once
// The two ways the server origin changes at run time, both from the
// dashboard: an address typed by the user (the device token is forgotten
// when the origin really changes, so it never reaches another origin), and
// the adoption of the canonical origin that the connected server published
// (token and device secret carried over, so the device stays paired).
#include <string>
#include <string_view>

#include "core/error.h"

namespace zanto {

inline constexpr std::string_view kAddressChangedError =
    "Adresse ZANTO modifiée : réassociation du poste requise";
inline constexpr std::string_view kMigrationInProgress =
    "Migration vers la nouvelle adresse ZANTO en cours";
inline constexpr std::string_view kMigrationNeedsPairing =
    "le poste doit être associé à ZANTO avant une migration de domaine";
inline constexpr std::string_view kMigrationNotPublished =
    "cette adresse n’est pas publiée par le Centre ZANTO connecté";

// Stores the address as the user's choice (server.json, settings in manual
// mode, the browser pairing's origin) and returns the normalised origin.
// Another origin than the current one leaves the device unpaired until the
// poll loop pairs it again; the Keychain items of the old origin stay.
Result<std::string> applyUserServerURL(std::string_view address);

// Moves a paired device to the canonical origin its server published: the
// device token and secret are stored under the new origin's names, then the
// files and the bridge state follow. Returns the origin now in use.
Result<std::string> applyTrustedCanonicalServerURL(std::string_view address);

}  // namespace zanto
