// The account signed in to the session this program runs in, and this process's identifier.
//
// query_session_info answers one text value of the current session: the user name or the
// domain name. It answers nothing when the value cannot be read or is empty; it never fails
// otherwise.
//
// windows: WTSQuerySessionInformationW for the current server and session, the buffer freed
// with WTSFreeMemory; trailing NULs are dropped and unpaired surrogates read as U+FFFD.
// linux: the login name of the user the process runs as (from the password database, else
// $USER), and the host name as the domain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace pellary {

enum class SessionInfo : std::uint8_t { UserName, DomainName };

[[nodiscard]] std::optional<std::string> query_session_info(SessionInfo what);

// GetCurrentProcessId; on linux the process id.
[[nodiscard]] std::uint32_t current_process_id();

} // namespace pellary
