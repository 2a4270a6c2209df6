// The parts of folder listings that are the same on both targets.
#include "platform/directory_listing.h"

namespace pellary {

bool is_dot_entry(const std::u16string& name) {
    return name == u"." || name == u"..";
}

} // namespace pellary
