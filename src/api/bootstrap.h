#pragma once

#include <string>

#include "store/store.h"

namespace ravlin::api {

// Registers the admin key from the settings as a key of the tenant "admin",
// unless a key with its hash exists. Ends the process with status 1 when the
// insert fails.
void BootstrapAdminKey(store::Store& s, const std::string& adminKey);

}  // namespace ravlin::api
