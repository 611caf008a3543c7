#include "driver/bundle_state.h"

BundleState g_bundle;
