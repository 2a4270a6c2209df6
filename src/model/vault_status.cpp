/*
 * Turns an unlock's result into an Unlocked status, copying its path, mount point and disk number.
 */
#include "model/vault_status.h"

namespace pellary {

VaultStatus unlocked_status(const UnlockResult& result) {
    return status::Unlocked{
        AttachedDisk{result.vault_path, result.mount_point, result.disk_number, true, false}};
}

} // namespace pellary
