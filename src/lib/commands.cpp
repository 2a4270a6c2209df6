#include "lib/commands.h"

#include "lib/app.h"
#include "lib/command_bodies.h"
#include "model/json_text.h"
#include "model/snapshot.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <string>

namespace pellary {
namespace {

using CallPtr = std::shared_ptr<host::Call>;
using Rejection = std::string;

std::string json_type_name(const nlohmann::json& value) {
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return "boolean `" + value.dump() + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return "integer `" + value.dump() + "`";
    case nlohmann::json::value_t::number_float:
        return "floating point `" + value.dump() + "`";
    case nlohmann::json::value_t::string:
        return "string";
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

std::string invalid_args(const host::Call& call, std::string_view key, const std::string& what) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command() + "`: " + what;
}

// The value of `key`, present and of the wanted type, or the framework's rejection text.
std::expected<const nlohmann::json*, Rejection> argument(const host::Call& call,
                                                         std::string_view key,
                                                         nlohmann::json::value_t wanted,
                                                         const char* wanted_name) {
    const nlohmann::json& arguments = call.arguments();
    const auto found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
        return std::unexpected(invalid_args(
            call, key, "command " + call.command() + " missing required key " + std::string(key)));
    }
    if (found->type() != wanted) {
        return std::unexpected(invalid_args(
            call, key, "invalid type: " + json_type_name(*found) + ", expected " + wanted_name));
    }
    return &*found;
}

std::expected<std::string, Rejection> string_argument(const host::Call& call,
                                                      std::string_view key) {
    auto value = argument(call, key, nlohmann::json::value_t::string, "a string");
    if (!value) {
        return std::unexpected(value.error());
    }
    return (*value)->get<std::string>();
}

std::expected<bool, Rejection> bool_argument(const host::Call& call, std::string_view key) {
    auto value = argument(call, key, nlohmann::json::value_t::boolean, "a boolean");
    if (!value) {
        return std::unexpected(value.error());
    }
    return (*value)->get<bool>();
}

// The password is copied once, straight from the call's JSON value into a Secret, and every
// copy the call still holds is wiped.
std::expected<Secret, Rejection> password_argument(host::Call& call) {
    auto value = argument(call, "password", nlohmann::json::value_t::string, "a string");
    if (!value) {
        return std::unexpected(value.error());
    }
    Secret password((*value)->get_ref<const std::string&>());
    call.wipe_arguments();
    return password;
}

std::expected<std::shared_ptr<App>, Rejection> app_of(host::Application& application,
                                                      const host::Call& call) {
    auto app = application.state<App>();
    if (!app) {
        return std::unexpected("state not managed for field `app` on command `" + call.command() +
                               "`");
    }
    return app;
}

std::expected<std::shared_ptr<host::Window>, Rejection> window_of(const host::Call& call) {
    if (!call.window()) {
        return std::unexpected("command `" + call.command() +
                               "` must be called from a web-view window");
    }
    return call.window();
}

// Runs `body` as one job on the blocking pool with its own reference to the controller, and
// answers the call with the Snapshot it returns, or rejects it when the job failed.
void run_blocking(host::Application& application, const CallPtr& call,
                  const std::shared_ptr<App>& app, std::function<Snapshot(VaultController&)> body) {
    std::shared_ptr<VaultController> controller = app->controller;
    application.runtime().spawn_blocking<std::string>(
        [controller, body = std::move(body)]() mutable { return to_json(body(*controller)); },
        [call](std::expected<std::string, std::string> outcome) {
            if (outcome) {
                call->answer(std::move(*outcome));
            } else {
                call->reject(outcome.error());
            }
        });
}

// Decodes a task command's arguments and starts its body; the first failure rejects the call.
std::expected<void, Rejection> start_task(host::Application& application, const CallPtr& call) {
    const std::string& name = call->command();
    auto app = app_of(application, *call);
    if (!app) {
        return std::unexpected(app.error());
    }
    if (name == "refresh") {
        run_blocking(application, call, *app, [](VaultController& c) { return refresh(c); });
    } else if (name == "create_vault") {
        auto path = string_argument(*call, "path");
        if (!path) {
            return std::unexpected(path.error());
        }
        auto password = password_argument(*call);
        if (!password) {
            return std::unexpected(password.error());
        }
        auto secret = std::make_shared<Secret>(std::move(*password));
        run_blocking(application, call, *app,
                     [path = WinPath::from_utf8(*path), secret](VaultController& c) {
                         return create_vault(c, path, std::move(*secret));
                     });
    } else if (name == "choose_existing_vault") {
        auto window = window_of(*call);
        if (!window) {
            return std::unexpected(window.error());
        }
        auto dialogs = application.dialogs();
        run_blocking(application, call, *app, [window = *window, dialogs](VaultController& c) {
            return choose_existing_vault(c, *dialogs, *window);
        });
    } else if (name == "unlock") {
        auto password = password_argument(*call);
        if (!password) {
            return std::unexpected(password.error());
        }
        auto secret = std::make_shared<Secret>(std::move(*password));
        run_blocking(application, call, *app,
                     [secret](VaultController& c) { return unlock(c, std::move(*secret)); });
    } else if (name == "lock") {
        run_blocking(application, call, *app, [](VaultController& c) { return lock(c); });
    } else if (name == "reveal") {
        run_blocking(application, call, *app, [](VaultController& c) { return reveal(c); });
    } else if (name == "add_items") {
        auto window = window_of(*call);
        if (!window) {
            return std::unexpected(window.error());
        }
        auto folders = bool_argument(*call, "folders");
        if (!folders) {
            return std::unexpected(folders.error());
        }
        return std::unexpected(
            std::string("Adding items to the vault is not available in this build yet."));
    }
    return {};
}

void start_choose_new_vault_path(const CallPtr& call) {
    if (auto window = window_of(*call); !window) {
        call->reject(window.error());
        return;
    }
    call->reject("Choosing a new vault's location is not available in this build yet.");
}

bool is_task_command(const std::string& name) {
    static const char* const names[] = {"refresh",  "create_vault", "choose_existing_vault",
                                        "unlock",   "lock",         "reveal",
                                        "add_items"};
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

} // namespace

bool dispatch_command(host::Application& application, const CallPtr& call) {
    const std::string& name = call->command();
    if (name == "get_state" || name == "dismiss_error") {
        auto app = app_of(application, *call);
        if (!app) {
            call->reject(app.error());
            return true;
        }
        if (name == "dismiss_error") {
            (*app)->controller->clear_error();
        }
        call->answer(to_json((*app)->controller->build_snapshot()));
        return true;
    }
    if (name == "choose_new_vault_path") {
        application.runtime().spawn([call] { start_choose_new_vault_path(call); });
        return true;
    }
    if (!is_task_command(name)) {
        return false;
    }
    application.runtime().spawn([&application, call] {
        if (auto started = start_task(application, call); !started) {
            call->reject(started.error());
        }
    });
    return true;
}

} // namespace pellary
