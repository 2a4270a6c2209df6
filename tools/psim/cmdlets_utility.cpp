// The core commands (Import-Module, Where-Object, ForEach-Object, Out-Null) and those of
// Microsoft.PowerShell.Utility that the scripts use.
#include "cmdlets.h"
#include "dotnet.h"
#include "interpreter.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace pellary::psim {
namespace {

std::string unicode_escape(char c) {
    static constexpr char digits[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    return std::string("\\u00") + digits[byte >> 4] + digits[byte & 15];
}

// JavaScriptSerializer's escaping, which ConvertTo-Json uses in Windows PowerShell: the
// quotation mark, the backslash, control characters, and < > & ' as \u escapes.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '<':
        case '>':
        case '&':
        case '\'':
            out += unicode_escape(c);
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                out += unicode_escape(c);
            } else {
                out.push_back(c);
            }
        }
    }
    return out + "\"";
}

// Serialises a Value in the layout ConvertTo-Json uses. Scalars are written directly at any level.
// Arrays, hashtables and custom objects nest until their level passes the depth limit; beyond that
// they collapse to their quoted text. Without compression, every entry sits on its own CRLF line,
// indented four spaces per level, and each key is followed by a colon and two spaces.
class JsonWriter {
public:
    JsonWriter(bool compress, int depth) : compress_(compress), depth_(depth) {}

    // level is 0 for the top value and grows by one with each array or object entered. Scalars are
    // tested before the depth check, so a number nested past the limit is still written as a
    // number.
    std::string write(const Value& value, int level) {
        if (value.is_null()) {
            return "null";
        }
        if (const bool* b = value.get<bool>()) {
            return *b ? "true" : "false";
        }
        if (const auto* i = value.get<std::int64_t>()) {
            return std::to_string(*i);
        }
        if (const double* d = value.get<double>()) {
            return shortest_text(*d);
        }
        if (value.is<std::string>() || value.is<Char>()) {
            return json_string(to_text(value));
        }
        if (const Enum* e = value.get<Enum>()) {
            return std::to_string(e->number);
        }
        // With the default depth of 2, a top-level object (level 0) holding an object (level 1)
        // that holds another object (level 2) still expands fully. An object at level 3 is written
        // as its quoted text.
        if (level > depth_) {
            return json_string(to_text(value));
        }
        if (const Array* items = value.array()) {
            std::vector<std::string> parts;
            for (const Value& item : *items) {
                parts.push_back(write(item, level + 1));
            }
            return join('[', ']', parts, level);
        }
        // Hashtable entries keep their stored order. Only custom objects become JSON objects; any
        // other object is Unsupported, and the message names its type.
        std::vector<std::pair<std::string, Value>> members;
        if (const Hashtable* table = value.hashtable()) {
            members = table->entries;
        } else if (const Object* object = value.object(); object != nullptr && object->custom) {
            members = object->properties();
        } else {
            unsupported("ConvertTo-Json of a " +
                        (value.object() ? value.object()->type_name() : std::string("value")));
        }
        std::vector<std::string> parts;
        for (const auto& [key, item] : members) {
            parts.push_back(json_string(key) + (compress_ ? ":" : ":  ") + write(item, level + 1));
        }
        return join('{', '}', parts, level);
    }

private:
    // Each part starts on a new line indented 4*(level+1) spaces, and the closing bracket is
    // indented 4*level spaces. For parts "1" and "2" at level 0 this gives "[\r\n    1,\r\n
    // 2\r\n]"; compressed, it gives "[1,2]". An empty list still gets one line break: "[\r\n]".
    std::string join(char open, char close, const std::vector<std::string>& parts, int level) {
        std::string out(1, open);
        const std::string indent(static_cast<std::size_t>(4 * (level + 1)), ' ');
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!compress_) {
                out += "\r\n" + indent;
            }
            out += parts[i];
            if (i + 1 < parts.size()) {
                out += ",";
            }
        }
        if (!compress_) {
            out += "\r\n" + std::string(static_cast<std::size_t>(4 * level), ' ');
        }
        return out + close;
    }

    bool compress_;
    int depth_;
};

