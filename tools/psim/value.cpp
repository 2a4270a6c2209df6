/*
 * Gives the interpreter its value rules: case-insensitive lookup in hashtables and objects, typed
 * access to the reference kinds inside Value's variant, and PowerShell's truth, text, number
 * conversion, equality, ordering and -like matching. The conversions build on one another. equals
 * and compare convert the right side through to_text, to_double and to_integer, and those parse
 * strings with parse_number and round with round_half_even. Case folding changes only ASCII A to
 * Z, both in iequals and in the UTF-16 comparisons. What the rules do not cover ends in
 * unsupported or script_error, which throw instead of returning.
 */
#include "value.h"

#include "platform/text.h"

#include <charconv>
#include <cmath>

namespace pellary::psim {

// Scans in insertion order and folds ASCII case, so "Key" and "KEY" find the same entry. The
// returned pointer points into the entries vector and may be invalidated by a later insertion that
// grows it.
Value* Hashtable::find(std::string_view key) {
    for (auto& [name, value] : entries) {
        if (iequals(name, key)) {
            return &value;
        }
    }
    return nullptr;
}

// An existing key that matches without regard to case gets its value replaced in place, keeping
// the first spelling and its position. Otherwise the pair is appended, so enumeration keeps the
// order of first insertion.
void Hashtable::set(const std::string& key, Value value) {
    if (Value* existing = find(key)) {
        *existing = std::move(value);
    } else {
        entries.emplace_back(key, std::move(value));
    }
}

// Returns the raw pointer held by the shared_ptr kind, or null when the value holds anything else.
// The pointer stays usable only while some Value still shares the array. hashtable() and object()
// below work the same way.
Array* Value::array() const {
    const auto* a = std::get_if<std::shared_ptr<Array>>(&data);
    return a ? a->get() : nullptr;
}

Hashtable* Value::hashtable() const {
    const auto* h = std::get_if<std::shared_ptr<Hashtable>>(&data);
    return h ? h->get() : nullptr;
}

Object* Value::object() const {
    const auto* o = std::get_if<std::shared_ptr<Object>>(&data);
    return o ? o->get() : nullptr;
}

// Puts the items in a fresh shared vector, so every copy of the returned Value sees and changes
// the same array.
Value make_array(Array items) {
    return Value(std::make_shared<Array>(std::move(items)));
}

// Declared noreturn. Callers such as to_text and equals end on these helpers without a return
// statement.
void unsupported(std::string what) {
    throw Unsupported{std::move(what)};
}

void script_error(std::string message, std::int64_t hresult) {
    throw ScriptError{std::move(message), hresult};
}

// Returns the first property whose name matches without regard to case. A miss gives an empty
// Value ($null) on lenient objects and nullopt on others, and the caller decides what nullopt
// means.
std::optional<Value> Object::property(std::string_view name) const {
    for (const auto& [key, value] : properties_) {
        if (iequals(key, name)) {
            return value;
        }
    }
    if (lenient) {
        return Value();
    }
    return std::nullopt;
}

// Only overwrites a property that already exists. A name never added is Unsupported rather than
// created, so new properties come only through add.
void Object::set_property(std::string_view name, Value value) {
    for (auto& [key, existing] : properties_) {
        if (iequals(key, name)) {
            existing = std::move(value);
            return;
        }
    }
    unsupported("the property " + std::string(name) + " of " + type_name_);
}

// The base object has no methods, so every call is Unsupported unless a subclass overrides call.
Value Object::call(Interpreter&, std::string_view method, std::vector<Value>&) {
    unsupported("the method " + std::string(method) + " of " + type_name_);
}

namespace {

// Adds 32 only to ASCII A to Z, for example 'Q' (81) becomes 'q' (113). Every other unit passes
// through unchanged, including non-ASCII letters.
char32_t fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') {
        return c + 32;
    }
    return c;
}

// Blanks and tabs are trimmed at both ends, an optional sign is taken off, then the rest is read
// as 0x hexadecimal or as a decimal; trailing text makes the result nullopt. Example: " -0x1F "
// trims to "-0x1F", loses its sign, reads 1F as 31 and gives -31.0.
std::optional<double> parse_number(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    // An empty or all-blank text converts to 0 rather than failing.
    if (text.empty()) {
        return 0.0;
    }
    bool negative = false;
    // The sign is removed by hand because from_chars does not accept a leading '+', and the
    // hexadecimal branch must see only digits.
    if (text.front() == '-' || text.front() == '+') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Needs at least one digit after the prefix. "0x" alone takes the decimal path, where
    // from_chars stops at the 'x' and the result is nullopt.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        std::int64_t value = 0;
        const auto [end, error] =
            std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
        if (error != std::errc() || end != text.data() + text.size()) {
            return std::nullopt;
        }
        return negative ? -static_cast<double>(value) : static_cast<double>(value);
    }
    double value = 0;
    // The default general format takes plain and exponent forms, so "1e3" reads as 1000. A
    // whole-text match is still required.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

