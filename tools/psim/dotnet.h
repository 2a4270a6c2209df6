// The .NET types, members and casts the scripts use: [Console], [IO.Path], [IO.File],
// [Text.UTF8Encoding], [Security.SecureString], [Guid], the security principal types, the
// members of strings and dates, and the casts [int], [string], [bool], [char] and
// [pscustomobject]. Type names are found without regard to case, with or without "System.".
#pragma once

#include "value.h"

#include <string>
#include <string_view>
#include <vector>

namespace pellary::psim {

class Interpreter;

// The value of a type literal such as [Security.Principal.SecurityIdentifier].
class TypeObject final : public Object {
public:
    explicit TypeObject(std::string name) : Object("System.RuntimeType"), name_(std::move(name)) {}
    [[nodiscard]] const std::string& name() const { return name_; }
    [[nodiscard]] std::string text() const override { return name_; }

private:
    std::string name_;
};

// The exception of an error, as $_.Exception shows it.
class ExceptionObject final : public Object {
public:
    explicit ExceptionObject(const ScriptError& error);
    [[nodiscard]] std::string text() const override { return error_.message; }
    [[nodiscard]] const ScriptError& error() const { return error_; }

private:
    ScriptError error_;
};

// $_ in a catch block.
class ErrorRecordObject final : public Object {
public:
    explicit ErrorRecordObject(const ScriptError& error);
    [[nodiscard]] std::string text() const override { return error_.message; }
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override;
    [[nodiscard]] const ScriptError& error() const { return error_; }

private:
    ScriptError error_;
};

// A SecureString: UTF-16 units, wiped when the object goes.
class SecureStringObject final : public Object {
public:
    SecureStringObject() : Object("System.Security.SecureString") {}
    ~SecureStringObject() override;
    [[nodiscard]] std::optional<Value> property(std::string_view name) const override;
    Value call(Interpreter& interpreter, std::string_view method,
               std::vector<Value>& args) override;
    [[nodiscard]] const std::u16string& units() const { return units_; }

private:
    std::u16string units_;
    bool read_only_ = false;
};

[[nodiscard]] std::string normal_type_name(std::string_view type);
[[nodiscard]] Value type_value(std::string_view type);
[[nodiscard]] Value static_member(Interpreter& interpreter, std::string_view type,
                                  std::string_view name);
[[nodiscard]] Value static_call(Interpreter& interpreter, std::string_view type,
                                std::string_view name, std::vector<Value>& args);
void set_static_member(Interpreter& interpreter, std::string_view type, std::string_view name,
                       const Value& value);
[[nodiscard]] Value cast_to(std::string_view type, const Value& value);
// Methods of values that are not objects: strings, dates, hashtables.
[[nodiscard]] Value value_method(const Value& target, std::string_view name,
                                 std::vector<Value>& args);

// A FileAttributes value: its number and its flags' names as .NET writes them.
[[nodiscard]] Enum file_attributes(std::int64_t number);

// The simulated clock of Get-Date, in ticks; Start-Sleep may advance it without sleeping.
[[nodiscard]] std::int64_t clock_ticks();
void advance_clock(std::int64_t ticks);

// The accounts of the simulated machine: their names and security identifiers.
struct Account {
    std::string name; // DOMAIN\user or a well-known name
    std::string sid;
};
[[nodiscard]] const Account& process_account();
void set_process_account(Account account);
void add_account(Account account);
[[nodiscard]] std::optional<Account> find_account(std::string_view name);
[[nodiscard]] std::optional<Account> account_of_sid(std::string_view sid);

} // namespace pellary::psim
