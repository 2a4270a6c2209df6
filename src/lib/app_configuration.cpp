/*
 * Builds the fixed application configuration the host starts from: package data, the one window
 * "main", the content security policy, a single capability for that window and local content, the
 * embedded assets and an icon when one can be loaded.
 */
#include "lib/app_configuration.h"

#include "model/settings.h"
#include "platform/program_icon.h"
#include "platform/text.h"

namespace pellary {
namespace {

host::WindowConfig main_window() {
    host::WindowConfig window;
    window.label = "main";
    window.title = "Pellary";
    window.start_page = "index.html";
    window.size = {480, 520};
    window.min_size = host::Size{400, 460};
    window.centered = true;
    window.drag_drop = false;
    return window;
}

host::Capability main_window_capability() {
    host::Capability capability;
    capability.identifier = "main-window";
    capability.description = "The local Pellary page may call Pellary's own commands and listen "
                             "for state changes. Nothing else.";
    capability.windows = {"main"};
    capability.local = true;
    // Each permission is resolved by its name through the host; together they let the page listen
    // and stop listening for events, limited to window "main" and local content.
    for (const char* permission : {"core:event:allow-listen", "core:event:allow-unlisten"}) {
        capability.commands.push_back(host::resolve_permission(permission));
    }
    return capability;
}

std::optional<host::WindowIcon> default_window_icon() {
    auto icon = load_program_icon();
    // An icon that cannot be loaded leaves the field empty rather than failing the whole build.
    if (!icon) {
        return std::nullopt;
    }
    return host::WindowIcon{std::move(icon->rgba), icon->width, icon->height};
}

} // namespace

host::AppConfiguration build_app_configuration(host::AssetSet assets) {
    host::AppConfiguration configuration;
    // parse_version works on a fixed text here, so a malformed version is a fault of the program
    // itself (the header says the function throws then), not of the user's input.
    configuration.package = {.product_name = "Pellary",
                             .version = host::parse_version("0.1.2"),
                             .description = "One encrypted vault on your PC",
                             .authors = {},
                             .short_name = "pellary",
                             .identifier = to_utf8_lossy(application_identifier)};
    configuration.windows = {main_window()};
    configuration.content_security_policy = content_security_policy;
    configuration.freeze_prototype = false;
    configuration.capabilities = {main_window_capability()};
    configuration.global_host_bridge = true;
    configuration.assets = std::move(assets);
    configuration.default_window_icon = default_window_icon();
    return configuration;
}

} // namespace pellary
