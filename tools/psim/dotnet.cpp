/*
 * Models the part of .NET the scripts reach. Static members, static methods and casts are
 * dispatched on the type name after it is lowercased and stripped of "system.", and anything left
 * unmatched is Unsupported. Object subclasses override call, text or property and fall back to
 * Object's versions for everything else. Account lookup and the clock keep process-wide state in
 * function-local statics: the known accounts, the process account and a tick offset.
 */
#include "dotnet.h"

#include "interpreter.h"

#include <chrono>
#include <cstring>
#include <random>

namespace pellary::psim {
namespace {

Value object_value(std::shared_ptr<Object> object) {
    return Value(std::move(object));
}

// Makes the member Unsupported unless it receives exactly count arguments; the message gives the
// count it did receive.
void expect_args(std::string_view member, const std::vector<Value>& args, std::size_t count) {
    if (args.size() != count) {
        unsupported(std::string(member) + " with " + std::to_string(args.size()) + " arguments");
    }
}

// Backs [Console]::In. A new reader is made on each access, but every one of them reads through
// interpreter.console(), so they share its queue.
class ConsoleReader final : public Object {
public:
    ConsoleReader() : Object("System.IO.SyncTextReader") {}
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override {
        // ReadLine returns null at the end of input and otherwise the line as UTF-8. Read returns
        // the UTF-16 unit as an Int64, or -1 at the end.
        if (iequals(method, "ReadLine") && args.empty()) {
            const auto line = interpreter.console().read_line();
            return line ? Value(utf8_of(*line)) : Value();
        }
        if (iequals(method, "Read") && args.empty()) {
            return Value(static_cast<std::int64_t>(interpreter.console().read()));
        }
        return Object::call(interpreter, method, args);
    }
};

class ConsoleWriter final : public Object {
public:
    ConsoleWriter() : Object("System.IO.TextWriter+SyncTextWriter") {}
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override {
        if (iequals(method, "WriteLine") && args.size() == 1) {
            interpreter.console().write_line(to_text(args[0]));
            return {};
        }
        return Object::call(interpreter, method, args);
    }
};

// Only the type is checked: set_static_member accepts any of these as a console encoding, whatever
// preamble holds.
class Utf8Encoding final : public Object {
public:
    explicit Utf8Encoding(bool preamble) : Object("System.Text.UTF8Encoding"), preamble(preamble) {}
    bool preamble;
};

class SecurityIdentifier final : public Object {
public:
    explicit SecurityIdentifier(std::string sid)
        : Object("System.Security.Principal.SecurityIdentifier"), sid_(std::move(sid)) {
        add("Value", Value(sid_));
    }
    [[nodiscard]] std::string text() const override { return sid_; }

private:
    std::string sid_;
};

class NtAccount final : public Object {
public:
    explicit NtAccount(std::string name)
        : Object("System.Security.Principal.NTAccount"), name_(std::move(name)) {
        add("Value", Value(name_));
    }
    [[nodiscard]] std::string text() const override { return name_; }
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override {
        if (iequals(method, "Translate") && args.size() == 1) {
            // The type name is normalised first, so SecurityIdentifier is accepted with or without
            // the System. prefix and in any case.
            const auto* type = dynamic_cast<const TypeObject*>(args[0].object());
            if (type == nullptr ||
                normal_type_name(type->name()) != "security.principal.securityidentifier") {
                unsupported("NTAccount.Translate to anything but a SecurityIdentifier");
            }
            // A name without a backslash also matches the part after an account's domain, so
            // "SYSTEM" finds "NT AUTHORITY\SYSTEM".
            const auto account = find_account(name_);
            if (!account) {
                ScriptError error{"Exception calling \"Translate\" with \"1\" argument(s): \"Some "
                                  "or all identity "
                                  "references could not be translated.\"",
                                  -2146233087,
                                  "System.Security.Principal.IdentityNotMappedException"};
                throw error;
            }
            return object_value(std::make_shared<SecurityIdentifier>(account->sid));
        }
        return Object::call(interpreter, method, args);
    }

private:
    std::string name_;
};

class GuidObject final : public Object {
public:
    // Produces 32 random hex digits in the 8-4-4-4-12 layout, with a hyphen inserted before the
    // digits at indexes 8, 12, 16 and 20. Only the low four bits of each random_device draw are
    // used, and the digit at index 16 is limited to 8, 9, a or b.
    GuidObject() : Object("System.Guid") {
        std::random_device random;
        static constexpr char digits[] = "0123456789abcdef";
        for (int i = 0; i < 32; ++i) {
            if (i == 8 || i == 12 || i == 16 || i == 20) {
                text_.push_back('-');
            }
            unsigned digit = random() & 15;
            if (i == 12) {
                digit = 4; // version 4
            } else if (i == 16) {
                digit = 8 | (digit & 3);
            }
            text_.push_back(digits[digit]);
        }
    }
    [[nodiscard]] std::string text() const override { return text_; }
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override {
        if (iequals(method, "ToString") && args.empty()) {
            return Value(text_);
        }
        return Object::call(interpreter, method, args);
    }

private:
    std::string text_;
};

// The well-known accounts every Windows machine has, and the accounts of this one.
std::vector<Account>& accounts() {
    // A function-local static, so add_account extends it for the rest of the process. Both lookups
    // search the process account before this list.
    static std::vector<Account> known = {
        {"NT AUTHORITY\\SYSTEM", "S-1-5-18"}, {"BUILTIN\\Administrators", "S-1-5-32-544"},
        {"BUILTIN\\Users", "S-1-5-32-545"},   {"NT AUTHORITY\\Authenticated Users", "S-1-5-11"},
        {"CREATOR OWNER", "S-1-3-0"},
    };
    return known;
}

Account& process_account_slot() {
    // Replaced by set_process_account; every reader goes through this slot, so a replacement is
    // seen everywhere at once.
    static Account account{"PELLARY\\user", "S-1-5-21-3623811015-3361044348-30300820-1001"};
    return account;
}

// Returns the part after the last backslash: "NT AUTHORITY\SYSTEM" gives "SYSTEM", and a name
// without a backslash is returned whole.
std::string user_part(std::string_view name) {
    const std::size_t slash = name.rfind('\\');
    return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::int64_t& clock_offset() {
    // Added to every clock_ticks reading, so advance_clock moves simulated time without touching
    // the system clock.
    static std::int64_t offset = 0;
    return offset;
}

// Shared by file_attributes, which builds flag text from it, and by static_member, which resolves
// [IO.FileAttributes] names with it.
constexpr std::pair<std::string_view, std::int64_t> attribute_names[] = {
    {"ReadOnly", 1},
    {"Hidden", 2},
    {"System", 4},
    {"Directory", 16},
    {"Archive", 32},
    {"Normal", 128},
    {"NotContentIndexed", 8192}};

} // namespace

// Joins the names of the set bits in table order: 33 (1 + 32) gives "ReadOnly, Archive". Bits
// missing from the table add no name but stay in the number, and 0 gives an empty name string.
Enum file_attributes(std::int64_t number) {
    std::string names;
    for (const auto& [attribute, bit] : attribute_names) {
        if ((number & bit) != 0) {
            names += (names.empty() ? "" : ", ") + std::string(attribute);
        }
    }
    return Enum{"FileAttributes", names, number};
}

ExceptionObject::ExceptionObject(const ScriptError& error)
    : Object(error.exception_type), error_(error) {
    add("Message", Value(error.message));
    add("HResult", Value(error.hresult));
}

ErrorRecordObject::ErrorRecordObject(const ScriptError& error)
    : Object("System.Management.Automation.ErrorRecord"), error_(error) {
    add("Exception", object_value(std::make_shared<ExceptionObject>(error)));
}

Value ErrorRecordObject::call(Interpreter& interpreter, std::string_view method,
                              std::vector<Value>& args) {
    // ToString on an error record gives just the message.
    if (iequals(method, "ToString") && args.empty()) {
        return Value(error_.message);
    }
    return Object::call(interpreter, method, args);
}

SecureStringObject::~SecureStringObject() {
    // The zeros are written through a volatile pointer so the compiler cannot drop the clearing as
    // a dead store before the buffer is freed.
    volatile char16_t* units = units_.data();
    for (std::size_t i = 0; i < units_.size(); ++i) {
        units[i] = 0;
    }
}

std::optional<Value> SecureStringObject::property(std::string_view name) const {
    // Length is the only property; every other name reports none.
    if (iequals(name, "Length")) {
        return Value(static_cast<std::int64_t>(units_.size()));
    }
    return std::nullopt;
}

Value SecureStringObject::call(Interpreter& interpreter, std::string_view method,
                               std::vector<Value>& args) {
    if (iequals(method, "AppendChar") && args.size() == 1) {
        if (read_only_) {
            script_error("Exception calling \"AppendChar\" with \"1\" argument(s): \"Instance is "
                         "read-only.\"",
                         -2146233079);
        }
        // The argument goes through the char cast, so a one-unit string, a Char, or a number from
        // 0 to 0xFFFF is accepted; anything else raises that cast's error.
        units_.push_back(cast_to("char", args[0]).get<Char>()->unit);
        return {};
    }
    if (iequals(method, "MakeReadOnly") && args.empty()) {
        read_only_ = true;
        return {};
    }
    return Object::call(interpreter, method, args);
}

std::string normal_type_name(std::string_view type) {
    // "System.IO.Path" and "io.path" both become "io.path"; every dispatcher below compares
    // against these forms.
    std::string name = lower(type);
    if (name.starts_with("system.")) {
        name = name.substr(7);
    }
    return name;
}

Value type_value(std::string_view type) {
    return object_value(std::make_shared<TypeObject>(std::string(type)));
}

Value static_member(Interpreter& interpreter, std::string_view type, std::string_view name) {
    (void)interpreter;
    const std::string t = normal_type_name(type);
    const std::string n = lower(name);
    if (t == "console" && n == "in") {
        return object_value(std::make_shared<ConsoleReader>());
    }
    if (t == "console" && n == "out") {
        return object_value(std::make_shared<ConsoleWriter>());
    }
    if (t == "io.fileattributes") {
        for (const auto& [attribute, number] : attribute_names) {
            // Names match in any case, but the Enum keeps the spelling from the table.
            if (iequals(attribute, name)) {
                return Value(Enum{"FileAttributes", std::string(attribute), number});
            }
        }
    }
    unsupported("the static member [" + std::string(type) + "]::" + std::string(name));
}

void set_static_member(Interpreter& interpreter, std::string_view type, std::string_view name,
                       const Value& value) {
    const std::string t = normal_type_name(type);
    const std::string n = lower(name);
    // Setting either encoding can only turn UTF-8 on; there is no path that switches it off again.
    const bool utf8 = dynamic_cast<const Utf8Encoding*>(value.object()) != nullptr;
    if (t == "console" && (n == "inputencoding" || n == "outputencoding")) {
        if (!utf8) {
            unsupported("a console encoding other than UTF-8");
        }
        if (n == "inputencoding") {
            interpreter.console().set_input_utf8(true);
        } else {
            interpreter.console().set_output_utf8(true);
        }
        return;
    }
    unsupported("setting [" + std::string(type) + "]::" + std::string(name));
}

Value static_call(Interpreter& interpreter, std::string_view type, std::string_view name,
                  std::vector<Value>& args) {
    const std::string t = normal_type_name(type);
    const std::string n = lower(name);
    // Methods registered on the interpreter are tried first, so they take precedence over a
    // built-in with the same type and name.
    if (const StaticMethod* host = interpreter.find_static(t, n)) {
        return (*host)(interpreter, args);
    }
    if (t == "io.path" && n == "combine") {
        if (args.size() < 2) {
            unsupported("[IO.Path]::Combine with fewer than two parts");
        }
        std::string path;
        for (const Value& part : args) {
            if (part.is_null()) {
                // The message says path1 while nothing has been combined yet and path2 after that.
                script_error("Exception calling \"Combine\" with \"" + std::to_string(args.size()) +
                                 "\" argument(s): \"Value cannot be null.\r\nParameter name: "
                                 "path" +
                                 std::string(path.empty() ? "1" : "2") + "\"",
                             -2147467261);
            }
            const std::string text = to_text(part);
            // A part counts as rooted if it starts with a slash or backslash or has a colon
            // second, and a rooted part discards everything before it. So "C:\a","b" gives
            // "C:\a\b", while "C:\a","b","\c" gives "\c". Empty parts are skipped.
            const bool rooted = (!text.empty() && (text[0] == '\\' || text[0] == '/')) ||
                                (text.size() >= 2 && text[1] == ':');
            if (rooted || path.empty()) {
                path = text;
            } else if (!text.empty()) {
                const char last = path.back();
                path += (last == '\\' || last == '/' || last == ':') ? text : "\\" + text;
            }
        }
        return Value(path);
    }
    if (t == "text.utf8encoding" && n == "new") {
        expect_args("[Text.UTF8Encoding]::new", args, 1);
        return object_value(std::make_shared<Utf8Encoding>(is_true(args[0])));
    }
    if (t == "security.securestring" && n == "new") {
        expect_args("[Security.SecureString]::new", args, 0);
        return object_value(std::make_shared<SecureStringObject>());
    }
    if (t == "guid" && n == "newguid") {
        expect_args("[Guid]::NewGuid", args, 0);
        return object_value(std::make_shared<GuidObject>());
    }
    if (t == "security.principal.windowsidentity" && n == "getcurrent") {
        expect_args("[Security.Principal.WindowsIdentity]::GetCurrent", args, 0);
        // Reads the process account at the moment of the call, exposing its name and its SID as a
        // SecurityIdentifier.
        auto identity = std::make_shared<Object>("System.Security.Principal.WindowsIdentity");
        identity->add("Name", Value(process_account().name));
        identity->add("User",
                      object_value(std::make_shared<SecurityIdentifier>(process_account().sid)));
        return object_value(identity);
    }
    if (t == "security.principal.ntaccount" && n == "new") {
        expect_args("[Security.Principal.NTAccount]::new", args, 1);
        return object_value(std::make_shared<NtAccount>(to_text(args[0])));
    }
    unsupported("the static method [" + std::string(type) + "]::" + std::string(name));
}

Value cast_to(std::string_view type, const Value& value) {
    const std::string t = normal_type_name(type);
    if (t == "string") {
        return Value(to_text(value));
    }
    if (t == "bool" || t == "boolean") {
        return Value(is_true(value));
    }
    if (t == "int" || t == "int32") {
        const std::int64_t number = to_integer(value);
        // Range-checked as Int32 but stored as an Int64, like every other integer.
        if (number < INT32_MIN || number > INT32_MAX) {
            script_error("Cannot convert value \"" + to_text(value) +
                         "\" to type \"System.Int32\". Error: \"Value was either too large or "
                         "too small for an Int32.\"");
        }
        return Value(number);
    }
    if (t == "long" || t == "int64") {
        return Value(to_integer(value));
    }
    if (t == "double") {
        return Value(to_double(value));
    }
    if (t == "char") {
        if (const Char* c = value.get<Char>()) {
            return Value(*c);
        }
        if (const auto* s = value.get<std::string>()) {
            // Counted in UTF-16 units, so a character outside the BMP, which takes two units,
            // fails the length check.
            const std::u16string units = utf16_of(*s);
            if (units.size() == 1) {
                return Value(Char{units[0]});
            }
            script_error("Cannot convert value \"" + *s +
                         "\" to type \"System.Char\". Error: \"String must be exactly one "
                         "character long.\"");
        }
        const std::int64_t number = to_integer(value);
        if (number < 0 || number > 0xFFFF) {
            script_error("Cannot convert value \"" + to_text(value) +
                         "\" to type \"System.Char\". Error: \"Value was either too large or too "
                         "small for a character.\"");
        }
        return Value(Char{static_cast<char16_t>(number)});
    }
    if (t == "pscustomobject") {
        // Only a hashtable becomes a custom object, with properties in its entry order; any other
        // value is returned unchanged.
        const Hashtable* table = value.hashtable();
        if (table == nullptr) {
            return value;
        }
        auto object = std::make_shared<Object>("System.Management.Automation.PSCustomObject");
        object->custom = true;
        for (const auto& [key, item] : table->entries) {
            object->add(key, item);
        }
        return object_value(object);
    }
    unsupported("the cast [" + std::string(type) + "]");
}

Value value_method(const Value& target, std::string_view name, std::vector<Value>& args) {
    // DateTime is excluded from this branch, and no later branch handles ToString, so ToString on
    // a date is Unsupported.
    if (iequals(name, "ToString") && args.empty() && !target.is<DateTime>()) {
        return Value(to_text(target));
    }
    if (const auto* text = target.get<std::string>()) {
        if (iequals(name, "Trim") && args.empty()) {
            // Trims only space, tab, CR and LF from both ends; a string made only of those gives
            // "".
            const std::size_t first = text->find_first_not_of(" \t\r\n");
            const std::size_t last = text->find_last_not_of(" \t\r\n");
            return Value(first == std::string::npos ? std::string()
                                                    : text->substr(first, last - first + 1));
        }
        if (iequals(name, "StartsWith") && args.size() == 1) {
            return Value(text->starts_with(to_text(args[0])));
        }
        if (iequals(name, "EndsWith") && args.size() == 1) {
            return Value(text->ends_with(to_text(args[0])));
        }
        if (iequals(name, "Contains") && args.size() == 1) {
            return Value(text->find(to_text(args[0])) != std::string::npos);
        }
    }
    if (const DateTime* date = target.get<DateTime>()) {
        static constexpr std::pair<std::string_view, std::int64_t> units[] = {
            {"AddMilliseconds", 10'000}, {"AddSeconds", 10'000'000}, {"AddMinutes", 600'000'000}};
        for (const auto& [method, ticks] : units) {
            if (iequals(name, method) && args.size() == 1) {
                // The product is truncated toward zero to whole ticks: AddSeconds(1.5) adds
                // 15,000,000 ticks.
                return Value(
                    DateTime{date->ticks + static_cast<std::int64_t>(to_double(args[0]) * ticks)});
            }
        }
    }
    if (Hashtable* table = target.hashtable()) {
        if (iequals(name, "ContainsKey") && args.size() == 1) {
            return Value(table->find(to_text(args[0])) != nullptr);
        }
    }
    unsupported("the method " + std::string(name) + " of this value");
}

std::int64_t clock_ticks() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Gives 100-nanosecond ticks since the system clock's epoch, built from microseconds times 10,
    // so the real part always ends in 0 before the offset is added.
    return std::chrono::duration_cast<std::chrono::microseconds>(now).count() * 10 + clock_offset();
}

void advance_clock(std::int64_t ticks) {
    clock_offset() += ticks;
}

void set_process_account(Account account) {
    process_account_slot() = std::move(account);
}

void add_account(Account account) {
    accounts().push_back(std::move(account));
}

const Account& process_account() {
    return process_account_slot();
}

std::optional<Account> find_account(std::string_view name) {
    // Names compare in any case, and the process account is checked first, so it wins over a
    // listed account with the same name.
    const auto matches = [name](const Account& account) {
        return iequals(account.name, name) || (name.find('\\') == std::string_view::npos &&
                                               iequals(user_part(account.name), name));
    };
    if (matches(process_account())) {
        return process_account();
    }
    for (const Account& account : accounts()) {
        if (matches(account)) {
            return account;
        }
    }
    return std::nullopt;
}

std::optional<Account> account_of_sid(std::string_view sid) {
    // SIDs must match exactly, including case, unlike account names.
    if (process_account().sid == sid) {
        return process_account();
    }
    for (const Account& account : accounts()) {
        if (account.sid == sid) {
            return account;
        }
    }
    return std::nullopt;
}

} // namespace pellary::psim
