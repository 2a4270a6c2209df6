// Files and their access lists: Get-Item and Remove-Item (Microsoft.PowerShell.Management),
// Get-Acl (Microsoft.PowerShell.Security), [IO.File]'s text calls, and icacls.exe. A volume's
// root is the simulated one (storage.h); other files are the machine's, through their Windows
// paths.
#include "dotnet.h"
#include "machine.h"
#include "platform/files.h"
#include "platform/win_constants.h"
#include "simulated.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace pellary::psim {
namespace {

// Error codes carried by the [IO.File] ScriptErrors: the first when a path has no host location or
// a write fails, the second when ReadAllText cannot open its file.
constexpr std::int64_t path_not_found = -2147024893;
constexpr std::int64_t file_not_found = -2147024894;

// "E:\" names the root of the volume lettered E.
bool is_drive_root(std::string_view path) {
    // Exactly three characters with ':' and '\' in places 1 and 2, so "E:\" matches while "E:" and
    // "E:\x" do not; the letter itself is not checked.
    return path.size() == 3 && path[1] == ':' && path[2] == '\\';
}

// The folder list a file at `path` inherits from: the root's when the file lies on an unlocked
// simulated volume (only the root's list is kept: folders on the volume pass it on unchanged),
// else a user's folder's.
std::vector<Ace> folder_acl(Storage& storage, std::string_view path) {
    // Only paths longer than a bare root reach the lookup, e.g. "E:\dir\f.txt" gives the mount
    // point "E:"; a bare root or any other shape falls through to the user folder list.
    if (path.size() > 3 && path[1] == ':' && path[2] == '\\') {
        const auto identity = storage.identity_of_mount_point(path.substr(0, 2));
        // A non-null volume record means the image mounted at that letter holds a volume; an image
        // without one falls through as well.
        if (identity && storage.volume(*identity) != nullptr) {
            return storage.volume(*identity)->root_acl;
        }
    }
    // Paths off the simulated volumes, such as a user's own files, inherit from user_folder().
    return user_folder();
}

// The volume whose root `path` is, when it is unlocked and reachable.
std::optional<std::string> root_volume(Storage& storage, std::string_view path) {
    // Only a bare root qualifies: "E:\dir" gives nullopt even when E is mounted and unlocked.
    if (!is_drive_root(path)) {
        return std::nullopt;
    }
    const auto identity = storage.identity_of_mount_point(path.substr(0, 2));
    // Refused in three cases: no image mounted at the letter, an image with no volume record, or
    // an attachment whose lock_status is anything but the exact string "Unlocked".
    if (!identity || storage.volume(*identity) == nullptr ||
        storage.attachment(*identity)->lock_status != "Unlocked") {
        return std::nullopt;
    }
    // The identity returned here is the key callers use for storage.volume, attachment and
    // set_volume.
    return identity;
}

// Maps an icacls right code to the text scripts see in FileSystemRights. parse_grant accepts only
// these five codes, so every ACE made through icacls maps; any other code stops with unsupported.
std::string rights_name(std::string_view rights) {
    if (rights == "F") {
        return "FullControl";
    }
    if (rights == "M") {
        return "Modify, Synchronize";
    }
    if (rights == "RX") {
        return "ReadAndExecute, Synchronize";
    }
    if (rights == "R") {
        return "Read, Synchronize";
    }
    if (rights == "W") {
        return "Write, Synchronize";
    }
    unsupported("the rights " + std::string(rights));
}

// Get-Item's result for a volume root: a DirectoryInfo whose FullName and Name are both the path,
// such as "E:\". Attributes is not kept on the object but read from and written to the volume
// record on each access, so a later Format-Volume or another RootFolder for the same identity is
// seen.
class RootFolder final : public Object {
public:
    RootFolder(std::string path, std::string identity)
        : Object("System.IO.DirectoryInfo"), path_(std::move(path)),
          identity_(std::move(identity)) {
        add("FullName", Value(path_));
        add("Name", Value(path_));
    }
    [[nodiscard]] std::string text() const override { return path_; }
    [[nodiscard]] std::optional<Value> property(std::string_view name) const override {
        // Property names match case-insensitively, so "attributes" also reaches the volume record.
        if (iequals(name, "Attributes")) {
            return with_storage([&](Storage& storage) {
                return Value(file_attributes(storage.volume(identity_)->root_attributes));
            });
        }
        return Object::property(name);
    }
    void set_property(std::string_view name, Value value) override {
        // Every other property lives in the base object's own table.
        if (!iequals(name, "Attributes")) {
            Object::set_property(name, std::move(value));
            return;
        }
        with_storage([&](Storage& storage) {
            // The volume is copied, changed and written back with set_volume rather than edited in
            // place.
            Volume volume = *storage.volume(identity_);
            // Bit 16 is forced on whatever the script assigns: 0 stores 16 and 1 stores 17.
            volume.root_attributes = to_integer(value) | 16;
            storage.set_volume(identity_, std::move(volume));
        });
    }

private:
    std::string path_;
    std::string identity_;
};

// One FileSystemAccessRule built from an Ace; as_sid picks whether IdentityReference is a
// SecurityIdentifier holding the SID or an NTAccount holding the account name.
class Rule final : public Object {
public:
    Rule(const Ace& ace, bool as_sid)
        : Object("System.Security.AccessControl.FileSystemAccessRule") {
        auto identity =
            std::make_shared<Object>(as_sid ? "System.Security.Principal.SecurityIdentifier"
                                            : "System.Security.Principal.NTAccount");
        const auto account = account_of_sid(ace.sid);
        // An NTAccount falls back to the raw SID text when account_of_sid finds no account, so an
        // unknown SID shows as itself even when names were asked for.
        identity->add("Value", Value(as_sid || !account ? ace.sid : account->name));
        // The numeric parts of FileSystemRights, InheritanceFlags and PropagationFlags are all 0;
        // only their names carry meaning, and AccessControlType alone uses 1, for Deny.
        add("FileSystemRights", Value(Enum{"FileSystemRights", rights_name(ace.rights), 0}));
        add("AccessControlType",
            Value(Enum{"AccessControlType", ace.deny ? "Deny" : "Allow", ace.deny ? 1 : 0}));
        add("IdentityReference", object_value(identity));
        add("IsInherited", Value(ace.inherited));
        // An ACE made from "(OI)(CI)F" has both flags and shows "ContainerInherit, ObjectInherit";
        // one with neither shows "None".
        const std::string inheritance = ace.object_inherit && ace.container_inherit
                                            ? "ContainerInherit, ObjectInherit"
                                        : ace.container_inherit ? "ContainerInherit"
                                        : ace.object_inherit    ? "ObjectInherit"
                                                                : "None";
        add("InheritanceFlags", Value(Enum{"InheritanceFlags", inheritance, 0}));
        add("PropagationFlags",
            Value(Enum{"PropagationFlags", ace.inherit_only ? "InheritOnly" : "None", 0}));
    }
};

// Get-Acl's result. Access lists every ACE, explicit and inherited, with account names;
// GetAccessRules(explicit, inherited, type) lets a script filter them and choose SIDs or names.
class Acl final : public Object {
public:
    // The object owns its vector of ACEs, so a later icacls run does not change an Acl already
    // returned.
    explicit Acl(std::vector<Ace> aces)
        : Object("System.Security.AccessControl.DirectorySecurity"), aces_(std::move(aces)) {
        add("Access", rules(true, true, false));
    }
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override {
        // Only the three-argument form is handled here; any other method, or GetAccessRules with
        // another count, goes to the base Object.
        if (iequals(method, "GetAccessRules") && args.size() == 3) {
            // args[2] must be a type object such as [System.Security.Principal.NTAccount];
            // anything else leaves the name empty and ends in unsupported.
            const auto* type = dynamic_cast<const TypeObject*>(args[2].object());
            const std::string name = type ? normal_type_name(type->name()) : std::string();
            if (name != "security.principal.securityidentifier" &&
                name != "security.principal.ntaccount") {
                unsupported("GetAccessRules with this identity type");
            }
            // is_true converts the script's flags; GetAccessRules($true, $false,
            // [System.Security.Principal.NTAccount]) returns only the explicit rules, by name.
            return rules(is_true(args[0]), is_true(args[1]),
                         name == "security.principal.securityidentifier");
        }
        return Object::call(interpreter, method, args);
    }

private:
    [[nodiscard]] Value rules(bool explicit_ones, bool inherited_ones, bool as_sid) const {
        Array list;
        for (const Ace& ace : aces_) {
            // Each ACE is kept according to its own kind: inherited ones when inherited_ones is
            // set, the others when explicit_ones is; with both false the array is empty.
            if (ace.inherited ? inherited_ones : explicit_ones) {
                list.push_back(object_value(std::make_shared<Rule>(ace, as_sid)));
            }
        }
        return make_array(std::move(list));
    }

