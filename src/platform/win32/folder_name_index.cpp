// Nothing to index on windows: the file system finds a name in any case itself.
#include "platform/folder_name_index.h"

namespace pellary {

struct FolderNameIndex::Names {};

FolderNameIndex::FolderNameIndex(const WinPath&) {}

FolderNameIndex::~FolderNameIndex() = default;

} // namespace pellary
