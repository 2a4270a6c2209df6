// What stands at a path, read without following a link at that place: its attributes and, for a
// reparse point, its tag.
//
// The item is opened with no access rights (so a file another program holds open is still
// read), sharing read, write and delete, with backup semantics and without following a reparse
// point; when the system answers access denied or a sharing violation, the directory entry is
// read instead. A file, a folder and a link, even a broken one, all read; a failure means
// nothing could be read there (usually: nothing stands there).
#pragma once

#include "platform/io_error.h"
#include "platform/win_path.h"

#include <cstdint>

namespace pellary {

struct EntryAttributes {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
};

[[nodiscard]] IoResult<EntryAttributes> read_entry_attributes(const WinPath& path);

// A reparse point whose tag has the name-surrogate bit: a symbolic link or a junction.
[[nodiscard]] bool is_name_surrogate(const EntryAttributes& entry);

// A socket, a named pipe or a device node: neither a file nor a folder. Windows shows them as
// reparse points of their own tags (made by WSL or AF_UNIX), the linux layer likewise.
[[nodiscard]] bool is_neither_file_nor_folder(const EntryAttributes& entry);

} // namespace pellary
