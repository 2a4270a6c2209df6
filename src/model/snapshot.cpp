/*
 * Renders a Snapshot as the compact JSON object the page receives. ObjectWriter grows one string
 * that starts at an opening brace: each member call adds a separator if needed, the quoted key, a
 * colon and the value, and finish closes the brace.
 */
#include "model/snapshot.h"

#include "base/json_text.h"

namespace pellary {
namespace {

// Appends members to a compact JSON object in the order they are given.
class ObjectWriter {
public:
    void member(std::string_view key, const std::optional<std::string>& value) {
        begin(key);
        if (value) {
            append_json_string(out_, *value);
        } else {
            // An empty optional is written as the JSON literal null.
            out_ += "null";
        }
    }
    void member(std::string_view key, const std::string& value) {
        member(key, std::optional(value));
    }
    void member(std::string_view key, bool value) {
        begin(key);
        out_ += value ? "true" : "false";
    }
    // Callable only on an rvalue: the buffer is moved out, so the writer is used up.
    std::string finish() && { return std::move(out_) + "}"; }

private:
    void begin(std::string_view key) {
        // The buffer is just "{" until a member is written, so a size above 1 means a comma is
        // due.
        if (out_.size() > 1) {
            out_.push_back(',');
        }
        append_json_string(out_, key);
        out_.push_back(':');
    }
    std::string out_ = "{";
};

} // namespace

std::string to_json(const Snapshot& s) {
    ObjectWriter object;
    object.member("vaultPath", s.vault_path);
    object.member("displayName", s.display_name);
    object.member("kind", s.kind);
    object.member("statusText", s.status_text);
    object.member("reason", s.reason);
    object.member("mountPoint", s.mount_point);
    object.member("busy", s.busy);
    object.member("checking", s.checking);
    object.member("canChooseVault", s.can_choose_vault);
    object.member("error", s.error);
    return std::move(object).finish();
}

} // namespace pellary