// nearbyint uses the current rounding mode, which defaults to round-half-to-even: 2.5 becomes 2
// and 3.5 becomes 4.
std::int64_t round_half_even(double d) {
    return static_cast<std::int64_t>(std::nearbyint(d));
}

int sign(auto difference) {
    return difference < 0 ? -1 : (difference > 0 ? 1 : 0);
}

// Compares UTF-16 code units, folding only ASCII when ignore_case is set, and the first differing
// unit decides. Example: "abc" against "ABD" with ignore_case matches a and b, then 'c' (99) < 'd'
// (100), so the result is -1.
int compare_text(std::string_view a, std::string_view b, bool ignore_case) {
    const std::u16string x = utf16_of(a);
    const std::u16string y = utf16_of(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
        const char32_t p = ignore_case ? fold(x[i]) : x[i];
        const char32_t q = ignore_case ? fold(y[i]) : y[i];
        if (p != q) {
            return p < q ? -1 : 1;
        }
    }
    // All shared units are equal, so the length decides: "ab" sorts before "abc".
    return sign(static_cast<std::int64_t>(x.size()) - static_cast<std::int64_t>(y.size()));
}

} // namespace

// to_chars with no format or precision writes the shortest text that reads back as the same
// double, for example 0.1 as "0.1".
std::string shortest_text(double value) {
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return error == std::errc() ? std::string(buffer, end) : std::string("NaN");
}

// Compares byte by byte after ASCII folding, so multi-byte UTF-8 characters must match exactly.
// The unsigned char cast keeps bytes above 127 as the values 128 to 255 on both sides.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// Lower-cases ASCII only, the same way fold does; bytes of non-ASCII characters are left as they
// are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c + 32);
        }
    }
    return out;
}

std::u16string utf16_of(std::string_view text) {
    return to_utf16(text);
}

std::string utf8_of(std::u16string_view units) {
    return to_utf8_lossy(units);
}

// $null, false, zero numbers, empty strings and a zero char are false. An enum is refused.
// Hashtables, objects, dates and script blocks fall through to true.
bool is_true(const Value& value) {
    if (value.is_null()) {
        return false;
    }
    if (const bool* b = value.get<bool>()) {
        return *b;
    }
    if (const auto* i = value.get<std::int64_t>()) {
        return *i != 0;
    }
    if (const double* d = value.get<double>()) {
        return *d != 0;
    }
    if (const auto* s = value.get<std::string>()) {
        return !s->empty();
    }
    if (const Char* c = value.get<Char>()) {
        return c->unit != 0;
    }
    if (const Array* a = value.array()) {
        if (a->empty()) {
            return false;
        }
        // An array with one item takes that item's truth and an array with two or more is true, so
        // @(0) is false and @(0,0) is true.
        return a->size() > 1 || is_true(a->front());
    }
    if (value.is<Enum>()) {
        unsupported("the truth of an enum value");
    }
    return true;
}

// Booleans render as True and False, doubles through shortest_text, and a char as its one UTF-16
// unit turned into UTF-8. An enum renders as its name, a hashtable as its .NET type name, and an
// object through its virtual text().
std::string to_text(const Value& value) {
    if (value.is_null()) {
        return {};
    }
    if (const bool* b = value.get<bool>()) {
        return *b ? "True" : "False";
    }
    if (const auto* i = value.get<std::int64_t>()) {
        return std::to_string(*i);
    }
    if (const double* d = value.get<double>()) {
        return shortest_text(*d);
    }
    if (const auto* s = value.get<std::string>()) {
        return *s;
    }
    if (const Char* c = value.get<Char>()) {
        return utf8_of(std::u16string(1, c->unit));
    }
    if (const Enum* e = value.get<Enum>()) {
        return e->name;
    }
    if (const Array* a = value.array()) {
        std::string text;
        for (std::size_t i = 0; i < a->size(); ++i) {
            // Items join with single blanks and nested arrays recurse into the same line. For
            // example @(1, $null, 'a') gives "1  a", because the $null adds empty text between two
            // blanks.
            text += (i > 0 ? " " : "") + to_text((*a)[i]);
        }
        return text;
    }
    if (value.hashtable() != nullptr) {
        return "System.Collections.Hashtable";
    }
    if (const Object* o = value.object()) {
        return o->text();
    }
    // Dates and script blocks end here; the message names a date when the value holds one and a
    // script block otherwise.
    unsupported("the text of a " + std::string(value.is<DateTime>() ? "date" : "script block"));
}

// Only integers and doubles count. Strings, chars, booleans and enums do not, which decides the
// number branches of equals for chars and enums.
bool is_number(const Value& value) {
    return value.is<std::int64_t>() || value.is<double>();
}

