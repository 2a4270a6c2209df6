// The record the page renders: one consistent moment of the vault model.
#pragma once

#include <optional>
#include <string>

namespace pellary {

struct Snapshot {
    std::optional<std::string> vault_path;
    std::string display_name;
    std::string kind;
    std::string status_text;
    std::optional<std::string> reason;
    std::optional<std::string> mount_point;
    bool busy = false;
    bool checking = false;
    bool can_choose_vault = false;
    std::optional<std::string> error;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The compact JSON object the page receives, members in the order above.
[[nodiscard]] std::string to_json(const Snapshot& snapshot);

} // namespace pellary