    std::vector<Ace> aces_;
};

// Maps a script's Windows path to a host file; method and arguments only shape the message, e.g.
// 'Exception calling "ReadAllText" with "1" argument(s)'.
std::filesystem::path host_file(const std::string& path, std::string_view method,
                                std::size_t arguments) {
    auto host = host_path(WinPath::from_utf8(path));
    if (!host) {
        ScriptError error{"Exception calling \"" + std::string(method) + "\" with \"" +
                              std::to_string(arguments) +
                              "\" argument(s): \"Could not find a part of the path '" + path +
                              "'.\"",
                          path_not_found, "System.Management.Automation.MethodInvocationException"};
        throw error;
    }
    return *host;
}

// Shared by Get-Item, Remove-Item and Get-Acl, so all three report a missing path with the same
// text and code.
[[noreturn]] void item_not_found(const std::string& path) {
    cmdlet_error("Cannot find path '" + path + "' because it does not exist.", -2146233087,
                 "System.Management.Automation.ItemNotFoundException");
}

// icacls.exe: an account as "*S-1-..." or a name; a grant as account, ':' and the inheritance
// flags and rights, "(OI)(CI)F" or "F".
struct IcaclsFailure {
    // Becomes icacls's exit code; message becomes the first output line, followed by the
    // zero-success summary.
    int code;
    std::string message;
};

// A leading '*' marks a raw SID, passed on without the star once it starts "*S-1-", with the rest
// of it unchecked; a name goes through find_account, and an unknown one fails with 1332.
std::string account_sid(const std::string& account) {
    if (account.starts_with("*")) {
        if (!account.starts_with("*S-1-")) {
            throw IcaclsFailure{1337, "The security ID structure is invalid."};
        }
        return account.substr(1);
    }
    const auto found = find_account(account);
    if (!found) {
        throw IcaclsFailure{1332, account + ": No mapping between account names and security IDs "
                                            "was done."};
    }
    return found->sid;
}

// The last colon splits account from spec, so earlier colons stay in the account text; no colon,
// or one in first place (an empty account), fails with 87.
Ace parse_grant(const std::string& grant) {
    const std::size_t colon = grant.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw IcaclsFailure{87, "Invalid parameter \"" + grant + "\""};
    }
    Ace ace;
    // The account is resolved before the flags are read, so a bad account fails with its own code
    // even when the spec is bad too.
    ace.sid = account_sid(grant.substr(0, colon));
    std::string rest = grant.substr(colon + 1);
    // Parenthesised tokens are taken one at a time: "Users:(OI)(CI)M" sets object_inherit and
    // container_inherit, then leaves "M" as the rights.
    while (rest.starts_with("(")) {
        const std::size_t close = rest.find(')');
        if (close == std::string::npos) {
            throw IcaclsFailure{87, "Invalid parameter \"" + grant + "\""};
        }
        const std::string flag = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (flag == "OI") {
            ace.object_inherit = true;
        } else if (flag == "CI") {
            ace.container_inherit = true;
        } else if (flag == "IO") {
            ace.inherit_only = true;
        } else if (flag == "F" || flag == "M" || flag == "RX" || flag == "R" || flag == "W") {
            ace.rights = flag;
        } else {
            throw IcaclsFailure{87, "Invalid parameter \"" + grant + "\""};
        }
    }
    // Text left after the flags is the right; with none, rights keeps whatever a parenthesised
    // right set, or the Ace's default.
    if (!rest.empty()) {
        ace.rights = rest;
    }
    // The final check covers both routes, so "Users:Q" and "Users:(Q)" both fail with 87.
    if (ace.rights != "F" && ace.rights != "M" && ace.rights != "RX" && ace.rights != "R" &&
        ace.rights != "W") {
        throw IcaclsFailure{87, "Invalid parameter \"" + grant + "\""};
    }
    return ace;
}

