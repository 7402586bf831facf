#pragma once
// The description of this machine that the server and the dashboard show,
// and a hardware fingerprint derived from the system's machine identifier.
// Built once per process; every later call copies it.
#include <string>
#include <string_view>

#include "platform/hardware_description.h"

namespace zanto {

// The snapshot of this process, built on the first call (concurrent first
// callers wait for that one build).
hardwareSnapshot hardwareInfo();

// Builds a snapshot afresh from the system; hardwareInfo keeps the first.
hardwareSnapshot collectHardware();

// Text fields clipped to their limits; the fingerprint trimmed, lower-cased
// and dropped unless it has exactly 64 characters.
hardwareSnapshot sanitizeHardware(hardwareSnapshot snapshot);

// 64 lower-case hexadecimal digits, or empty when the identifier is blank.
// The platform names the scheme, so a machine keeps its fingerprint across
// updates.
std::string hardwareFingerprint(std::string_view machineID, std::string_view platform = "darwin");

}  // namespace zanto
