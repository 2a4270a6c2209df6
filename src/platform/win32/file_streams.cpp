// Named data streams through FindFirstStreamW/FindNextStreamW and "path:name" opens.
#include "platform/file_streams.h"

#include "platform/directory_listing.h"
#include "platform/file_copy.h"
#include "platform/win32/windows_headers.h"
#include "platform/win_constants.h"

namespace pellary {
namespace {

// FindFirstStreamW reports the unnamed main data stream under this name. It is skipped so only
// named streams are returned.
constexpr std::u16string_view main_stream = u"::$DATA";

// Answers of FindFirstStreamW on a file system that keeps no named streams.
bool has_no_streams(DWORD error) {
    // The caller treats these codes as an empty list rather than a failure.
    return error == ERROR_HANDLE_EOF || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED;
}

WinPath stream_path(const WinPath& path, std::u16string_view stream) {
    // Appends the suffix as plain text: "C:\f.txt" with ":s:$DATA" gives "C:\f.txt:s:$DATA".
    return WinPath(path.units() + std::u16string(stream));
}

} // namespace

IoResult<std::vector<std::u16string>> named_streams(const WinPath& path) {
    std::vector<std::u16string> names;
    if (path.holds_nul()) { // Windows would see it cut short, naming another item
        return std::unexpected(IoError::from_code(ERROR_INVALID_NAME, "FindFirstStreamW"));
    }
    WIN32_FIND_STREAM_DATA data;
    HANDLE first = FindFirstStreamW(reinterpret_cast<const wchar_t*>(path.units().c_str()),
                                    FindStreamInfoStandard, &data, 0);
    if (first == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (has_no_streams(error)) {
            return names;
        }
        return std::unexpected(IoError::from_code(error, "FindFirstStreamW"));
    }
    // From here the search handle is closed on every return, and its close keeps the last error
    // intact.
    UniqueHandle<FindHandleTraits> handle(first);
    for (;;) {
        // Each pass records the entry filled by the previous call, first by FindFirstStreamW and
        // then by FindNextStreamW. Names keep their ":name:$DATA" form.
        std::u16string name(reinterpret_cast<const char16_t*>(data.cStreamName));
        if (name != main_stream) {
            names.push_back(std::move(name));
        }
        if (!FindNextStreamW(first, &data)) {
            const DWORD error = GetLastError();
            // ERROR_HANDLE_EOF is the normal end of the stream list.
            if (error == ERROR_HANDLE_EOF) {
                return names;
            }
            return std::unexpected(IoError::from_code(error, "FindNextStreamW"));
        }
    }
}

IoResult<void> copy_named_streams(const File&, const WinPath& source_path, const File&,
                                  const WinPath& destination_path) {
    // The source is listed first, so a listing error returns before anything is created.
    auto names = named_streams(source_path);
    if (!names) {
        return std::unexpected(names.error());
    }
    for (const std::u16string& name : *names) {
        // Listed names already carry their leading colon and type, so they are appended to the
        // path as they are.
        auto from = create_file(stream_path(source_path, name), win::generic_read,
                                win::file_share_all, win::open_existing, 0);
        if (!from) {
            return std::unexpected(from.error());
        }
        auto to = create_file(stream_path(destination_path, name), win::generic_write,
                              win::file_share_all, win::create_new, 0);
        if (!to) {
            return std::unexpected(to.error());
        }
        if (auto copied = copy_file_data(*from, *to); !copied) {
            return copied;
        }
        // The destination is closed through close_file so that a failing close is reported. The
        // source closes in its destructor at the end of the pass.
        if (auto closed = close_file(std::move(*to)); !closed) {
            return closed;
        }
    }
    return {};
}

IoResult<void> write_named_stream(const WinPath& path, std::u16string_view name,
                                  std::string_view content) {
    // Here the name is bare, so a colon is prefixed: name "tag" opens "path:tag". create_always
    // replaces any earlier content of that stream.
    auto file = create_file(stream_path(path, u":" + std::u16string(name)), win::generic_write,
                            win::file_share_read, win::create_always, 0);
    if (!file) {
        return std::unexpected(file.error());
    }
    return write_all(*file, std::as_bytes(std::span(content.data(), content.size())));
}

IoResult<std::string> read_named_stream(const WinPath& path, std::u16string_view name) {
    auto file = create_file(stream_path(path, u":" + std::u16string(name)), win::generic_read,
                            win::file_share_read, win::open_existing, 0);
    if (!file) {
        return std::unexpected(file.error());
    }
    return read_to_end(*file);
}

} // namespace pellary
