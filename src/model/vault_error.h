// The one error type of vault work, and the sentence each error shows the user.
#pragma once

#include "platform/io_error.h"

#include <cstdint>
#include <expected>
#include <string>

namespace pellary {

class VaultError {
public:
    enum class Kind : std::uint8_t {
        Unencrypted,
        Suspended,
        PasswordTooShort,
        NotAVault, // carries the reason sentence
        Missing,
        AlreadyExists,
        InvalidPassword,
        BadPassword,
        Busy,
        InvalidResponse, // carries a text, possibly empty
        DetachUnverified,
        Timeout,
        Failed, // carries a text, possibly empty
    };

    explicit VaultError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
    [[nodiscard]] static VaultError not_a_vault(std::string reason) {
        return VaultError(Kind::NotAVault, std::move(reason));
    }
    [[nodiscard]] static VaultError invalid_response(std::string text = {}) {
        return VaultError(Kind::InvalidResponse, std::move(text));
    }
    [[nodiscard]] static VaultError failed(std::string text = {}) {
        return VaultError(Kind::Failed, std::move(text));
    }

    [[nodiscard]] Kind kind() const { return kind_; }
    // The carried text (the reason of NotAVault), empty for the other kinds.
    [[nodiscard]] const std::string& text() const { return text_; }
    // What the user reads.
    [[nodiscard]] std::string message() const;

    friend bool operator==(const VaultError&, const VaultError&) = default;

private:
    Kind kind_;
    std::string text_;
};

template <typename T>
using VaultResult = std::expected<T, VaultError>;

// Failed, carrying the I/O error's text.
[[nodiscard]] VaultError vault_error_from_io(const IoError& error);

} // namespace pellary
