/*
 * Reads the VHDX tables of an open file and returns the 16 bytes of its page 83 metadata item as
 * the disk identifier; it returns none when the tables or that item cannot be read.
 */
#include "disk_id.h"

#include "vhdx/byte_source.h"
#include "vhdx/vhdx_reader.h"

namespace pellary::psim {

std::optional<DiskId> disk_id_of(const File& file) {
    FileSource source(file);
    auto tables = read_vhdx_tables(source);
    if (!tables) {
        return std::nullopt;
    }
    auto item = find_metadata_item(tables->metadata, vhdx_guids::page83_data, 16);
    if (!item) {
        return std::nullopt;
    }
    DiskId id{};
    for (std::size_t i = 0; i < id.size(); ++i) {
        id[i] = std::to_integer<std::uint8_t>((*item)[i]);
    }
    return id;
}

} // namespace pellary::psim
