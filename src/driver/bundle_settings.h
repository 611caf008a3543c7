// The settings a bundle is assembled with (resource 136): what its runs do
// beyond their payloads, read once at start.
#pragma once

#include "driver/bundle_state.h"

// Fills the exit-code, log, wait-limit, build, package identifier and support
// address fields of `state` from the settings resource: UTF-16 entries
// "Name=Value", each ended by a NUL, in the order ExitCodes, Log, WaitLimit,
// Build, PackageId, SupportUrl, and nothing after the last. False, with `state` unchanged,
// when the resource is missing or any entry is not exactly so: such a bundle
// installs nothing.
[[nodiscard]] bool ReadBundleSettings(BundleState& state);