// Maps parsed JSON onto script values: arrays element by element, and anything else (after a
// parse, a JSON object) into a custom PSCustomObject. Its properties follow nlohmann::json's
// iteration order, which for the default object type is sorted by key.
Value from_json(const nlohmann::json& json) {
    if (json.is_null()) {
        return {};
    }
    if (json.is_boolean()) {
        return Value(json.get<bool>());
    }
    // The parser stores non-negative integers as unsigned, and those also count as integers, so
    // they skip this branch. The number 5 therefore becomes an Int64 through the unsigned branch,
    // while 18446744073709551615 exceeds INT64_MAX and becomes a double.
    if (json.is_number_integer() && !json.is_number_unsigned()) {
        return Value(json.get<std::int64_t>());
    }
    if (json.is_number_unsigned()) {
        const auto number = json.get<std::uint64_t>();
        return number <= static_cast<std::uint64_t>(INT64_MAX)
                   ? Value(static_cast<std::int64_t>(number))
                   : Value(static_cast<double>(number));
    }
    if (json.is_number_float()) {
        return Value(json.get<double>());
    }
    if (json.is_string()) {
        return Value(json.get<std::string>());
    }
    if (json.is_array()) {
        Array items;
        for (const auto& item : json) {
            items.push_back(from_json(item));
        }
        return make_array(std::move(items));
    }
    auto object = std::make_shared<Object>("System.Management.Automation.PSCustomObject");
    // Marked custom so that ConvertTo-Json writes it back as an object.
    object->custom = true;
    object->lenient = true;
    for (const auto& [key, item] : json.items()) {
        object->add(key, from_json(item));
    }
    return Value(std::static_pointer_cast<Object>(object));
}

[[noreturn]] void null_argument(std::string_view parameter) {
    ScriptError error{
        "Cannot bind argument to parameter '" + std::string(parameter) + "' because it is null.",
        -2146233087, "System.Management.Automation.ParameterBindingValidationException"};
    throw error;
}

// Returns a copy of the named argument's script block. A missing argument, or one of any other
// type, is Unsupported, and the message names the command as called.
ScriptBlock block_argument(const CommandCall& call, std::string_view parameter) {
    const Value value = call.arg(parameter);
    const ScriptBlock* block = value.get<ScriptBlock>();
    if (block == nullptr) {
        unsupported(call.name + " without a script block");
    }
    return *block;
}

} // namespace

