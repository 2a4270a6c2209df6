/*
 * Turns each VaultError kind into the sentence the user reads, and wraps I/O errors as Failed.
 */
#include "model/vault_error.h"

namespace pellary {

std::string VaultError::message() const {
    switch (kind_) {
    case Kind::Unencrypted:
        return "This disk image is not encrypted. Create an encrypted Pellary to protect these "
               "files.";
    case Kind::Suspended:
        return "BitLocker protection is suspended for this Pellary, so it opens without a "
               "password. "
               "Unlock it with your password to restore protection.";
    case Kind::PasswordTooShort:
        return "Use a password of at least 12 characters.";
    case Kind::NotAVault:
        // NotAVault puts its carried reason after the fixed sentence.
        return "This file is not a Pellary vault. " + text_;
    case Kind::Missing:
        return "The Pellary file is missing. Locate it or create a new Pellary.";
    case Kind::AlreadyExists:
        return "A file already exists at that location.";
    case Kind::InvalidPassword:
        return "The password contains a character Pellary cannot pass to Windows.";
    case Kind::BadPassword:
        return "That password did not unlock this Pellary.";
    case Kind::Busy:
        return "A file in Pellary is still open in another app. Close it, then lock again.";
    case Kind::InvalidResponse:
        // InvalidResponse and Failed show their carried text in place of the default sentence, and
        // fall back to it only when the text is empty.
        return text_.empty() ? "Windows returned an unreadable disk-image response." : text_;
    case Kind::DetachUnverified:
        return "Windows reported success, but the encrypted disk is still attached.";
    case Kind::Timeout:
        return "The Windows encrypted-disk operation timed out. Its actual state will be checked "
               "again.";
    case Kind::Failed:
        return text_.empty() ? "The encrypted-disk operation failed." : text_;
    }
    // Reached only for a kind_ value outside the listed enumerators.
    return "The encrypted-disk operation failed.";
}

VaultError vault_error_from_io(const IoError& error) {
    // Only the I/O error's text is kept, so message() shows exactly that text.
    return VaultError::failed(error.text());
}

} // namespace pellary
