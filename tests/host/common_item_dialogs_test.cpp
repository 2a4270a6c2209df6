// The windows dialogs' filter texts. Showing a dialog needs a desktop and a person (Wine offers
// neither here), so the dialogs themselves are not shown in tests.
#include "host/win32/common_item_dialogs.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

TEST(CommonItemDialogs, FileTypesBecomeFilterSpecifications) {
    const std::pair<host::FileType, std::u16string> rows[] = {
        {{"Pellary vault", {"vhdx"}}, u"*.vhdx"},
        {{"Images", {"vhdx", "vhd"}}, u"*.vhdx;*.vhd"},
        {{"All Files", {}}, u"*.*"},
    };
    for (const auto& [type, pattern] : rows) {
        EXPECT_EQ(host::win32::filter_pattern(type), pattern) << type.name;
    }
}

} // namespace
} // namespace pellary