// Doubles pass through and numeric strings parse without rounding, so "2.5" gives 2.5. Every other
// kind goes through to_integer: a bool gives 0 or 1, a char its unit, an enum its number, and
// arrays or objects are Unsupported.
double to_double(const Value& value) {
    if (const double* d = value.get<double>()) {
        return *d;
    }
    if (const auto* s = value.get<std::string>()) {
        if (const auto number = parse_number(*s)) {
            return *number;
        }
        script_error("Cannot convert value \"" + *s +
                     "\" to type \"System.Double\". Error: "
                     "\"Input string was not in a correct format.\"");
    }
    return static_cast<double>(to_integer(value));
}

// $null gives 0. Doubles and numeric strings round half to even, so 2.5 and "2.5" give 2 and "3.5"
// gives 4; "0x10" gives 16.
std::int64_t to_integer(const Value& value) {
    if (value.is_null()) {
        return 0;
    }
    if (const bool* b = value.get<bool>()) {
        return *b ? 1 : 0;
    }
    if (const auto* i = value.get<std::int64_t>()) {
        return *i;
    }
    if (const double* d = value.get<double>()) {
        return round_half_even(*d);
    }
    if (const Char* c = value.get<Char>()) {
        return c->unit;
    }
    if (const Enum* e = value.get<Enum>()) {
        return e->number;
    }
    if (const auto* s = value.get<std::string>()) {
        if (const auto number = parse_number(*s)) {
            return round_half_even(*number);
        }
        script_error("Cannot convert value \"" + *s +
                     "\" to type \"System.Int32\". Error: "
                     "\"Input string was not in a correct format.\"");
    }
    // Arrays, hashtables, objects, dates and script blocks end here; the message tells arrays from
    // the rest.
    unsupported("a number from a " + std::string(value.array() ? "array" : "object"));
}

// Returns a copy of the array's items, so the caller iterates a vector of its own. Reference
// values among the items still share their targets. Any other single value, including an empty
// string, becomes one item.
Array enumerate(const Value& value) {
    if (value.is_null()) {
        return {};
    }
    if (const Array* a = value.array()) {
        return *a;
    }
    return {value};
}

// Reverses enumerate for collected output. A single item comes back as itself, so one item of
// output loses its array, and two or more are moved into a new shared array.
Value unwrap(Array items) {
    if (items.empty()) {
        return {};
    }
    if (items.size() == 1) {
        return items.front();
    }
    return make_array(std::move(items));
}

// The left operand's kind picks the conversion, so swapping sides can change the result. $true -eq
// 'false' tests the string's truth, which is true because it is not empty. 'false' -eq $true
// compares the text "false" with "True" and is false.
bool equals(const Value& left, const Value& right, bool ignore_case) {
    // $null equals only $null, on either side, and no conversion is tried.
    if (left.is_null() || right.is_null()) {
        return left.is_null() && right.is_null();
    }
    if (const bool* b = left.get<bool>()) {
        return *b == is_true(right);
    }
    // The right side becomes text, and an array's text joins its items with blanks, so '1 2' -eq
    // @(1,2) is true.
    if (const auto* s = left.get<std::string>()) {
        return compare_text(*s, to_text(right), ignore_case) == 0;
    }
    // A string on the right compares as text, and a char compares by unit with optional ASCII
    // folding. A number compares its rounded integer with the unit, so [char]'A' -eq 65 is true.
    // Anything else is unequal.
    if (const Char* c = left.get<Char>()) {
        if (const auto* s = right.get<std::string>()) {
            return compare_text(to_text(left), *s, ignore_case) == 0;
        }
        if (const Char* d = right.get<Char>()) {
            return ignore_case ? fold(c->unit) == fold(d->unit) : c->unit == d->unit;
        }
        return is_number(right) && to_integer(right) == c->unit;
    }
    // The name matches without regard to case whatever ignore_case says, while enums and numbers
    // compare by number.
    if (const Enum* e = left.get<Enum>()) {
        if (const auto* s = right.get<std::string>()) {
            return iequals(e->name, *s);
        }
        if (const Enum* f = right.get<Enum>()) {
            return e->number == f->number;
        }
        return is_number(right) && to_integer(right) == e->number;
    }
    // Both sides become doubles. When the right side is a string that is not a number, to_double
    // throws ScriptError, caught here as "not equal", so 5 -eq 'five' is false. Unsupported from
    // an array on the right still propagates.
    if (is_number(left)) {
        try {
            return to_double(left) == to_double(right);
        } catch (const ScriptError&) {
            return false;
        }
    }
    // A date equals only another date with the same tick count.
    if (const DateTime* d = left.get<DateTime>()) {
        const DateTime* e = right.get<DateTime>();
        return e != nullptr && d->ticks == e->ticks;
    }
    // Objects and hashtables compare by identity: two distinct instances with the same contents
    // are unequal.
    if (left.object() != nullptr) {
        return left.object() == right.object();
    }
    if (left.hashtable() != nullptr) {
        return left.hashtable() == right.hashtable();
    }
    // Arrays and script blocks on the left end here.
    unsupported("comparing these values");
}

