/*
 * Checks WinPath and the text helpers against tables of Windows path strings. Each row of
 * parts_rows is parsed from UTF-8, and its absoluteness, file name, stem, extension and parent are
 * compared as UTF-8 text. The join rows compare the joined text, and windows_can_hold is probed
 * with names it must accept and names it must refuse. Further cases pin two behaviours of text()
 * and of the UTF-8 helpers: text() renders unpaired UTF-16 surrogates while equality still
 * compares the raw units, and is_valid_utf8 and to_utf16 each treat malformed UTF-8 in their own
 * way. The two text_of overloads flatten optional results into optional std::string, so EXPECT_EQ
 * can compare them directly with the table's expected values.
 */
#include "platform/text.h"
#include "platform/win_path.h"

#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pellary {
namespace {

// Converts optional UTF-16 units to optional UTF-8 through to_utf8_lossy. A nullopt stays nullopt,
// so a missing part compares equal only to a nullopt entry in the table.
std::optional<std::string> text_of(const std::optional<std::u16string>& units) {
    return units ? std::optional(to_utf8_lossy(*units)) : std::nullopt;
}

// The same conversion for an accessor that yields an optional WinPath, going through its text().
std::optional<std::string> text_of(const std::optional<WinPath>& path) {
    return path ? std::optional(path->text()) : std::nullopt;
}

// One expected breakdown of a path. Here nullopt means the accessor must report the part as
// absent, while an empty string means the part is present but empty.
struct PartsRow {
    const char* path;
    bool absolute;
    std::optional<std::string> file_name;
    std::optional<std::string> stem;
    std::optional<std::string> extension;
    std::optional<std::string> parent;
};

// Rows worth noting. A name with a leading dot such as ".vhdx" has no extension and is its own
// stem. A trailing dot gives an empty extension, not an absent one. ".." has no file name but
// still has a parent. A drive root, or a bare UNC server and share, has neither. A trailing
// separator is ignored when taking the file name. After the "\\?\" prefix a forward slash stays
// part of the name, as "a/b" shows. "C:Safe.vhdx" and "\Vaults\..." do not count as absolute.
const PartsRow parts_rows[] = {
    {"C:\\Vaults\\Safe.vhdx", true, "Safe.vhdx", "Safe", "vhdx", "C:\\Vaults"},
    {"C:\\Vaults\\a.b.vhdx", true, "a.b.vhdx", "a.b", "vhdx", "C:\\Vaults"},
    {"C:\\Vaults\\.vhdx", true, ".vhdx", ".vhdx", std::nullopt, "C:\\Vaults"},
    {"C:\\Vaults\\Safe", true, "Safe", "Safe", std::nullopt, "C:\\Vaults"},
    {"C:\\Vaults\\Safe.", true, "Safe.", "Safe", "", "C:\\Vaults"},
    {"C:\\Vaults\\..", true, std::nullopt, std::nullopt, std::nullopt, "C:\\Vaults"},
    {"C:\\", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"C:\\Vaults", true, "Vaults", "Vaults", std::nullopt, "C:\\"},
    {"C:/Vaults/Safe.vhdx", true, "Safe.vhdx", "Safe", "vhdx", "C:/Vaults"},
    {"C:\\Vaults\\Safe\\", true, "Safe", "Safe", std::nullopt, "C:\\Vaults"},
    {"C:Safe.vhdx", false, "Safe.vhdx", "Safe", "vhdx", "C:"},
    {"Safe.vhdx", false, "Safe.vhdx", "Safe", "vhdx", ""},
    {"\\Vaults\\Safe.vhdx", false, "Safe.vhdx", "Safe", "vhdx", "\\Vaults"},
    {"\\\\server\\share\\v.vhdx", true, "v.vhdx", "v", "vhdx", "\\\\server\\share\\"},
    {"\\\\server\\share", true, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    {"\\\\?\\C:\\Data\\a.txt", true, "a.txt", "a", "txt", "\\\\?\\C:\\Data"},
    {"\\\\?\\UNC\\srv\\sh\\a", true, "a", "a", std::nullopt, "\\\\?\\UNC\\srv\\sh\\"},
    {"\\\\?\\C:\\a/b", true, "a/b", "a/b", std::nullopt, "\\\\?\\C:\\"},
    {"\\\\.\\C:\\a", true, "a", "a", std::nullopt, "\\\\.\\C:\\"},
    {"", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
};

TEST(WinPath, TakesPathsApartByWindowsRules) {
    for (const PartsRow& row : parts_rows) {
        // SCOPED_TRACE labels every failure with the row's path, so a single loop over the whole
        // table still reports which row broke.
        SCOPED_TRACE(row.path);
        const WinPath path = WinPath::from_utf8(row.path);
        EXPECT_EQ(path.is_absolute(), row.absolute);
        EXPECT_EQ(text_of(path.file_name()), row.file_name);
        EXPECT_EQ(text_of(path.stem()), row.stem);
        EXPECT_EQ(text_of(path.extension()), row.extension);
        EXPECT_EQ(text_of(path.parent()), row.parent);
    }
}

// A base path, a tail joined onto it, and the expected text of the result.
struct JoinRow {
    const char* base;
    const char* tail;
    const char* joined;
};

TEST(WinPath, JoinsByWindowsRules) {
    // A tail that is rooted, has its own drive or is a UNC path replaces the base, or only its
    // path part: "\Other" keeps drive C:. Exactly one separator goes between the parts, even when
    // the base already ends in one. A bare drive "C:" is joined without a separator, and an empty
    // base yields the tail unchanged.
    const JoinRow rows[] = {
        {"C:\\Work", "vault.vhdx", "C:\\Work\\vault.vhdx"},
        {"C:\\Work\\", "vault.vhdx", "C:\\Work\\vault.vhdx"},
        {"C:\\Work", "\\Other\\v.vhdx", "C:\\Other\\v.vhdx"},
        {"C:\\Work", "D:\\v.vhdx", "D:\\v.vhdx"},
        {"C:\\Work", "\\\\srv\\sh\\v", "\\\\srv\\sh\\v"},
        {"C:", "v.vhdx", "C:v.vhdx"},
        {"", "v.vhdx", "v.vhdx"},
        {"\\\\?\\C:\\Data", "a", "\\\\?\\C:\\Data\\a"},
    };
    for (const JoinRow& row : rows) {
        SCOPED_TRACE(std::string(row.base) + " + " + row.tail);
        EXPECT_EQ(WinPath::from_utf8(row.base).join(WinPath::from_utf8(row.tail)).text(),
                  row.joined);
    }
}

TEST(WinPath, KnowsTheNamesWindowsCannotHold) {
    // A device name is refused only when the whole stem matches it. So longer or shorter words
    // (CONSOLE, COM, AUXI), COM0 and LPT10 are all accepted. Also accepted are a superscript digit
    // after a word that is not a device, non-ASCII letters and inner spaces.
    const std::u16string held[] = {
        u"report.txt", u"CONSOLE", u"con_x", u"COM0",    u"LPT10",   u"COM",
        u"AUXI.txt",   u".hidden", u"a.b.c", u"x\u00B9", u"Ünïcödé", u"ordinary name",
    };
    for (const std::u16string& name : held) {
        EXPECT_TRUE(windows_can_hold(name)) << to_utf8_lossy(name);
    }
    // Device names in any case, alone or before an extension; reserved characters, control
    // characters and separators; a trailing dot or space.
    const std::u16string refused[] = {
        u"CON",        u"con",           u"Prn",       u"AUX",      u"nul",    u"aux.txt",
        u"NUL.tar.gz", u"CON .txt",      u"COM1",      u"com9.log", u"LPT1",   u"lpt9",
        u"COM\u00B9",  u"com\u00B2.txt", u"LPT\u00B3", u"a<b",      u"a>b",    u"a:b",
        u"a\"b",       u"a|b",           u"a?b",       u"a*b",      u"a\001b", u"tab\tname",
        u"a\x1F",      u"a\\b",          u"a/b",       u"dot.",     u"space ", u"both. ",
    };
    // Superscript digits one to three after COM or LPT are refused just like plain digits, and so
    // is "CON .txt", where a space comes before the extension.
    for (const std::u16string& name : refused) {
        EXPECT_FALSE(windows_can_hold(name)) << to_utf8_lossy(name);
    }
}

// text() must turn each lone high or low surrogate into the UTF-8 bytes of the replacement
// character. A correctly paired surrogate, here a supplementary-plane character, must become a
// single four-byte UTF-8 sequence.
TEST(WinPath, TextReplacesUnpairedSurrogates) {
    const WinPath lone_high(std::u16string(u"C:\\a") + char16_t(0xD800) + u".vhdx");
    const WinPath lone_low(std::u16string(u"C:\\") + char16_t(0xDC00));
    const WinPath pair(u"C:\\\U0001F512");
    EXPECT_EQ(lone_high.text(), "C:\\a\xEF\xBF\xBD.vhdx");
    EXPECT_EQ(lone_low.text(), "C:\\\xEF\xBF\xBD");
    EXPECT_EQ(pair.text(), "C:\\\xF0\x9F\x94\x92");
    // The units stay raw: two paths that differ only in an unpaired unit are different paths.
    EXPECT_NE(lone_high, WinPath(std::u16string(u"C:\\a") + char16_t(0xD801) + u".vhdx"));
}

TEST(Text, ValidatesUtf8Strictly) {
    const struct {
        std::string bytes;
        bool valid;
    } rows[] = {
        {"plain", true},
        {"\xC3\xA4", true},
        {"\xF0\x9F\x94\x92", true},
        {"\xC0\xAF", false},         // overlong
        {"\xED\xA0\x80", false},     // a surrogate
        {"\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"\xC3", false},             // cut off
        {"\xFF", false},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(is_valid_utf8(row.bytes), row.valid) << row.bytes;
    }
    // Conversion does not refuse invalid input: the stray byte becomes one U+FFFD unit, and the
    // ASCII before it is kept.
    EXPECT_EQ(to_utf16("a\xFF"), std::u16string(u"a\uFFFD"));
}

} // namespace
} // namespace pellary
