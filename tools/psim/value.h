// The values a simulated PowerShell script handles, and PowerShell's rules for converting and
// comparing them.
//
// A value is $null, a boolean, a 64-bit integer, a double, a string (UTF-8), a char (one UTF-16
// unit), an enum value (its type, name and number), a date (ticks), an array, a hashtable, an
// object (a custom object, a CIM instance or a .NET object of the simulator) or a script block.
// Arrays, hashtables and objects are references, as in .NET. Whatever the rules below do not
// cover is a ScriptError or an Unsupported, never a guess.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pellary::psim {

struct Value;
struct Node;
class Interpreter;
class Object;

using Array = std::vector<Value>;

struct Char {
    char16_t unit = 0;
};
struct Enum {
    std::string type; // e.g. "LockStatus"
    std::string name;
    std::int64_t number = 0;
};
struct DateTime {
    std::int64_t ticks = 0; // 100-ns steps, the simulator's own clock
};
struct ScriptBlock {
    const Node* body = nullptr; // owned by the parsed script, which outlives every run
};

// A hashtable: keys compare without regard to case; enumeration keeps the order of insertion.
struct Hashtable {
    std::vector<std::pair<std::string, Value>> entries;
    [[nodiscard]] Value* find(std::string_view key);
    void set(const std::string& key, Value value);
};

struct Value {
    std::variant<std::monostate, bool, std::int64_t, double, std::string, Char, Enum, DateTime,
                 std::shared_ptr<Array>, std::shared_ptr<Hashtable>, std::shared_ptr<Object>,
                 ScriptBlock>
        data;

    Value() = default;
    Value(bool b) : data(b) {}
    Value(int i) : data(static_cast<std::int64_t>(i)) {}
    Value(std::int64_t i) : data(i) {}
    Value(double d) : data(d) {}
    Value(std::string s) : data(std::move(s)) {}
    Value(const char* s) : data(std::string(s)) {}
    Value(Char c) : data(c) {}
    Value(Enum e) : data(std::move(e)) {}
    Value(DateTime d) : data(d) {}
    Value(std::shared_ptr<Array> a) : data(std::move(a)) {}
    Value(std::shared_ptr<Hashtable> h) : data(std::move(h)) {}
    Value(std::shared_ptr<Object> o) : data(std::move(o)) {}
    Value(ScriptBlock b) : data(b) {}

    [[nodiscard]] bool is_null() const { return std::holds_alternative<std::monostate>(data); }
    template <typename T>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<T>(data);
    }
    template <typename T>
    [[nodiscard]] const T* get() const {
        return std::get_if<T>(&data);
    }
    [[nodiscard]] Array* array() const;
    [[nodiscard]] Hashtable* hashtable() const;
    [[nodiscard]] Object* object() const;
};

[[nodiscard]] Value make_array(Array items = {});

// An error PowerShell raises: the exception's message and HResult, and the type it names. It
// travels as a C++ exception until a try statement or the run's end catches it.
struct ScriptError {
    std::string message;
    std::int64_t hresult = -2146233087; // COR_E_EXCEPTION, as a RuntimeException reports
    std::string exception_type = "System.Management.Automation.RuntimeException";
    bool from_cmdlet = false; // a cmdlet's error, subject to -ErrorAction
};

// Something the simulator does not know: a construct, a command, a parameter, a member. The
// run ends with it at once, whatever the script would have caught.
struct Unsupported {
    std::string what;
};

[[noreturn]] void unsupported(std::string what);
[[noreturn]] void script_error(std::string message, std::int64_t hresult = -2146233087);

// Objects: custom objects, CIM instances and .NET objects. Properties are kept in order and
// found without regard to case. A method or a property the object does not have is Unsupported,
// except on objects made from data (ConvertFrom-Json), where PowerShell answers $null.
class Object {
public:
    explicit Object(std::string type_name) : type_name_(std::move(type_name)) {}
    virtual ~Object() = default;

    [[nodiscard]] const std::string& type_name() const { return type_name_; }
    [[nodiscard]] virtual std::optional<Value> property(std::string_view name) const;
    virtual void set_property(std::string_view name, Value value);
    virtual Value call(Interpreter& interpreter, std::string_view method, std::vector<Value>& args);
    // The text of [string] and of expandable strings.
    [[nodiscard]] virtual std::string text() const { return type_name_; }

    void add(std::string name, Value value) { properties_.emplace_back(std::move(name), value); }
    [[nodiscard]] const std::vector<std::pair<std::string, Value>>& properties() const {
        return properties_;
    }
    bool lenient = false; // a missing property reads as $null (objects made from JSON)
    bool custom = false;  // a PSCustomObject: ConvertTo-Json writes its properties

protected:
    std::string type_name_;
    std::vector<std::pair<std::string, Value>> properties_;
};

[[nodiscard]] bool iequals(std::string_view a, std::string_view b);
[[nodiscard]] std::string lower(std::string_view text);

// LanguagePrimitives.IsTrue.
[[nodiscard]] bool is_true(const Value& value);
// [string] and the text of a value in an expandable string; arrays join with blanks.
[[nodiscard]] std::string to_text(const Value& value);
// [int], [long] and the numbers of arithmetic; a text that is no number is a ScriptError.
[[nodiscard]] std::int64_t to_integer(const Value& value);
[[nodiscard]] double to_double(const Value& value);
[[nodiscard]] bool is_number(const Value& value);
// The items a pipeline takes from a value: an array's items, $null as none, else the value.
[[nodiscard]] Array enumerate(const Value& value);
// Collected pipeline output as PowerShell assigns it: nothing is $null, one item is that item,
// more are an array.
[[nodiscard]] Value unwrap(Array items);

// The comparison operators, with PowerShell's conversion of the right side to the left side's
// type; `ignore_case` is false for the c-prefixed forms.
[[nodiscard]] bool equals(const Value& left, const Value& right, bool ignore_case);
// Negative, zero or positive; Unsupported when the two cannot be ordered.
[[nodiscard]] int compare(const Value& left, const Value& right, bool ignore_case);
// -like: * any run, ? any one character, [abc] a set; ` escapes.
[[nodiscard]] bool wildcard_match(std::string_view pattern, std::string_view text,
                                  bool ignore_case);

// A double as .NET writes it for round trips: the shortest text that reads back the same.
[[nodiscard]] std::string shortest_text(double value);

// UTF-16 units of a UTF-8 text and back, as .NET strings hold them.
[[nodiscard]] std::u16string utf16_of(std::string_view text);
[[nodiscard]] std::string utf8_of(std::u16string_view units);

} // namespace pellary::psim
