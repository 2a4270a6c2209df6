// What formatting writes into the image file itself, so that the program's own inspection reads
// what Windows would have left: the GPT with the reserved and the data partition, and in the
// data partition a plain NTFS boot sector or an encrypted volume's boot sector and metadata
// with one password protector. The image keeps its virtual size, sector size and disk GUID.
#pragma once

#include <string>

namespace pellary::psim {

enum class DiskContent { Ntfs, Protected };

// Rewrites the VHDX at the Windows path; an image that is no readable VHDX is the error
// Windows gives for a corrupt file.
void write_vault_disk(const std::string& image_path, DiskContent content);

} // namespace pellary::psim
