// Ids of the payloads the bundle carries as resources of type "BINARY", and
// the reading of a resource of this program.
#pragma once

#include "resource_ids.h"

#include <string_view>

enum PayloadId : unsigned {
    LegacySetupPayload = IDR_LEGACY_SETUP,
    ExtensionPackagePayload = IDR_EXTENSION_PACKAGE,
    LicenceTextPayload = IDR_LICENCE_TEXT,
};

// The bytes of resource `id` of `type` in this program's module, straight
// from the locked resource; empty when it is missing or has size 0.
[[nodiscard]] std::string_view ResourceBytes(unsigned id, const wchar_t* type);