// Applies icacls options in order to acl, starting after the target in args[0]; each option sees
// the effect of the ones before it, so "/inheritance:r /grant ..." drops inherited entries first.
// Options match case-insensitively.
void apply_icacls(std::vector<Ace>& acl, const std::vector<std::string>& args, bool& quiet) {
    std::size_t i = 1;
    while (i < args.size()) {
        const std::string option = lower(args[i++]);
        // Takes every following argument up to the next one starting with '/'. Only operand-taking
        // options call it, so a stray word after /q is read as the next option and fails.
        const auto operands = [&] {
            std::vector<std::string> list;
            while (i < args.size() && !args[i].starts_with("/")) {
                list.push_back(args[i++]);
            }
            // An operand-taking option with nothing after it, such as a final "/grant", fails with
            // 87 naming the lower-cased option.
            if (list.empty()) {
                throw IcaclsFailure{87, "Invalid parameter \"" + option + "\""};
            }
            return list;
        };
        if (option == "/q") {
            quiet = true;
        } else if (option == "/inheritance:r") {
            // Inherited ACEs are dropped; explicit ones stay.
            std::erase_if(acl, [](const Ace& ace) { return ace.inherited; });
        } else if (option == "/inheritance:d") {
            // Every ACE is kept but marked explicit, so a later /inheritance:r, /grant:r or
            // /remove in the same run treats former inherited entries as explicit.
            for (Ace& ace : acl) {
                ace.inherited = false;
            }
        } else if (option == "/inheritance:e") {
        } else if (option == "/grant" || option == "/grant:r") {
            for (const std::string& grant : operands()) {
                const Ace ace = parse_grant(grant);
                // /grant:r first drops the account's explicit allow entries, so granting "Users:R"
                // over "Users:F" leaves one entry; explicit denies and inherited entries stay.
                // Plain /grant adds beside existing entries, duplicates included.
                if (option == "/grant:r") {
                    std::erase_if(acl, [&](const Ace& other) {
                        return other.sid == ace.sid && !other.inherited && !other.deny;
                    });
                }
                // New entries go before the first inherited one, after all explicit ones, keeping
                // explicit entries ahead of inherited; with no inherited entry find_if gives end()
                // and the entry is appended.
                const auto first_inherited =
                    std::ranges::find_if(acl, [](const Ace& other) { return other.inherited; });
                acl.insert(first_inherited, ace);
            }
        } else if (option == "/remove" || option == "/remove:g" || option == "/remove:d") {
            for (const std::string& account : operands()) {
                const std::string sid = account_sid(account);
                std::erase_if(acl, [&](const Ace& ace) {
                    // /remove drops every explicit entry for the SID; /remove:g drops allows only,
                    // since true != deny holds when deny is false, and /remove:d drops denies
                    // only. Inherited entries always stay.
                    return ace.sid == sid && !ace.inherited &&
                           (option == "/remove" || (option == "/remove:g") != ace.deny);
                });
            }
        } else {
            // args[i - 1] is the option as typed, before lower-casing.
            throw IcaclsFailure{87, "Invalid parameter \"" + args[i - 1] + "\""};
        }
    }
}

