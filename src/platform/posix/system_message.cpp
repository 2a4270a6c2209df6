// Linux has no Windows message table: Windows's own texts stand in for the codes the linux layer
// produces. A code outside them reads as FormatMessageW's own failure would.
#include "platform/io_error.h"
#include "platform/win_constants.h"
#include "platform/windows_messages.h"

#include <string>

namespace pellary {

std::string system_message_template(std::uint32_t code) {
    if (const auto text = windows_message(code)) {
        return std::string(*text);
    }
    return "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
           std::to_string(win::error_mr_mid_not_found) + ")";
}

} // namespace pellary
