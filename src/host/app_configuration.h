// What the host needs to build the application, apart from the program's hooks: the package
// data, the windows, the page's security policy and permissions, the embedded page files and
// the default window icon. The program fixes every value when it is built; the host only
// reads the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pellary::host {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    bool operator==(const Version&) const = default;
};

// A semantic version without pre-release or build part ("0.1.2"); throws std::invalid_argument
// for any other text, since the program's fixed values must parse.
[[nodiscard]] Version parse_version(std::string_view text);

struct PackageInfo {
    std::string product_name;
    Version version;
    std::string description;
    std::vector<std::string> authors;
    std::string short_name;
    std::string identifier; // reverse-domain name
};

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct WindowConfig {
    std::string label;
    std::string title;
    std::string start_page; // relative to the page origin
    Size size;
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool centered = true;
    bool drag_drop = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool visible = true;
    bool decorated = true;
    bool focused = true;
    bool scripts = true;
    bool incognito = false;
    bool zoom_hotkeys = false;
    bool autofill = true;
    bool dev_tools = false;
};

// A framework event command the page may call ("plugin:event|listen").
struct FrameworkCommand {
    std::string name;
    bool operator==(const FrameworkCommand&) const = default;
};

struct Capability {
    std::string identifier;
    std::string description;
    std::vector<std::string> windows; // labels
    bool local = true;
    std::vector<std::string> remote_urls;
    // The framework commands its permissions resolve to.
    std::vector<FrameworkCommand> commands;
};

// The permission identifiers the host knows, and the framework command each allows.
// Throws std::invalid_argument for an identifier outside the host's catalogue.
[[nodiscard]] FrameworkCommand resolve_permission(std::string_view identifier);

// One page file, kept Brotli-compressed (host/asset_decompression.h serves it).
struct Asset {
    std::string key;                      // "/index.html"
    std::span<const std::uint8_t> stored; // the Brotli stream
    std::size_t size = 0;                 // as served
};

struct AssetSet {
    std::vector<Asset> files;
    // Script-src sources added to the policy of every HTML page, and per page.
    std::vector<std::string> global_script_hashes;
    std::map<std::string, std::vector<std::string>> html_script_hashes;
    [[nodiscard]] const Asset* find(std::string_view key) const;
};

// The content type a page file is served with, by its key's extension.
[[nodiscard]] const char* asset_content_type(std::string_view key);

struct WindowIcon {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct AppConfiguration {
    PackageInfo package;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    bool freeze_prototype = false;
    std::vector<Capability> capabilities;
    bool global_host_bridge = true;
    AssetSet assets;
    std::optional<WindowIcon> default_window_icon;
};

// The policy with which an HTML page is served: the hashes of the asset set added to its
// script-src directive (global ones first).
[[nodiscard]] std::string page_policy(const AppConfiguration& configuration,
                                      std::string_view page_key);

} // namespace pellary::host
