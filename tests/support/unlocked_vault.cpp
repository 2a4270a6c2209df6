// pellary-unlocked-vault VAULT: makes the state in which a person leaves the linux program's
// vault after creating it: a new vault at the host path VAULT, with the password read from
// standard input, unlocked in the simulator of the prefix (made when missing) and remembered in
// the settings the program reads. It takes the program's own road: its set-up and its create
// operation, with the stand-in programs built beside it, in the prefix and settings folder
// that PELLARY_PREFIX and XDG_CONFIG_HOME name. Exit code 0 when the vault is unlocked;
// otherwise 1 after the error on standard error.
#include "base/secret.h"
#include "host/application.h"
#include "lib/app.h"
#include "lib/setup.h"
#include "lib/vault_operations.h"
#include "platform/posix/prefix.h"

#include <cstdio>
#include <iostream>
#include <string>

using namespace pellary;

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: pellary-unlocked-vault VAULT (the password on standard input)\n",
                   stderr);
        return 2;
    }
    const std::string tools = posix::executable_dir();
    if (auto prefix = posix::ensure_prefix({tools + "/pellary-psim", tools + "/pellary-explorer"});
        !prefix) {
        std::fprintf(stderr, "the prefix could not be made: %s\n", prefix.error().text().c_str());
        return 1;
    }
    const auto vault = posix::windows_path_of(argv[1]);
    if (!vault) {
        std::fprintf(stderr, "%s has no Windows path\n", argv[1]);
        return 1;
    }
    std::string typed;
    std::getline(std::cin, typed);
    Secret password = Secret::take(typed);

    host::Application application;
    setup_state(application);
    const Snapshot made =
        create_vault(*application.state<App>()->controller, *vault, std::move(password));
    if (made.kind != "unlocked") {
        std::fprintf(stderr, "the vault is %s: %s\n", made.kind.c_str(),
                     made.error.value_or(std::string()).c_str());
        return 1;
    }
    return 0;
}
