// Ids of the payloads the bundle carries as resources of type "BINARY".
#pragma once

#include "resource_ids.h"

enum PayloadId : unsigned {
    LegacySetupPayload = IDR_LEGACY_SETUP,
    ExtensionPackagePayload = IDR_EXTENSION_PACKAGE,
    LicenceTextPayload = IDR_LICENCE_TEXT,
};
