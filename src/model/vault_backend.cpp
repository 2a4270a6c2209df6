/*
 * Holds the backend rules that need no disk work: the suspended and protected flags, and the
 * password checks.
 */
#include "model/vault_backend.h"

#include "platform/text.h"

namespace pellary {

VaultResult<void> protection_of(const AttachedDisk& disk) {
    if (disk.is_suspended) {
        return std::unexpected(VaultError(VaultError::Kind::Suspended));
    }
    if (disk.is_protected) {
        return {};
    }
    return std::unexpected(VaultError(VaultError::Kind::Unencrypted));
}

std::optional<VaultError> new_password_problem(std::string_view password) {
    std::size_t characters = 0;
    // Counts code points, not bytes: each next_code_point call moves pos past one, so the two-byte
    // "é" counts once.
    for (std::size_t pos = 0; pos < password.size(); ++characters) {
        (void)next_code_point(password, pos);
    }
    if (characters < 12) {
        return VaultError(VaultError::Kind::PasswordTooShort);
    }
    return std::nullopt;
}

bool password_can_reach_windows(std::string_view password) {
    // The explicit length 3 keeps the NUL in the set; a plain literal would end at it.
    return !password.empty() &&
           password.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

} // namespace pellary
