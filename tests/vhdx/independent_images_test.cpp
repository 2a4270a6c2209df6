// Images that no code of ours wrote: Debian's qemu-img, sfdisk, mkntfs and mkfs.fat make them,
// and qemu-img reads back the images of the kit. The tools run on the build host only.
#include "imagekit.h"
#include "support/test_support.h"
#include "vhdx/vault_file.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <optional>
#include <string>

namespace pellary {
namespace {

using testing::TempFolder;

#ifdef _WIN32
// On Windows builds every test of the fixture is skipped with this reason.
std::optional<std::string> missing_tools() {
    return "qemu-img, sfdisk, mkntfs and mkfs.fat are Linux host tools, not run under Wine";
}
#else
// Searches each PATH folder, then /usr/sbin and /sbin, for an executable file; with PATH unset
// only those two folders are tried. An empty field, as in "a::b", yields a relative candidate
// checked against the working folder.
std::optional<std::filesystem::path> find_tool(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    dirs += ":/usr/sbin:/sbin";
    // The `<=` lets the field after the last colon be tried: find returns npos there, which min
    // clamps to the size.
    for (std::size_t at = 0; at <= dirs.size();) {
        const std::size_t end = std::min(dirs.find(':', at), dirs.size());
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(at, end - at)) / name;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// Collects every absent tool, comma-separated, for example "sfdisk, mkntfs"; nullopt when all four
// are found.
std::optional<std::string> missing_tools() {
    std::string missing;
    for (const char* tool : {"qemu-img", "sfdisk", "mkntfs", "mkfs.fat"}) {
        if (!find_tool(tool)) {
            missing += missing.empty() ? tool : std::string(", ") + tool;
        }
    }
    if (missing.empty()) {
        return std::nullopt;
    }
    return "missing host tools (scripts/setup installs them): " + missing;
}
#endif

// Runs a shell command with the tools' folders on PATH; its output goes to `log`.
::testing::AssertionResult run(const std::string& command, const std::filesystem::path& log) {
    // Both output streams go to the one log, overwritten by each command, so a failure reports
    // only its own command's output.
    const std::string line =
        "PATH=\"$PATH:/usr/sbin:/sbin\" " + command + " >'" + log.string() + "' 2>&1";
    if (std::system(line.c_str()) == 0) {
        return ::testing::AssertionSuccess();
    }
    // On failure the log is read back whole into the assertion message.
    std::ifstream in(log);
    std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return ::testing::AssertionFailure() << command << " failed:\n" << output;
}

class IndependentImages : public ::testing::Test {
protected:
    // Skipping in SetUp makes every test of the fixture skip, not fail, when a tool is absent.
    void SetUp() override {
        if (auto missing = missing_tools()) {
            GTEST_SKIP() << *missing;
        }
    }
    // Wraps the host path in single quotes for the shell.
    [[nodiscard]] std::string path(std::string_view name) const {
        return "'" + folder_.host(name).string() + "'";
    }
    [[nodiscard]] ::testing::AssertionResult sh(const std::string& command) const {
        return run(command, folder_.host("log"));
    }

    // A 64 MiB raw disk, GPT by sfdisk, one basic-data partition at 1 MiB formatted by `format`.
    void make_raw_disk(const std::string& format) const {
        // The partition starts at sector 2048 (1 MiB) and spans 100000 sectors, that is 51200000
        // bytes: the size of the separate file that `format` formats and dd then copies in at that
        // offset, with notrunc so the disk stays 64 MiB.
        ASSERT_TRUE(sh("truncate -s 64M " + path("raw")));
        ASSERT_TRUE(sh("printf 'label: gpt\\nstart=2048, size=100000, "
                       "type=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\\n' | sfdisk -q " +
                       path("raw")));
        ASSERT_TRUE(sh("truncate -s 51200000 " + path("part")));
        ASSERT_TRUE(sh(format + " " + path("part")));
        ASSERT_TRUE(sh("dd if=" + path("part") + " of=" + path("raw") +
                       " bs=512 seek=2048 conv=notrunc status=none"));
    }

    TempFolder folder_;
};

// Any kind other than Unencrypted, Protected or Suspended alike, collapses to "encrypted"; an
// error gives its full message.
std::string outcome(const VaultResult<VolumeKind>& result) {
    if (!result) {
        return result.error().message();
    }
    return *result == VolumeKind::Unencrypted ? "Unencrypted" : "encrypted";
}

TEST_F(IndependentImages, QemuImagesOfAnNtfsDiskAreUnencrypted) {
    make_raw_disk("mkntfs -F -Q -q -L Pellary");
    // Both qemu subformats must be read as an unencrypted vault and must also open.
    for (const char* subformat : {"dynamic", "fixed"}) {
        SCOPED_TRACE(subformat);
        const std::string name = std::string(subformat) + ".vhdx";
        ASSERT_TRUE(sh("qemu-img convert -f raw -O vhdx -o subformat=" + std::string(subformat) +
                       " " + path("raw") + " " + path(name)));
        EXPECT_EQ(outcome(validate_vault_file(folder_.win(name))), "Unencrypted");
        EXPECT_OK(open_vault_file(folder_.win(name)));
    }
}

TEST_F(IndependentImages, QemuImageOfAFatDiskIsNotBitLocker) {
    make_raw_disk("mkfs.fat");
    ASSERT_TRUE(sh("qemu-img convert -f raw -O vhdx " + path("raw") + " " + path("fat.vhdx")));
    // The full message is compared, the leading sentence included.
    EXPECT_EQ(outcome(validate_vault_file(folder_.win("fat.vhdx"))),
              "This file is not a Pellary vault. Its volume is not a BitLocker volume.");
}

// The reverse direction: the kit writes each VHDX, qemu-img checks it and converts it back to raw,
// and that raw must equal the kit's disk byte for byte.
TEST_F(IndependentImages, QemuReadsTheKitsImagesAsTheyWereMeant) {
    struct Row {
        imagekit::Allocation allocation;
        std::uint32_t block_size;
        std::uint32_t sector_size;
    };
    // qemu reads VHDX images with 512-byte logical sectors only.
    for (Row row : {Row{imagekit::Allocation::Dynamic, 32 * imagekit::MiB, 512},
                    Row{imagekit::Allocation::Dynamic, imagekit::MiB, 512},
                    Row{imagekit::Allocation::Dynamic, 256 * imagekit::MiB, 512},
                    Row{imagekit::Allocation::Fixed, 2 * imagekit::MiB, 512}}) {
        SCOPED_TRACE(std::to_string(row.block_size) + "/" + std::to_string(row.sector_size));
        // The 3 * 4096 bytes past 64 MiB leave the size a multiple of none of the block sizes, so
        // the last block is partial; "last!" in the final 5 bytes proves the tail survives the
        // round trip.
        const std::uint64_t size = 64 * imagekit::MiB + 3 * 4096;
        imagekit::SparseImage disk =
            imagekit::make_vault_disk(size, row.sector_size, imagekit::VaultVolume::Protected);
        disk.put_text(size - 5, "last!");
        imagekit::VhdxOptions options;
        options.virtual_size = size;
        options.block_size = row.block_size;
        options.logical_sector_size = row.sector_size;
        options.allocation = row.allocation;
        // The rows cover 1, 2, 32 and 256 MiB blocks, dynamic and fixed.
        ASSERT_TRUE(imagekit::make_vhdx(options, disk).file.save(folder_.host("kit.vhdx")));
        ASSERT_TRUE(sh("qemu-img check " + path("kit.vhdx")));
        ASSERT_TRUE(sh("qemu-img convert -O raw " + path("kit.vhdx") + " " + path("kit.raw")));
        ASSERT_TRUE(disk.save(folder_.host("expected.raw")));
        EXPECT_TRUE(sh("cmp " + path("kit.raw") + " " + path("expected.raw")));
    }
}

} // namespace
} // namespace pellary
