// How the linux layer finds the host name under which a folder stores a Windows name.
#pragma once

#include <string>

namespace pellary::posix {

// The name as `folder` stores it when an entry there is alike by the Windows rule (name_case.h)
// but not spelt the same, else `name` itself (also when the folder cannot be read). Through the
// index this thread holds for the folder (FolderNameIndex) when there is one, else by reading
// the folder.
[[nodiscard]] std::string stored_name(const std::string& folder, const std::string& name);

} // namespace pellary::posix
