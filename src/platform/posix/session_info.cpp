// The stand-in of the session query: the user is the login name of the account the process runs
// as, the domain is the host's name. The host has no sessions of Windows's kind.
#include "platform/session_info.h"

#include "platform/text.h"

#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <unistd.h>
#include <vector>

namespace pellary {
namespace {

std::optional<std::string> user_name() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
        found != nullptr && found->pw_name != nullptr && found->pw_name[0] != '\0') {
        return std::string(found->pw_name);
    }
    const char* user = std::getenv("USER");
    if (user != nullptr && user[0] != '\0') {
        return std::string(user);
    }
    return std::nullopt;
}

std::optional<std::string> host_name() {
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
        return std::nullopt;
    }
    return std::string(buffer);
}

} // namespace

std::optional<std::string> query_session_info(SessionInfo what) {
    auto name = what == SessionInfo::UserName ? user_name() : host_name();
    if (!name) {
        return std::nullopt;
    }
    // Host names are bytes; what is not UTF-8 reads as U+FFFD, as an unpaired surrogate would.
    return to_utf8_lossy(to_utf16(*name));
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

} // namespace pellary
