/*
 * Prepares the process before anything else starts by editing its environment and DLL search.
 * scrub_environment reads the whole environment block, splits each entry with
 * split_environment_entry, asks scrubbed_variable_name whether the name must go, and only then
 * removes the collected names. pin_windows_dir_variables sets the two Windows directory variables
 * to the directory the system reports. Every step reports its first failure as a message, and
 * later steps are not tried.
 */
#include "lib/process_hardening.h"

#include "platform/environment.h"
#include "platform/system_folders.h"
#include "platform/text.h"

#include <vector>

namespace pellary {

std::optional<std::u16string> scrubbed_variable_name(std::u16string_view name, std::u16string_view,
                                                     const host::EngineVariables& engine) {
    if (!is_valid_utf16(name)) {
        return std::nullopt;
    }
    // Only a to z change, so "dotnet_root" becomes "DOTNET_ROOT" and matches a prefix, while other
    // letters are compared as they stand.
    std::u16string upper(name);
    for (char16_t& unit : upper) {
        if (unit >= u'a' && unit <= u'z') {
            unit = static_cast<char16_t>(unit - u'a' + u'A');
        }
    }
    // The fixed prefixes are tested before the kept name, so a kept name that begins with one of
    // them is still removed.
    for (std::u16string_view prefix : scrubbed_env_prefixes) {
        if (upper.starts_with(prefix)) {
            // The original spelling is returned, not the upper-cased copy, so the removal names
            // the variable as it is stored.
            return std::u16string(name);
        }
    }
    // The kept name is compared exactly, case included, against the name as given.
    if (engine.kept == name) {
        return std::nullopt;
    }
    for (std::u16string_view prefix : engine.prefixes) {
        if (upper.starts_with(prefix)) {
            return std::u16string(name);
        }
    }
    return std::nullopt;
}

std::optional<std::pair<std::u16string_view, std::u16string_view>>
split_environment_entry(std::u16string_view entry) {
    if (entry.empty()) {
        return std::nullopt;
    }
    // The search starts at index 1, so "PATH=a=b" splits into "PATH" and "a=b": only the first "="
    // after the first character ends the name.
    const auto equals = entry.find(u'=', 1);
    if (equals == std::u16string_view::npos) {
        return std::nullopt;
    }
    return std::pair{entry.substr(0, equals), entry.substr(equals + 1)};
}

void harden_dll_search() {
    (void)set_default_dll_directories(load_library_search_system32);
}

std::expected<void, std::string> scrub_environment(const host::EngineVariables& engine) {
    auto block = environment_block();
    if (!block) {
        return std::unexpected("Pellary could not read its environment: " + block.error().text());
    }
    // Collected first and removed afterwards: the block is not changed while it is walked.
    std::vector<std::u16string> names;
    for (const auto& entry : *block) {
        if (auto parts = split_environment_entry(entry)) {
            if (auto name = scrubbed_variable_name(parts->first, parts->second, engine)) {
                names.push_back(std::move(*name));
            }
        }
    }
    for (const auto& name : names) {
        // Names removed before a failure stay removed.
        if (auto removed = set_environment_variable(name, std::nullopt); !removed) {
            return std::unexpected("Pellary could not remove the environment variable " +
                                   to_utf8_lossy(name) + ": " + removed.error().text());
        }
    }
    return {};
}

std::expected<void, std::string> pin_windows_dir_variables() {
    const WinPath dir = windows_dir();
    // The variables are set in this order, so a failure on "SystemRoot" leaves "windir" untouched.
    for (std::u16string_view name :
         {std::u16string_view(u"SystemRoot"), std::u16string_view(u"windir")}) {
        if (auto set = set_environment_variable(name, dir.units()); !set) {
            return std::unexpected("Pellary could not set the environment variable " +
                                   to_utf8_lossy(name) + " to " + dir.text() + ": " +
                                   set.error().text());
        }
    }
    return {};
}

} // namespace pellary
