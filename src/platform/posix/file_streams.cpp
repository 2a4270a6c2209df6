// Named data streams emulated in extended attributes (see file_streams.h).
#include "platform/file_streams.h"

#include "platform/posix/errno_map.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"
#include "platform/posix/stored_attributes.h"
#include "platform/text.h"
#include "platform/win_constants.h"

#include <cerrno>
#include <sys/xattr.h>
#include <vector>

namespace pellary {
namespace {

using posix::host_calls;
using posix::stream_prefix;

// Errors here carry no host path, so a missing file is always reported as file not found.
IoError os_error(int error, const char* operation) {
    return IoError::from_code(posix::win_code_from_errno(error), operation);
}

// The attribute names in a list that flistxattr or llistxattr filled.
std::vector<std::string> stream_attributes(const std::vector<char>& list) {
    std::vector<std::string> names;
    // The list is a run of NUL-terminated names; each pass copies one name and steps past its
    // terminator, keeping only those that begin with stream_prefix, so other extended attributes
    // never show as streams.
    for (std::size_t at = 0; at < list.size();) {
        std::string name(list.data() + at);
        at += name.size() + 1;
        if (name.starts_with(stream_prefix)) {
            names.push_back(std::move(name));
        }
    }
    return names;
}

IoResult<std::vector<char>> list_of(int fd) {
    for (;;) {
        // Asking with a null buffer gives the size needed; the list is then read into a buffer of
        // that size, and the loop repeats if it grew in between.
        const ssize_t size = host_calls().flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) {
                return std::vector<char>(); // a file system without them has no streams
            }
            return std::unexpected(os_error(errno, "FindFirstStreamW"));
        }
        std::vector<char> list(static_cast<std::size_t>(size));
        const ssize_t filled = host_calls().flistxattr(fd, list.data(), list.size());
        if (filled >= 0) {
            list.resize(static_cast<std::size_t>(filled));
            return list;
        }
        if (errno != ERANGE) { // ERANGE: one was added meanwhile; ask again
            return std::unexpected(os_error(errno, "FindNextStreamW"));
        }
    }
}

// The same two-step read as list_of, for one attribute's value; a missing attribute fails on the
// size query, and an empty value gives an empty string.
IoResult<std::string> value_of(int fd, const std::string& name) {
    for (;;) {
        const ssize_t size = host_calls().fgetxattr(fd, name.c_str(), nullptr, 0);
        if (size < 0) {
            return std::unexpected(os_error(errno, "ReadFile"));
        }
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t read = host_calls().fgetxattr(fd, name.c_str(), value.data(), value.size());
        if (read >= 0) {
            value.resize(static_cast<std::size_t>(read));
            return value;
        }
        if (errno != ERANGE) {
            return std::unexpected(os_error(errno, "ReadFile"));
        }
    }
}

// The stored attribute name is stream_prefix followed by the stream name, converted lossily to
// UTF-8.
std::string attribute_name(std::u16string_view stream) {
    return std::string(stream_prefix) + to_utf8_lossy(stream);
}

} // namespace

// Both paths are ignored; streams go from descriptor to descriptor, and the first failure stops
// the copy, leaving the streams already written in place.
IoResult<void> copy_named_streams(const File& source, const WinPath&, const File& destination,
                                  const WinPath&) {
    auto list = list_of(source.get());
    if (!list) {
        return std::unexpected(list.error());
    }
    for (const std::string& name : stream_attributes(*list)) {
        auto value = value_of(source.get(), name);
        if (!value) {
            return std::unexpected(value.error());
        }
        // XATTR_CREATE refuses a stream the destination already has, which comes back as file
        // exists instead of being overwritten.
        if (host_calls().fsetxattr(destination.get(), name.c_str(), value->data(), value->size(),
                                   XATTR_CREATE) != 0) {
            return std::unexpected(errno == EEXIST
                                       ? IoError::from_code(win::error_file_exists, "CreateFileW")
                                       : os_error(errno, "WriteFile"));
        }
    }
    return {};
}

IoResult<std::vector<std::u16string>> named_streams(const WinPath& path) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    // The l-forms read the path's own attributes, so a link reports its own streams, not its
    // target's; one size query is followed by one read into a buffer of that size.
    const ssize_t size = ::llistxattr(host->c_str(), nullptr, 0);
    std::vector<char> list(size > 0 ? static_cast<std::size_t>(size) : 0);
    if (size < 0 || ::llistxattr(host->c_str(), list.data(), list.size()) < 0) {
        return std::unexpected(os_error(errno, "FindFirstStreamW"));
    }
    std::vector<std::u16string> names;
    for (const std::string& name : stream_attributes(list)) {
        // Each name loses stream_prefix and is shown the way Windows lists a data stream, so a
        // stream named x becomes :x:$DATA.
        names.push_back(u":" + to_utf16(name.substr(stream_prefix.size())) + u":$DATA");
    }
    return names;
}

IoResult<void> write_named_stream(const WinPath& path, std::u16string_view name,
                                  std::string_view content) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    // Flags 0 creates the stream or replaces its whole content.
    if (::lsetxattr(host->c_str(), attribute_name(name).c_str(), content.data(), content.size(),
                    0) != 0) {
        return std::unexpected(os_error(errno, "WriteFile"));
    }
    return {};
}

IoResult<std::string> read_named_stream(const WinPath& path, std::u16string_view name) {
    auto host = posix::host_path_of(path);
    if (!host) {
        return std::unexpected(host.error());
    }
    // One read into a fixed 64 KiB buffer: a longer value makes lgetxattr fail with ERANGE, which
    // the errno map has no case of its own for.
    std::string value(65536, '\0');
    const ssize_t size =
        ::lgetxattr(host->c_str(), attribute_name(name).c_str(), value.data(), value.size());
    if (size < 0) {
        return std::unexpected(os_error(errno, "ReadFile"));
    }
    value.resize(static_cast<std::size_t>(size));
    return value;
}

} // namespace pellary
