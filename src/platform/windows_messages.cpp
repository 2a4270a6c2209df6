/*
 * Maps a Windows system error code to Windows's English message text through a fixed table of code
 * and text pairs. The table lives in an anonymous namespace as a constexpr array, and
 * windows_message walks it in order and answers with the text of the first row whose code matches.
 */
#include "platform/windows_messages.h"

#include "platform/win_constants.h"

namespace pellary {
namespace {

// One table row: a code from win_constants and a string literal with static storage, so a view of
// the text stays valid for the whole run.
struct Message {
    std::uint32_t code;
    const char* text;
};

// Lookup is by equality only, so the order of rows does not matter unless a code appears twice, in
// which case the earlier row wins; a code with no row answers std::nullopt.
constexpr Message messages[] = {
    {win::error_invalid_function, "Incorrect function."},
    {win::error_file_not_found, "The system cannot find the file specified."},
    {win::error_path_not_found, "The system cannot find the path specified."},
    {win::error_too_many_open_files, "The system cannot open the file."},
    {win::error_access_denied, "Access is denied."},
    {win::error_invalid_handle, "The handle is invalid."},
    {win::error_not_enough_memory,
     "Not enough memory resources are available to process this command."},
    {win::error_not_same_device, "The system cannot move the file to a different disk drive."},
    {win::error_write_protect, "The media is write protected."},
    {win::error_invalid_drive, "The system cannot find the drive specified."},
    {win::error_sharing_violation,
     "The process cannot access the file because it is being used by another process."},
    {win::error_handle_eof, "Reached the end of the file."},
    {win::error_not_supported, "The request is not supported."},
    {win::error_bad_netpath, "The network path was not found."},
    {win::error_bad_net_name, "The network name cannot be found."},
    {win::error_file_exists, "The file exists."},
    {win::error_invalid_parameter, "The parameter is incorrect."},
    {win::error_broken_pipe, "The pipe has been ended."},
    {win::error_disk_full, "There is not enough space on the disk."},
    {win::error_insufficient_buffer, "The data area passed to a system call is too small."},
    {win::error_invalid_name, "The filename, directory name, or volume label syntax is incorrect."},
    {win::error_dir_not_empty, "The directory is not empty."},
    {win::error_already_exists, "Cannot create a file when that file already exists."},
    {win::error_filename_exced_range, "The filename or extension is too long."},
    {win::error_no_data, "The pipe is being closed."},
    {win::error_wait_timeout, "The wait operation timed out."},
    {win::error_directory, "The directory name is invalid."},
    {win::error_io_device, "The request could not be performed because of an I/O device error."},
    {win::error_cant_resolve_filename, "The name of the file cannot be resolved by the system."},
};

} // namespace

// A linear scan over the table; the first matching row ends it.
std::optional<std::string_view> windows_message(std::uint32_t code) {
    for (const Message& message : messages) {
        if (message.code == code) {
            // The const char* becomes a string_view through its length up to the terminating NUL,
            // so the view holds no NUL and, as every literal here lacks one, no line end.
            return message.text;
        }
    }
    return std::nullopt;
}

} // namespace pellary
