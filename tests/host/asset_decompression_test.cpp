// Serving a page file: its Brotli stream decompressed to exactly the file, and every other
// stream refused as damage rather than served in part or with bytes of its own.
#include "host/asset_decompression.h"
#include "host/brotli_sample.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace pellary::host {
namespace {

using testing::sample_stream;
using testing::sample_text;

// The bytes served for a file of `size` bytes kept as `stored`, or "error: " and the reason.
std::string served(const std::vector<std::uint8_t>& stored, std::size_t size) {
    const Asset asset{"/notes.txt", stored, size};
    std::string out(size, '\x55');
    auto decompressed =
        decompress_asset(asset, {reinterpret_cast<std::uint8_t*>(out.data()), out.size()});
    return decompressed ? out : "error: " + decompressed.error();
}

TEST(AssetDecompression, AWholeStreamGivesExactlyTheFile) {
    EXPECT_EQ(served(sample_stream, sample_text.size()), sample_text);
    // An empty file, as `brotli` writes it.
    EXPECT_EQ(served({0x3f}, 0), "");
}

TEST(AssetDecompression, AnyOtherStreamIsADamagedFile) {
    const std::vector<std::uint8_t> plain(sample_text.begin(), sample_text.end());
    const std::vector<std::uint8_t> cut(sample_stream.begin(), sample_stream.end() - 1);
    std::vector<std::uint8_t> trailing = sample_stream;
    trailing.push_back(0x00);
    const std::pair<const char*, std::string> rows[] = {
        {"the file itself", served(plain, sample_text.size())},
        {"a cut stream", served(cut, sample_text.size())},
        {"bytes after the stream", served(trailing, sample_text.size())},
        {"a file longer than its size", served(sample_stream, sample_text.size() - 1)},
        {"a file shorter than its size", served(sample_stream, sample_text.size() + 1)},
        {"nothing", served({}, 0)},
    };
    for (const auto& [name, result] : rows) {
        EXPECT_EQ(result, "error: the page file /notes.txt is damaged") << name;
    }
}

} // namespace
} // namespace pellary::host