// icacls.exe on one target: an unlocked volume root edits that volume's root_acl, any other file
// with an identity edits its own stored list, taken from storage.file_acl with its folder's list.
// Results come back as exit code and output lines, never as script errors.
NativeResult icacls(Interpreter&, const std::vector<std::string>& args) {
    NativeResult result;
    // No arguments at all: exit code 87 and no output.
    if (args.empty()) {
        result.exit_code = 87;
        return result;
    }
    const std::string& target = args[0];
    return with_storage([&](Storage& storage) {
        try {
            // An unlocked root goes to the volume; any other drive root, such as a locked or
            // unmounted one, is denied with 5, and other paths must resolve to a file identity or
            // fail with 2.
            const auto volume = root_volume(storage, target);
            std::optional<std::string> file;
            if (!volume) {
                if (is_drive_root(target)) {
                    throw IcaclsFailure{5, target + ": Access is denied."};
                }
                auto identity = Storage::identity_of(WinPath::from_utf8(target));
                if (!identity) {
                    throw IcaclsFailure{2, target + ": The system cannot find the file "
                                                    "specified."};
                }
                file = *identity;
            }
            // With fault text "1 root" only volume roots fail, with "1 file" (any word but "root")
            // only other files, and with a bare code both. The failure comes after the target
            // checks and before any change, so the stored list stays as it was.
            if (const auto failing = fault(Fault::IcaclsFails)) {
                std::istringstream content(*failing);
                int code = 0;
                std::string which;
                content >> code >> which;
                if (which.empty() || (which == "root") == volume.has_value()) {
                    throw IcaclsFailure{code, target + ": The operation failed."};
                }
            }
            // Works on a copy; an IcaclsFailure from apply_icacls skips the writes below, so a run
            // with a bad later option stores none of its earlier options either.
            std::vector<Ace> acl = volume ? storage.volume(*volume)->root_acl
                                          : storage.file_acl(*file, folder_acl(storage, target));
            bool quiet = false;
            apply_icacls(acl, args, quiet);
            if (volume) {
                Volume changed = *storage.volume(*volume);
                changed.root_acl = std::move(acl);
                storage.set_volume(*volume, std::move(changed));
            } else {
                storage.set_file_acl(*file, std::move(acl));
            }
            // /q only drops the per-file line; the summary is printed on every success.
            if (!quiet) {
                result.output.push_back("processed file: " + target);
            }
            result.output.emplace_back("Successfully processed 1 files; Failed processing 0 files");
        } catch (const IcaclsFailure& failure) {
            result.exit_code = failure.code;
            // Replaces any output gathered so far with the message and the failure summary.
            result.output = {failure.message,
                             "Successfully processed 0 files; Failed processing 1 files"};
        }
        return result;
    });
}

} // namespace

