// The page files embedded in the program when it is built: index.html, app.js, style.css and
// the font with its licence, each stored Brotli-compressed, with the policy source of app.js.
#pragma once

#include "host/app_configuration.h"

namespace pellary {

[[nodiscard]] host::AssetSet page_assets();

} // namespace pellary