// A string on the left orders against the right side's text, and numbers, chars, enums and $null
// order as doubles. Example: 10 against '9' compares 10.0 with 9.0 and gives 1, while '10' against
// 9 compares the texts "10" and "9" and gives -1.
int compare(const Value& left, const Value& right, bool ignore_case) {
    if (const auto* s = left.get<std::string>()) {
        return compare_text(*s, to_text(right), ignore_case);
    }
    if (is_number(left) || left.is<Char>() || left.is<Enum>() || left.is_null()) {
        // $null against a string orders as the empty text, so it sorts before any non-empty
        // string.
        if (left.is_null() && right.is<std::string>()) {
            return compare_text("", to_text(right), ignore_case);
        }
        // A char goes through to_integer, so 'A' orders as 65. Unlike in equals, a right-hand
        // string that is not a number throws ScriptError out of this function.
        const double a = left.is_null() ? 0.0 : to_double(left);
        const double b = right.is_null() ? 0.0 : to_double(right);
        return a < b ? -1 : (a > b ? 1 : 0);
    }
    if (const DateTime* d = left.get<DateTime>()) {
        if (const DateTime* e = right.get<DateTime>()) {
            // A date orders only against another date; against anything else it falls through to
            // Unsupported.
            return sign(d->ticks - e->ticks);
        }
    }
    unsupported("ordering these values");
}

// The whole text must match the whole pattern, compared in UTF-16 units. Example: "a*c" against
// "abc" matches 'a', then the star tries k=1 ("bc" against "c", which fails) and k=2 ("c" against
// "c", which succeeds), so the result is true.
bool wildcard_match(std::string_view pattern, std::string_view text, bool ignore_case) {
    const std::u16string p = utf16_of(pattern);
    const std::u16string t = utf16_of(text);
    // Folds ASCII only and only when ignore_case is set; the set ranges below compare raw units
    // without this helper.
    const auto same = [ignore_case](char16_t a, char16_t b) {
        return ignore_case ? fold(a) == fold(b) : a == b;
    };
    // Backtracking over the last star, with sets and escapes matched one unit at a time.
    std::function<bool(std::size_t, std::size_t)> match = [&](std::size_t i,
                                                              std::size_t j) -> bool {
        while (i < p.size()) {
            const char16_t c = p[i];
            // The star tries every split point from j through the end of the text, so it can
            // absorb nothing or everything left. Each star adds one level of recursion, and the
            // first split that lets the rest match wins.
            if (c == u'*') {
                for (std::size_t k = j; k <= t.size(); ++k) {
                    if (match(i + 1, k)) {
                        return true;
                    }
                }
                return false;
            }
            // Every pattern unit other than a star needs a text unit, so running out of text fails
            // here.
            if (j >= t.size()) {
                return false;
            }
            if (c == u'?') {
                ++i;
                ++j;
                continue;
            }
            // The set ends at the first ']' after the '[', so ']' cannot be a member of a set. A
            // '[' with no ']' after it is a ScriptError, not a literal.
            if (c == u'[') {
                const std::size_t close = p.find(u']', i + 1);
                if (close == std::u16string::npos) {
                    script_error("The specified wildcard character pattern is not valid: " +
                                 std::string(pattern));
                }
                bool found = false;
                for (std::size_t k = i + 1; k < close; ++k) {
                    // A range needs a unit on each side of the '-': k is the start, k+1 the dash
                    // and k+2 the end, and k then skips past the end. The end must come before the
                    // ']', so in "[a-]" the dash is an ordinary member.
                    if (k + 2 < close && p[k + 1] == u'-') {
                        found = found || (t[j] >= p[k] && t[j] <= p[k + 2]);
                        k += 2;
                    } else {
                        found = found || same(p[k], t[j]);
                    }
                }
                if (!found) {
                    return false;
                }
                // A matched set resumes after its ']' and has used up one text unit.
                i = close + 1;
                ++j;
                continue;
            }
            // A backtick makes the next pattern unit literal, so "`*" matches only '*' and "`?"
            // only '?'. A backtick at the very end is compared as itself.
            const char16_t literal = (c == u'`' && i + 1 < p.size()) ? p[++i] : c;
            if (!same(literal, t[j])) {
                return false;
            }
            ++i;
            ++j;
        }
        // The pattern is used up, so the match holds only if the text is too: "ab" does not match
        // "abc".
        return j == t.size();
    };
    return match(0, 0);
}

} // namespace pellary::psim
