#include "platform/name_case.h"
#include "platform/win_path.h"
#include "support/test_support.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

TEST(NameCase, NamesAreAlikeAsAnNtfsVolumeUpperCasesThem) {
    const struct {
        std::u16string a;
        std::u16string b;
        bool alike;
    } rows[] = {
        {u"Note.txt", u"NOTE.TXT", true},
        {u"\u00C4\u03A3.txt", u"\u00E4\u03C3.txt", true},
        {u"\u039F\u0394\u039F\u03A3", u"\u03BF\u03B4\u03BF\u03C3", true},
        {u"\u2D00", u"\u10A0", true},          // Georgian Nuskhuri, Asomtavruli
        {u"\u03C3", u"\u03C2", false},         // the final sigma is its own upper case
        {u"\u017F", u"s", false},              // so is the long s
        {u"\u0131", u"i", false},              // and the dotless i
        {u"\u0131", u"I", false},              //
        {u"\u00B5", u"\u03BC", false},         // the micro sign against mu
        {u"\u01C5", u"\u01C6", false},         // title-case dz against small dz
        {u"\u10D0", u"\u1C90", false},         // Georgian Mkhedruli, Mtavruli
        {u"\u212A", u"k", false},              // the Kelvin sign
        {u"\u00DF", u"\u1E9E", false},         // sharp s, capital sharp s
        {u"\u00DF", u"SS", false},             // one unit against two
        {u"\u0130", u"i\u0307", false},        // so too here
        {u"\U00010428", u"\U00010400", false}, // a surrogate pair is not upper-cased
        {u"x\xD800", u"x\xDC00", false},       // unpaired surrogates stay themselves
    };
    for (const auto& row : rows) {
        EXPECT_EQ(windows_upcase(row.a) == windows_upcase(row.b), row.alike)
            << WinPath(row.a).text() << " " << WinPath(row.b).text();
    }
    EXPECT_EQ(windows_upcase(u"a\u00E9\u1F80z"), u"A\u00C9\u1F88Z");
}

// The table compiled in is the upcase table of a volume that mkntfs formats (the table of
// Windows 7 and later), unit by unit.
TEST(NameCase, IsTheUpcaseTableMkntfsWrites) {
#ifdef _WIN32
    GTEST_SKIP() << "mkntfs and ntfscat are Linux host tools, not run under Wine";
#else
    testing::TempFolder folder;
    const std::string image = "'" + folder.host("volume.img").string() + "'";
    const std::string table = "'" + folder.host("upcase").string() + "'";
    const auto made = testing::run_command(
        "(PATH=\"$PATH:/usr/sbin:/sbin\"; command -v mkntfs >/dev/null && command -v ntfscat "
        ">/dev/null || exit 127; truncate -s 8M " +
        image + " && mkntfs -F -f -q " + image + " && ntfscat " + image + " '$UpCase' >" + table +
        ")");
    if (made.exit_code == 127) {
        GTEST_SKIP() << "mkntfs or ntfscat is missing (scripts/setup installs ntfs-3g)";
    }
    ASSERT_EQ(made.exit_code, 0) << made.output;
    const std::string bytes = folder.read("upcase");
    ASSERT_EQ(bytes.size(), 2u * 0x10000);
    int differing = 0;
    for (std::size_t unit = 0; unit < 0x10000; ++unit) {
        const auto upper =
            static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * unit]) |
                                  static_cast<unsigned char>(bytes[2 * unit + 1]) << 8);
        const std::u16string key = windows_upcase(std::u16string(1, static_cast<char16_t>(unit)));
        if (key != std::u16string(1, upper) && ++differing <= 10) {
            ADD_FAILURE() << "unit " << std::hex << unit << ": " << static_cast<int>(key[0])
                          << " instead of " << static_cast<int>(upper);
        }
    }
    EXPECT_EQ(differing, 0);
#endif
}

} // namespace
} // namespace pellary
