// Windows attributes and creation times in extended attributes, for the linux layer.
#include "platform/posix/stored_attributes.h"

#include "platform/posix/host_calls.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <sys/xattr.h>
#include <unistd.h>

namespace pellary::posix {
namespace {

// fgetxattr, and for a descriptor opened with O_PATH (which fgetxattr refuses) the same read
// through its /proc/self/fd link.
ssize_t read_attribute(int fd, const char* name, char* value, std::size_t size) {
    // Success, or any failure other than EBADF, is returned as it stands; only EBADF, which an
    // O_PATH descriptor gives, leads to the second read through the /proc link.
    const ssize_t length = host_calls().fgetxattr(fd, name, value, size);
    if (length >= 0 || errno != EBADF) {
        return length;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::getxattr(link.c_str(), name, value, size);
}

} // namespace

int write_attribute(int fd, const char* name, std::string_view value, int flags) {
    const int result = host_calls().fsetxattr(fd, name, value.data(), value.size(), flags);
    if (result == 0 || errno != EBADF) {
        return result;
    }
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    return ::setxattr(link.c_str(), name, value.data(), value.size(), flags);
}

namespace {

template <typename Number>
std::optional<Number> parse(const char* text, ssize_t length) {
    // Reads the whole text as one decimal number. An empty or failed read (length 0 or -1),
    // trailing characters or a value too big for Number give nullopt: "3" with length 1 gives 3,
    // and "3x" gives nullopt.
    Number value{};
    if (length <= 0) {
        return std::nullopt;
    }
    const auto [end, error] = std::from_chars(text, text + length, value);
    if (error != std::errc() || end != text + length) {
        return std::nullopt;
    }
    return value;
}

} // namespace

std::uint32_t stored_attributes(int fd) {
    char text[16];
    // Sixteen bytes hold the ten digits of any uint32; a longer stored value makes the read fail
    // with ERANGE and so reads as 0.
    const ssize_t length = read_attribute(fd, attributes_name, text, sizeof text);
    // Bits outside the mask are dropped, so a stored "7" gives 3.
    return parse<std::uint32_t>(text, length).value_or(0) & stored_attribute_mask;
}

std::uint32_t stored_attributes_at(const std::string& host_path) {
    char text[16];
    const ssize_t length =
        host_calls().lgetxattr(host_path.c_str(), attributes_name, text, sizeof text);
    return parse<std::uint32_t>(text, length).value_or(0) & stored_attribute_mask;
}

std::optional<std::uint64_t> stored_creation_time(int fd) {
    // Twenty-four bytes hold the twenty digits of any uint64.
    char text[24];
    const ssize_t length = read_attribute(fd, creation_time_name, text, sizeof text);
    // Neither masked nor defaulted: a missing or malformed time is nullopt rather than 0.
    return parse<std::uint64_t>(text, length);
}

std::uint32_t reparse_tag_of(mode_t mode) {
    if (S_ISLNK(mode)) {
        return win::io_reparse_tag_symlink;
    }
    if (S_ISSOCK(mode)) {
        return win::io_reparse_tag_af_unix;
    }
    if (S_ISFIFO(mode)) {
        return win::io_reparse_tag_lx_fifo;
    }
    if (S_ISCHR(mode)) {
        return win::io_reparse_tag_lx_chr;
    }
    // Regular files, folders and any other kind give 0.
    return S_ISBLK(mode) ? win::io_reparse_tag_lx_blk : 0;
}

std::uint32_t attributes_of(const struct stat& info, bool link_to_folder, std::uint32_t stored) {
    // Masked again so that only read-only and hidden come from the stored value; every other bit
    // comes from the mode.
    std::uint32_t attributes = stored & stored_attribute_mask;
    if (S_ISLNK(info.st_mode)) {
        attributes |= win::file_attribute_reparse_point;
        if (link_to_folder) {
            attributes |= win::file_attribute_directory;
        }
    } else if (S_ISDIR(info.st_mode)) {
        attributes |= win::file_attribute_directory;
    } else {
        // Every entry that is neither a link nor a folder is marked archive, sockets and device
        // nodes included; those with a reparse tag also get the reparse-point bit.
        attributes |= win::file_attribute_archive;
        if (reparse_tag_of(info.st_mode) != 0) {
            attributes |= win::file_attribute_reparse_point;
        }
    }
    // A missing owner write bit adds read-only on top of any stored read-only bit; links are
    // skipped, as their own mode bits are not used for access.
    if ((info.st_mode & S_IWUSR) == 0 && !S_ISLNK(info.st_mode)) {
        attributes |= win::file_attribute_readonly;
    }
    return attributes;
}

std::string descriptor_path(int fd) {
    char buffer[PATH_MAX];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink writes no terminating null, so its length bounds the string; a failed (-1) or empty
    // read gives the empty string.
    return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

} // namespace pellary::posix
