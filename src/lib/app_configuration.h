// Everything the host needs to build the application apart from the hooks, fixed when the
// program is built: package data, the window "main", the content security policy, the page's
// one capability, the embedded page and the default window icon.
#pragma once

#include "host/app_configuration.h"

namespace pellary {

inline constexpr const char* content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src pellary-ipc: http://pellary-ipc.localhost";

// Throws when one of its fixed values does not parse: an unrecoverable fault of the program.
[[nodiscard]] host::AppConfiguration build_app_configuration(host::AssetSet assets);

} // namespace pellary