void add_file_commands(Interpreter& interpreter) {
    interpreter.add_module("Microsoft.PowerShell.Management");
    interpreter.add_module("Microsoft.PowerShell.Security");
    // CimCmdlets defines its aliases with Set-Alias while it loads.
    interpreter.add_module("CimCmdlets", {"Microsoft.PowerShell.Utility"});

    // Only roots that root_volume accepts produce an item; a locked or unmounted root reports
    // not-found, and any other path is unsupported.
    interpreter.add_command(
        "Get-Item",
        {"Microsoft.PowerShell.Management",
         {{"LiteralPath", false}, {"Force", true}},
         false,
         [](CommandCall& call) {
             const std::string path = call.required_text("LiteralPath");
             const auto identity =
                 with_storage([&](Storage& storage) { return root_volume(storage, path); });
             if (!identity) {
                 if (is_drive_root(path)) {
                     item_not_found(path);
                 }
                 unsupported("Get-Item of anything but a volume's root");
             }
             // The RootFolder keeps the identity, so its Attributes follow that volume record.
             call.output.push_back(object_value(std::make_shared<RootFolder>(path, *identity)));
         }});

    interpreter.add_command("Remove-Item", {"Microsoft.PowerShell.Management",
                                            {{"LiteralPath", false}, {"Force", true}},
                                            false,
                                            [](CommandCall& call) {
                                                const std::string path =
                                                    call.required_text("LiteralPath");
                                                // Deletes on the machine through delete_file, with
                                                // no simulated-volume branch; any false return is
                                                // reported as item-not-found.
                                                if (!delete_file(WinPath::from_utf8(path))) {
                                                    item_not_found(path);
                                                }
                                            }});

    interpreter.add_command(
        "Get-Acl",
        {"Microsoft.PowerShell.Security", {{"LiteralPath", false}}, false, [](CommandCall& call) {
             const std::string path = call.required_text("LiteralPath");
             // nullopt for a drive root that root_volume rejects and for a path with no file
             // identity; both become item-not-found once the storage call is done.
             auto aces = with_storage([&](Storage& storage) -> std::optional<std::vector<Ace>> {
                 if (const auto volume = root_volume(storage, path)) {
                     return storage.volume(*volume)->root_acl;
                 }
                 if (is_drive_root(path)) {
                     return std::nullopt;
                 }
                 auto identity = Storage::identity_of(WinPath::from_utf8(path));
                 if (!identity) {
                     return std::nullopt;
                 }
                 // A file's list comes from storage.file_acl, given its folder's list from
                 // folder_acl.
                 return storage.file_acl(*identity, folder_acl(storage, path));
             });
             if (!aces) {
                 item_not_found(path);
             }
             call.output.push_back(object_value(std::make_shared<Acl>(std::move(*aces))));
         }});

    interpreter.add_static(
        "io.file", "writealltext", [](Interpreter&, std::vector<Value>& args) -> Value {
            // Only the (path, text) form; an encoding argument, or any other count, is
            // unsupported.
            if (args.size() != 2) {
                unsupported("[IO.File]::WriteAllText with an encoding");
            }
            const std::string path = to_text(args[0]);
            // Binary mode writes the text byte for byte, with no newline conversion, and trunc
            // replaces any existing content. host_file throws first when the path has no host
            // location; a stream that fails to open is caught by the flush check, which reports
            // the same path-not-found message.
            std::ofstream out(host_file(path, "WriteAllText", 2),
                              std::ios::binary | std::ios::trunc);
            out << to_text(args[1]);
            if (!out.flush()) {
                ScriptError error{"Exception calling \"WriteAllText\" with \"2\" "
                                  "argument(s): \"Could not find a part of the path '" +
                                      path + "'.\"",
                                  path_not_found,
                                  "System.Management.Automation.MethodInvocationException"};
                throw error;
            }
            return {};
        });
    interpreter.add_static(
        "io.file", "readalltext", [](Interpreter&, std::vector<Value>& args) -> Value {
            if (args.size() != 1) {
                unsupported("[IO.File]::ReadAllText with an encoding");
            }
            const std::string path = to_text(args[0]);
            // A path with no host location fails through host_file as path-not-found; one that
            // cannot be opened fails here as file-not-found.
            std::ifstream in(host_file(path, "ReadAllText", 1), std::ios::binary);
            if (!in) {
                ScriptError error{"Exception calling \"ReadAllText\" with \"1\" "
                                  "argument(s): \"Could not find file '" +
                                      path + "'.\"",
                                  file_not_found,
                                  "System.Management.Automation.MethodInvocationException"};
                throw error;
            }
            std::ostringstream text;
            // The whole file is copied through rdbuf in one step, and binary mode keeps CR LF
            // pairs as they are.
            text << in.rdbuf();
            return Value(text.str());
        });

    // icacls is registered under SystemRoot's System32; with SystemRoot unset the key starts at
    // "\System32".
    interpreter.add_native(
        interpreter.environment("SystemRoot").value_or("") + "\\System32\\icacls.exe", icacls);
}

} // namespace pellary::psim
