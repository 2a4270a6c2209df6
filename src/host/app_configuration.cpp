/*
 * Parses the program's fixed version text and permission identifiers, throwing
 * std::invalid_argument for anything else. It also finds embedded page files by key, picks their
 * content type by extension, and builds an HTML page's security policy by appending the asset
 * set's script hashes to the script-src directive of the configured policy.
 */
#include "host/app_configuration.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace pellary::host {
namespace {

// Parses one dot-separated part; `whole` is used only in the error text. from_chars must use up
// the entire part, so "1a", "+1" and "-1" fail, and so does a value beyond 64 bits; "0" passes but
// "01" is refused.
std::uint64_t parse_number(std::string_view part, std::string_view whole) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    // Semantic versions allow no leading zero except the lone "0".
    if (part.empty() || error != std::errc() || end != part.data() + part.size() ||
        (part.size() > 1 && part.front() == '0')) {
        throw std::invalid_argument("not a semantic version: " + std::string(whole));
    }
    return value;
}

} // namespace

Version parse_version(std::string_view text) {
    const auto first = text.find('.');
    const auto second = first == std::string_view::npos ? first : text.find('.', first + 1);
    if (second == std::string_view::npos) {
        throw std::invalid_argument("not a semantic version: " + std::string(text));
    }
    return {parse_number(text.substr(0, first), text),
            parse_number(text.substr(first + 1, second - first - 1), text),
            parse_number(text.substr(second + 1), text)};
}

// Only these two identifiers are known, each mapped to exactly one framework command.
FrameworkCommand resolve_permission(std::string_view identifier) {
    if (identifier == "core:event:allow-listen") {
        return {"plugin:event|listen"};
    }
    if (identifier == "core:event:allow-unlisten") {
        return {"plugin:event|unlisten"};
    }
    throw std::invalid_argument("unknown permission: " + std::string(identifier));
}

// A linear search comparing each Asset::key with `key`; the pointer it returns points into `files`
// and stays valid only while that vector is unchanged.
const Asset* AssetSet::find(std::string_view key) const {
    const auto found = std::ranges::find(files, key, &Asset::key);
    return found == files.end() ? nullptr : &*found;
}

const char* asset_content_type(std::string_view key) {
    const std::pair<std::string_view, const char*> types[] = {
        {".html", "text/html"},   {".js", "text/javascript"}, {".css", "text/css"},
        {".woff2", "font/woff2"}, {".txt", "text/plain"},
    };
    // The first matching suffix wins. A key with none of these extensions, or with no extension at
    // all, falls through to application/octet-stream.
    for (const auto& [suffix, type] : types) {
        if (key.ends_with(suffix)) {
            return type;
        }
    }
    return "application/octet-stream";
}

// Global hashes come first, then any listed for this page key; a page with no entry gets only the
// global ones. Example: the policy "default-src 'self'; script-src 'self'" with hashes h1 and h2
// becomes "default-src 'self'; script-src 'self' h1 h2".
std::string page_policy(const AppConfiguration& configuration, std::string_view page_key) {
    std::vector<std::string> hashes = configuration.assets.global_script_hashes;
    if (auto page = configuration.assets.html_script_hashes.find(std::string(page_key));
        page != configuration.assets.html_script_hashes.end()) {
        hashes.insert(hashes.end(), page->second.begin(), page->second.end());
    }
    const std::string& policy = configuration.content_security_policy;
    std::string out;
    std::size_t start = 0;
    // Splits at each ';' and writes the same separators back, so spacing is kept: an empty policy
    // stays empty, and a trailing ';' survives as "a;". Only a directive whose name, after leading
    // spaces, is "script-src " followed by a space receives the hashes, so a bare "script-src"
    // does not.
    while (start <= policy.size()) {
        std::size_t end = policy.find(';', start);
        if (end == std::string::npos) {
            end = policy.size();
        }
        std::string directive = policy.substr(start, end - start);
        const auto name_start = directive.find_first_not_of(' ');
        if (name_start != std::string::npos &&
            directive.compare(name_start, 11, "script-src ") == 0) {
            for (const auto& hash : hashes) {
                directive += ' ' + hash;
            }
        }
        out += directive;
        if (end == policy.size()) {
            break;
        }
        out += ';';
        start = end + 1;
    }
    return out;
}

} // namespace pellary::host
