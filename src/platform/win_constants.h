// Win32 values the program passes to and receives from the platform layer.
//
// The platform calls take the same access rights, share modes, dispositions, flags and error
// codes as the Win32 functions they stand for, so the code above them reads like the Windows
// algorithm it implements. The names are lower-case so that they never collide with the macros
// of <windows.h> inside the win32 halves.
#pragma once

#include <cstdint>

namespace pellary::win {

// Access rights.
inline constexpr std::uint32_t generic_read = 0x80000000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t file_read_data = 0x0001;
inline constexpr std::uint32_t file_write_data = 0x0002;
inline constexpr std::uint32_t file_append_data = 0x0004;
inline constexpr std::uint32_t file_read_attributes = 0x0080;
inline constexpr std::uint32_t file_write_attributes = 0x0100;
inline constexpr std::uint32_t delete_access = 0x00010000;
inline constexpr std::uint32_t synchronize = 0x00100000;
inline constexpr std::uint32_t file_generic_read = 0x00120089;
inline constexpr std::uint32_t file_generic_write = 0x00120116;

// Share modes.
inline constexpr std::uint32_t file_share_none = 0;
inline constexpr std::uint32_t file_share_read = 1;
inline constexpr std::uint32_t file_share_write = 2;
inline constexpr std::uint32_t file_share_delete = 4;
// Not a Win32 name: the share mode that keeps nobody out.
inline constexpr std::uint32_t file_share_all =
    file_share_read | file_share_write | file_share_delete;

// Creation dispositions.
inline constexpr std::uint32_t create_new = 1;
inline constexpr std::uint32_t create_always = 2;
inline constexpr std::uint32_t open_existing = 3;
inline constexpr std::uint32_t open_always = 4;
inline constexpr std::uint32_t truncate_existing = 5;

// Flags and attributes.
inline constexpr std::uint32_t file_attribute_readonly = 0x1;
inline constexpr std::uint32_t file_attribute_hidden = 0x2;
inline constexpr std::uint32_t file_attribute_directory = 0x10;
inline constexpr std::uint32_t file_attribute_archive = 0x20;
inline constexpr std::uint32_t file_attribute_normal = 0x80;
inline constexpr std::uint32_t file_attribute_reparse_point = 0x400;
inline constexpr std::uint32_t file_flag_backup_semantics = 0x02000000;
inline constexpr std::uint32_t file_flag_open_reparse_point = 0x00200000;

// File types of GetFileType.
inline constexpr std::uint32_t file_type_unknown = 0;
inline constexpr std::uint32_t file_type_disk = 1;
inline constexpr std::uint32_t file_type_char = 2;
inline constexpr std::uint32_t file_type_pipe = 3;

inline constexpr std::uint32_t io_reparse_tag_symlink = 0xA000000C;
inline constexpr std::uint32_t io_reparse_tag_mount_point = 0xA0000003;
// What Windows shows of a socket, a named pipe and a device node that WSL or AF_UNIX left on a
// volume: reparse points with these tags, neither files nor folders.
inline constexpr std::uint32_t io_reparse_tag_af_unix = 0x80000023;
inline constexpr std::uint32_t io_reparse_tag_lx_fifo = 0x80000024;
inline constexpr std::uint32_t io_reparse_tag_lx_chr = 0x80000025;
inline constexpr std::uint32_t io_reparse_tag_lx_blk = 0x80000026;

// MoveFileExW flags.
inline constexpr std::uint32_t movefile_replace_existing = 0x1;
inline constexpr std::uint32_t movefile_copy_allowed = 0x2;

// Drive types of GetDriveTypeW.
inline constexpr std::uint32_t drive_unknown = 0;
inline constexpr std::uint32_t drive_no_root_dir = 1;
inline constexpr std::uint32_t drive_removable = 2;
inline constexpr std::uint32_t drive_fixed = 3;
inline constexpr std::uint32_t drive_remote = 4;

// Error codes.
inline constexpr std::uint32_t error_invalid_function = 1;
inline constexpr std::uint32_t error_file_not_found = 2;
inline constexpr std::uint32_t error_path_not_found = 3;
inline constexpr std::uint32_t error_too_many_open_files = 4;
inline constexpr std::uint32_t error_access_denied = 5;
inline constexpr std::uint32_t error_invalid_handle = 6;
inline constexpr std::uint32_t error_not_enough_memory = 8;
inline constexpr std::uint32_t error_invalid_drive = 15;
inline constexpr std::uint32_t error_write_protect = 19;
inline constexpr std::uint32_t error_not_same_device = 17;
inline constexpr std::uint32_t error_sharing_violation = 32;
inline constexpr std::uint32_t error_handle_eof = 38;
inline constexpr std::uint32_t error_not_supported = 50;
inline constexpr std::uint32_t error_bad_netpath = 53;
inline constexpr std::uint32_t error_bad_net_name = 67;
inline constexpr std::uint32_t error_file_exists = 80;
inline constexpr std::uint32_t error_invalid_parameter = 87;
inline constexpr std::uint32_t error_broken_pipe = 109;
inline constexpr std::uint32_t error_disk_full = 112;
inline constexpr std::uint32_t error_insufficient_buffer = 122;
inline constexpr std::uint32_t error_invalid_name = 123;
inline constexpr std::uint32_t error_mod_not_found = 126;
inline constexpr std::uint32_t error_proc_not_found = 127;
inline constexpr std::uint32_t error_dir_not_empty = 145;
inline constexpr std::uint32_t error_already_exists = 183;
inline constexpr std::uint32_t error_bad_exe_format = 193;
inline constexpr std::uint32_t error_filename_exced_range = 206;
inline constexpr std::uint32_t error_no_data = 232;
inline constexpr std::uint32_t error_wait_timeout = 258;
inline constexpr std::uint32_t error_directory = 267;
inline constexpr std::uint32_t error_mr_mid_not_found = 317;
inline constexpr std::uint32_t error_io_device = 1117;
inline constexpr std::uint32_t error_cant_resolve_filename = 1921;

} // namespace pellary::win
