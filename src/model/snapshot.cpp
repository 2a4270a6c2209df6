#include "model/snapshot.h"

#include "model/json_text.h"

namespace pellary {
namespace {

void append_member(std::string& out, std::string_view key,
                   const std::optional<std::string>& value) {
    append_json_string(out, key);
    out.push_back(':');
    if (value) {
        append_json_string(out, *value);
    } else {
        out += "null";
    }
}

void append_member(std::string& out, std::string_view key, bool value) {
    append_json_string(out, key);
    out.push_back(':');
    out += value ? "true" : "false";
}

} // namespace

std::string to_json(const Snapshot& s) {
    std::string out = "{";
    append_member(out, "vaultPath", s.vault_path);
    out.push_back(',');
    append_member(out, "displayName", std::optional(s.display_name));
    out.push_back(',');
    append_member(out, "kind", std::optional(s.kind));
    out.push_back(',');
    append_member(out, "statusText", std::optional(s.status_text));
    out.push_back(',');
    append_member(out, "reason", s.reason);
    out.push_back(',');
    append_member(out, "mountPoint", s.mount_point);
    out.push_back(',');
    append_member(out, "busy", s.busy);
    out.push_back(',');
    append_member(out, "checking", s.checking);
    out.push_back(',');
    append_member(out, "canChooseVault", s.can_choose_vault);
    out.push_back(',');
    append_member(out, "error", s.error);
    out.push_back('}');
    return out;
}

} // namespace pellary
