/*
 * Replaces a VHDX image with a newly built one that holds the chosen vault content. It first opens
 * the existing file for reading only and takes its virtual size, logical sector size and disk
 * GUID. It then builds a sparse disk with the same geometry and GUID and saves it to the image's
 * host path. Each failure is raised as a Windows error code.
 */
#include "disk_writer.h"

#include "disk_id.h"
#include "imagekit.h"
#include "machine.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "simulated.h"
#include "vhdx/byte_source.h"
#include "vhdx/vhdx_reader.h"

namespace pellary::psim {
namespace {

constexpr std::uint32_t error_file_corrupt = 1392;

} // namespace

void write_vault_disk(const std::string& image_path, DiskContent content) {
    const WinPath path = WinPath::from_utf8(image_path);
    std::uint64_t virtual_size = 0;
    std::uint32_t sector_size = 0;
    std::optional<DiskId> disk_id;
    {
        auto file =
            create_file(path, win::generic_read, win::file_share_read | win::file_share_write,
                        win::open_existing, 0);
        if (!file) {
            windows_error(file.error().code());
        }
        FileSource source(*file);
        const auto layout = read_vhdx_layout(source);
        // An unreadable layout is reported as error_file_corrupt, the same code that a failed save
        // reports below.
        if (!layout) {
            windows_error(error_file_corrupt);
        }
        virtual_size = layout->virtual_size;
        sector_size = layout->sector_size;
        // disk_id_of reads the same open file a second time. If there is no page 83 item, disk_id
        // stays empty and options.disk_id is left unset.
        disk_id = disk_id_of(*file);
    }
    const auto host = host_path(path);
    if (!host) {
        windows_error(host.error().code());
    }
    imagekit::VhdxOptions options;
    options.virtual_size = virtual_size;
    options.logical_sector_size = sector_size;
    // The disk stays the same disk: its GUID is what the simulator knows it by.
    options.disk_id = disk_id;
    const imagekit::SparseImage disk =
        imagekit::make_vault_disk(virtual_size, sector_size,
                                  content == DiskContent::Ntfs ? imagekit::VaultVolume::Ntfs
                                                               : imagekit::VaultVolume::Protected);
    if (!imagekit::make_vhdx(options, disk).file.save(*host)) {
        windows_error(error_file_corrupt);
    }
}

} // namespace pellary::psim
