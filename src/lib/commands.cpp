/*
 * Decodes the page's command calls and routes each one by name through a fixed table.
 * dispatch_command finds the entry, then runs it either on the dispatching thread or as a spawned
 * job; that run first fetches the managed App when the entry needs it, then lets the handler
 * decode its arguments, rejecting the call with framework-style text at the first failure. Vault
 * work goes to the blocking pool through run_blocking, which sends the state out before it answers
 * with the Snapshot as JSON. Passwords leave the call's arguments as a Secret, and the arguments
 * are wiped before any work starts.
 */
#include "lib/commands.h"

#include "base/json_text.h"
#include "lib/app.h"
#include "lib/moving_items.h"
#include "lib/vault_dialogs.h"
#include "lib/vault_operations.h"
#include "lib/window_reactions.h"
#include "model/snapshot.h"

#include <algorithm>
#include <expected>
#include <functional>
#include <string>

namespace pellary {
namespace {

using CallPtr = std::shared_ptr<host::Call>;
using Rejection = std::string;

// Names a JSON value of the wrong type for rejection texts: a boolean or number shows its dumped
// value, so 5 gives "integer `5`", while strings, arrays and objects are named without their
// content.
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

// With key "path" and command create_vault this reads "invalid args `path` for command
// `create_vault`: " followed by what went wrong.
std::string invalid_args(const host::Call& call, std::string_view key, const std::string& what) {
    return "invalid args `" + std::string(key) + "` for command `" + call.command() + "`: " + what;
}

// The value of `key`, present and of the wanted type, or the framework's rejection text.
std::expected<const nlohmann::json*, Rejection> argument(const host::Call& call,
                                                         std::string_view key,
                                                         nlohmann::json::value_t wanted,
                                                         const char* wanted_name) {
    const nlohmann::json& arguments = call.arguments();
    // Arguments that are not a JSON object count as missing every key; find is called only on an
    // object.
    const auto found = arguments.is_object() ? arguments.find(key) : arguments.end();
    if (!arguments.is_object() || found == arguments.end()) {
        return std::unexpected(invalid_args(
            call, key, "command " + call.command() + " missing required key " + std::string(key)));
    }
    // A key that is present but of another type, such as folders given as "yes", is rejected as
    // "invalid type: string, expected a boolean".
    if (found->type() != wanted) {
        return std::unexpected(invalid_args(
            call, key, "invalid type: " + json_type_name(*found) + ", expected " + wanted_name));
    }
    // The pointer refers into the call's own arguments, so it stays valid only until they change
    // or are wiped.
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
    // The Secret has to be built before wipe_arguments, because value points into the very
    // arguments that are about to be wiped.
    Secret password((*value)->get_ref<const std::string&>());
    call.wipe_arguments();
    return password;
}

std::expected<std::shared_ptr<App>, Rejection> app_of(host::Application& application,
                                                      const host::Call& call) {
    auto app = application.state<App>();
    // A null state means the application manages no App; the call is then rejected instead of
    // being handed to a handler.
    if (!app) {
        return std::unexpected("state not managed for field `app` on command `" + call.command() +
                               "`");
    }
    return app;
}

std::expected<std::shared_ptr<host::Window>, Rejection> window_of(const host::Call& call) {
    // A call with no window attached is rejected here, because the dialog commands need a parent
    // window.
    if (!call.window()) {
        return std::unexpected("command `" + call.command() +
                               "` must be called from a web-view window");
    }
    return call.window();
}

// Runs `body` as one job on the blocking pool with its own reference to the controller, and
// answers the call with the Snapshot it returns, or rejects it when the job failed. First every
// page is sent the state as the job left it: a page that did not start the work (one reloaded
// while it ran) learns how it ended.
void run_blocking(host::Application& application, const CallPtr& call,
                  const std::shared_ptr<App>& app, std::function<Snapshot(VaultController&)> body) {
    // The job and its completion each hold their own reference to the controller, which keeps it
    // alive until the answer has gone out.
    std::shared_ptr<VaultController> controller = app->controller;
    // The first lambda builds and serialises the Snapshot on a pool thread; the second receives
    // either that JSON or the job's failure text.
    application.runtime().spawn_blocking<std::string>(
        [controller, body = std::move(body)]() mutable { return to_json(body(*controller)); },
        [&application, controller, call](std::expected<std::string, std::string> outcome) {
            // The state goes out before the answer, and also when the job failed, so every page
            // sees how the work ended in either case.
            emit_state(application, *controller);
            if (outcome) {
                call->answer(std::move(*outcome));
            } else {
                call->reject(outcome.error());
            }
        });
}

// What a command's handler does with a decoded call: answer or start the work that will; a
// failure to decode rejects the call and runs no body.
// The App comes decoded first, for every command that takes it (null for the one that does not).
using AppPtr = std::shared_ptr<App>;
using Handler = std::expected<void, Rejection> (*)(host::Application&, const CallPtr&,
                                                   const AppPtr&);

std::expected<void, Rejection> get_state(host::Application&, const CallPtr& call,
                                         const AppPtr& app) {
    // Answers at once from the controller without a pool job; the table lists this command as
    // AtOnce.
    call->answer(to_json(app->controller->build_snapshot()));
    return {};
}

std::expected<void, Rejection> dismiss_error(host::Application&, const CallPtr& call,
                                             const AppPtr& app) {
    // The error is cleared before the snapshot is built, so the answer already comes without it.
    app->controller->clear_error();
    call->answer(to_json(app->controller->build_snapshot()));
    return {};
}

// A task command that takes the App and nothing else.
template <Snapshot (*body)(VaultController&)>
std::expected<void, Rejection> plain_task(host::Application& application, const CallPtr& call,
                                          const AppPtr& app) {
    // The lambda captures nothing because body is a template argument; each table entry gets its
    // own instantiation.
    run_blocking(application, call, app, [](VaultController& c) { return body(c); });
    return {};
}

std::expected<void, Rejection> create_vault_task(host::Application& application,
                                                 const CallPtr& call, const AppPtr& app) {
    // The path is decoded before the password, so a call that lacks both is rejected for the path.
    auto path = string_argument(*call, "path");
    if (!path) {
        return std::unexpected(path.error());
    }
    auto password = password_argument(*call);
    if (!password) {
        return std::unexpected(password.error());
    }
    // Held through a shared_ptr so the lambda stays copyable, as std::function requires; the job
    // moves the Secret out exactly once.
    auto secret = std::make_shared<Secret>(std::move(*password));
    run_blocking(application, call, app,
                 [path = WinPath::from_utf8(*path), secret](VaultController& c) {
                     return create_vault(c, path, std::move(*secret));
                 });
    return {};
}

std::expected<void, Rejection> choose_existing_vault_task(host::Application& application,
                                                          const CallPtr& call, const AppPtr& app) {
    auto window = window_of(*call);
    if (!window) {
        return std::unexpected(window.error());
    }
    run_blocking(application, call, app,
                 [window = *window, dialogs = application.dialogs()](VaultController& c) {
                     return choose_existing_vault(c, *dialogs, *window);
                 });
    return {};
}

std::expected<void, Rejection> unlock_task(host::Application& application, const CallPtr& call,
                                           const AppPtr& app) {
    auto password = password_argument(*call);
    if (!password) {
        return std::unexpected(password.error());
    }
    auto secret = std::make_shared<Secret>(std::move(*password));
    run_blocking(application, call, app,
                 [secret](VaultController& c) { return unlock(c, std::move(*secret)); });
    return {};
}

std::expected<void, Rejection> add_items_task(host::Application& application, const CallPtr& call,
                                              const AppPtr& app) {
    auto window = window_of(*call);
    if (!window) {
        return std::unexpected(window.error());
    }
    auto folders = bool_argument(*call, "folders");
    if (!folders) {
        return std::unexpected(folders.error());
    }
    run_blocking(application, call, app,
                 [window = *window, dialogs = application.dialogs(),
                  kind = *folders ? ItemKind::Folders : ItemKind::Files](VaultController& c) {
                     return add_items(c, *dialogs, *window, kind);
                 });
    return {};
}

// Receives the calling window but not the App: it touches no vault state.
std::expected<void, Rejection> choose_new_vault_path_task(host::Application& application,
                                                          const CallPtr& call, const AppPtr&) {
    auto window = window_of(*call);
    if (!window) {
        return std::unexpected(window.error());
    }
    // Answers with a JSON string holding the path, or the literal null when no path was chosen,
    // and sends no state because no vault state changed.
    application.runtime().spawn_blocking<std::string>(
        [window = *window, dialogs = application.dialogs()] {
            const std::optional<WinPath> chosen = choose_new_vault_path(*dialogs, *window);
            return chosen ? json_string(chosen->text()) : std::string("null");
        },
        [call](std::expected<std::string, std::string> outcome) {
            if (outcome) {
                call->answer(std::move(*outcome));
            } else {
                call->reject(outcome.error());
            }
        });
    return {};
}

// AtOnce runs the entry on the dispatching thread; AsTask hands it to runtime().spawn first.
enum class Runs { AtOnce, AsTask };

enum class TakesApp { Yes, No };

struct Command {
    std::string_view name;
    Runs runs;
    TakesApp takes_app;
    Handler handler;
};

// Lookup takes the first entry with a matching name, so the names must stay unique;
// choose_new_vault_path is the one entry that does not take the App.
constexpr Command commands[] = {
    {"get_state", Runs::AtOnce, TakesApp::Yes, get_state},
    {"dismiss_error", Runs::AtOnce, TakesApp::Yes, dismiss_error},
    {"refresh", Runs::AsTask, TakesApp::Yes, plain_task<refresh>},
    {"choose_new_vault_path", Runs::AsTask, TakesApp::No, choose_new_vault_path_task},
    {"create_vault", Runs::AsTask, TakesApp::Yes, create_vault_task},
    {"choose_existing_vault", Runs::AsTask, TakesApp::Yes, choose_existing_vault_task},
    {"unlock", Runs::AsTask, TakesApp::Yes, unlock_task},
    {"lock", Runs::AsTask, TakesApp::Yes, plain_task<lock>},
    {"reveal", Runs::AsTask, TakesApp::Yes, plain_task<reveal>},
    {"add_items", Runs::AsTask, TakesApp::Yes, add_items_task},
};

} // namespace

// Returns false, without touching the call, when no entry has the name; true means the call will
// be answered or rejected from here.
bool dispatch_command(host::Application& application, const CallPtr& call) {
    const auto found =
        std::ranges::find(commands, std::string_view(call->command()), &Command::name);
    if (found == std::end(commands)) {
        return false;
    }
    // The call pointer and the table entry are copied in so the lambda can outlive this frame once
    // spawned; the application is taken by reference.
    auto run = [&application, call, command = *found] {
        AppPtr app;
        if (command.takes_app == TakesApp::Yes) {
            auto managed = app_of(application, *call);
            if (!managed) {
                call->reject(managed.error());
                return;
            }
            app = std::move(*managed);
        }
        // A handler's Rejection becomes the call's rejection; a handler that started a job answers
        // later, from that job.
        if (auto handled = command.handler(application, call, app); !handled) {
            call->reject(handled.error());
        }
    };
    if (found->runs == Runs::AtOnce) {
        run();
    } else {
        application.runtime().spawn(std::move(run));
    }
    return true;
}

} // namespace pellary