// Registers the commands in turn. Core commands get an empty module name; the rest belong to
// Microsoft.PowerShell.Utility. The sleep callback is moved into Start-Sleep, so the caller
// decides what a wait does.
void add_utility_commands(Interpreter& interpreter, std::function<void(std::int64_t)> sleep) {
    interpreter.add_module("Microsoft.PowerShell.Utility");

    interpreter.add_command(
        "Import-Module",
        {"",
         {{"Name", false, 0}, {"Global", true}, {"DisableNameChecking", true}},
         false,
         [](CommandCall& call) { call.interpreter.import_module(call.required_text("Name")); }});

    interpreter.add_command("Out-Null", {"", {}, true, [](CommandCall&) {}});

    interpreter.add_command("Where-Object",
                            {"", {{"FilterScript", false, 0}}, true, [](CommandCall& call) {
                                 const ScriptBlock block = block_argument(call, "FilterScript");
                                 for (const Value& item : call.input) {
                                     // The filter runs once for each item, and its unwrapped
                                     // result is tested for truth. The original item is what goes
                                     // to the output, not the block's result.
                                     if (is_true(unwrap(call.interpreter.invoke(block, item)))) {
                                         call.output.push_back(item);
                                     }
                                 }
                             }});

    interpreter.add_command("ForEach-Object",
                            {"", {{"Process", false, 0}}, true, [](CommandCall& call) {
                                 const ScriptBlock block = block_argument(call, "Process");
                                 for (const Value& item : call.input) {
                                     // Every value the block outputs for an item is appended in
                                     // order, so a block with no output adds nothing for that
                                     // item.
                                     for (Value& out : call.interpreter.invoke(block, item)) {
                                         call.output.push_back(std::move(out));
                                     }
                                 }
                             }});

    interpreter.add_command("Select-Object",
                            {"Microsoft.PowerShell.Utility",
                             {{"Unique", true}, {"First", false}},
                             true,
                             [](CommandCall& call) {
                                 Array items = call.input;
                                 if (call.switch_on("Unique")) {
                                     // Select-Object -Unique compares text with regard to case.
                                     Array unique;
                                     // Compares each item with every item kept so far, keeping the
                                     // first occurrence and the input order: "a","A","a" gives
                                     // "a","A".
                                     for (const Value& item : items) {
                                         bool seen = false;
                                         for (const Value& kept : unique) {
                                             seen = seen || equals(kept, item, false);
                                         }
                                         if (!seen) {
                                             unique.push_back(item);
                                         }
                                     }
                                     items = std::move(unique);
                                 }
                                 if (call.has("First")) {
                                     // A negative First counts as 0 and yields nothing, and a
                                     // First beyond the count keeps every item. First is applied
                                     // after Unique, so -Unique -First 2 gives the first two
                                     // distinct items.
                                     const auto first = static_cast<std::size_t>(
                                         std::max<std::int64_t>(0, to_integer(call.arg("First"))));
                                     if (items.size() > first) {
                                         items.resize(first);
                                     }
                                 }
                                 call.output = std::move(items);
                             }});

    interpreter.add_command(
        "ConvertFrom-Json",
        {"Microsoft.PowerShell.Utility", {{"InputObject", false, 0}}, false, [](CommandCall& call) {
             const Value input = call.arg("InputObject");
             if (input.is_null()) {
                 null_argument("InputObject");
             }
             const std::string text = to_text(input);
             // Parsing runs with exceptions off, so malformed text comes back as a discarded
             // value. That becomes the ArgumentException below, with the whole input text in its
             // message.
             const nlohmann::json json = nlohmann::json::parse(text, nullptr, false);
             if (json.is_discarded()) {
                 ScriptError error{"Invalid JSON primitive: " + text + ".", -2146233087,
                                   "System.ArgumentException"};
                 throw error;
             }
             call.output.push_back(from_json(json));
         }});

    interpreter.add_command(
        "ConvertTo-Json",
        {"Microsoft.PowerShell.Utility",
         {{"InputObject", false, 0}, {"Compress", true}, {"Depth", false}},
         true,
         [](CommandCall& call) {
             Value input = call.arg("InputObject");
             if (!call.has("InputObject")) {
                 // Without an explicit InputObject, the pipeline is used. A single item is written
                 // as itself; zero or several items are written as one array, so piping nothing in
                 // with -Compress gives "[]".
                 input = call.input.size() == 1 ? call.input.front() : make_array(call.input);
             }
             const int depth =
                 call.has("Depth") ? static_cast<int>(to_integer(call.arg("Depth"))) : 2;
             call.output.emplace_back(
                 JsonWriter(call.switch_on("Compress"), depth).write(input, 0));
         }});

    interpreter.add_command("Get-Date",
                            {"Microsoft.PowerShell.Utility", {}, false, [](CommandCall& call) {
                                 call.output.emplace_back(DateTime{clock_ticks()});
                             }});

    interpreter.add_command("Start-Sleep", {"Microsoft.PowerShell.Utility",
                                            {{"Seconds", false, 0}, {"Milliseconds", false}},
                                            false,
                                            [sleep = std::move(sleep)](CommandCall& call) {
                                                // Milliseconds wins when both are given. Otherwise
                                                // Seconds is scaled, so -Seconds 2 passes 2000 to
                                                // the callback.
                                                const std::int64_t ms =
                                                    call.has("Milliseconds")
                                                        ? to_integer(call.arg("Milliseconds"))
                                                        : to_integer(call.arg("Seconds")) * 1000;
                                                sleep(ms);
                                            }});
}

} // namespace pellary::psim

namespace pellary::psim {

// Unlike the other throws in this file, this one sets the fourth ScriptError field to true.
void cmdlet_error(std::string message, std::int64_t hresult, std::string exception_type) {
    ScriptError error{std::move(message), hresult, std::move(exception_type), true};
    throw error;
}

} // namespace pellary::psim
