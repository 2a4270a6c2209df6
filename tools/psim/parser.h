// Parses a script into nodes (ast.h). A construct the simulator does not know is Unsupported
// with its line, before anything runs.
#pragma once

#include "ast.h"

#include <string_view>

namespace pellary::psim {

[[nodiscard]] NodePtr parse_script(std::string_view text);

} // namespace pellary::psim
