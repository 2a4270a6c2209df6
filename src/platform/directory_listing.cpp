// The parts of folder listings that are the same on both targets.
#include "platform/directory_listing.h"

#include "platform/win_constants.h"

namespace pellary {

bool is_dot_entry(const std::u16string& name) {
    return name == u"." || name == u"..";
}

IoError unholdable_name_error(std::string_view host_path) {
    return IoError::with_text("\"" + std::string(host_path) +
                                  "\" has a name that Windows cannot hold.",
                              win::error_invalid_name);
}

} // namespace pellary
