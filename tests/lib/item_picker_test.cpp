/*
 * Checks the dialog request built for picking files or folders, and that choose_items hands back
 * the dialog's paths unchanged.
 */
#include "command_harness.h"
#include "fakes.h"
#include "lib/item_picker.h"

#include <gtest/gtest.h>

namespace pellary {
namespace {

TEST(ItemPicker, AsksForSeveralFilesOrSeveralFolders) {
    const host::DialogRequest files = items_request(ItemKind::Files);
    EXPECT_EQ(files.kind, host::DialogKind::OpenMany);
    EXPECT_EQ(files.title, "Move into Pellary");
    EXPECT_EQ(files.initial_name, std::nullopt);
    EXPECT_TRUE(files.file_types.empty()); // the facility's own "All Files" (*.*)
    // The files and folders requests differ only in their option bits, and the test pins both
    // exact values.
    EXPECT_EQ(files.options, 0x200u);

    const host::DialogRequest folders = items_request(ItemKind::Folders);
    EXPECT_EQ(folders.kind, host::DialogKind::OpenMany);
    EXPECT_EQ(folders.title, "Move into Pellary");
    EXPECT_EQ(folders.initial_name, std::nullopt);
    EXPECT_TRUE(folders.file_types.empty());
    EXPECT_EQ(folders.options, 0x220u);
}

TEST(ItemPicker, AnswersTheChosenPathsInTheDialogsOrder) {
    testing::FakeDialogs dialogs;
    dialogs.chosen_many = {WinPath(u"C:\\b.txt"), WinPath(u"C:\\a.txt")};
    // b.txt is chosen before a.txt and comes back in that order, so the answer is not sorted.
    EXPECT_EQ(choose_items(dialogs, testing::TestWindow(), ItemKind::Files), dialogs.chosen_many);
    EXPECT_EQ(dialogs.requests, std::vector{items_request(ItemKind::Files)});
    dialogs.chosen_many.clear();
    // An empty choice gives an empty list.
    EXPECT_TRUE(choose_items(dialogs, testing::TestWindow(), ItemKind::Folders).empty());
}

} // namespace
} // namespace pellary
