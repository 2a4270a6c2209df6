/*
 * Checks the host configuration that `build_app_configuration` derives from `page_assets()`. It
 * pins the package, window and capability fields, and the script hash that reaches the page's
 * content security policy. It checks that each embedded page file is stored compressed and
 * decompresses to the page folder's bytes. It also checks that version and permission parsing
 * reject malformed text. `base64_of_hex` rebuilds the expected `'sha256-…'` token independently of
 * the code under test.
 */
#include "host/asset_decompression.h"
#include "lib/app_configuration.h"
#include "lib/page_assets.h"
#include "support/test_support.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>

namespace pellary {
namespace {

// Standard Base64 of the bytes a hexadecimal text stands for.
std::string base64_of_hex(std::string_view hex) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    // Reads two hex digits per byte, so an odd trailing digit is dropped; `std::stoi` throws on a
    // non-hex pair.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        std::uint32_t group = 0;
        // Between 1 and 3: only the last group can be short.
        const std::size_t taken = std::min<std::size_t>(3, bytes.size() - i);
        for (std::size_t k = 0; k < 3; ++k) {
            // Packs up to three bytes into 24 bits, filling missing bytes with zero bits; e.g. two
            // bytes AB CD give 0xABCD00.
            group = group << 8 | (k < taken ? static_cast<unsigned char>(bytes[i + k]) : 0U);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            // Takes 6-bit pieces from the top; with `taken` bytes, `taken + 1` characters carry
            // data and the rest are '=', so two bytes give three characters and one '='.
            out.push_back(k <= taken ? alphabet[(group >> (18 - 6 * k)) & 63] : '=');
        }
    }
    return out;
}

TEST(AppConfiguration, TheFixedValues) {
    const host::AppConfiguration configuration = build_app_configuration(page_assets());
    EXPECT_EQ(configuration.package.product_name, "Pellary");
    EXPECT_EQ(configuration.package.version, (host::Version{0, 1, 2}));
    EXPECT_EQ(configuration.package.description, "One encrypted vault on your PC");
    EXPECT_TRUE(configuration.package.authors.empty());
    EXPECT_EQ(configuration.package.short_name, "pellary");
    EXPECT_EQ(configuration.package.identifier, "net.pellary.desktop");

    ASSERT_EQ(configuration.windows.size(), 1U);
    const host::WindowConfig& window = configuration.windows[0];
    EXPECT_EQ(window.label, "main");
    EXPECT_EQ(window.title, "Pellary");
    EXPECT_EQ(window.start_page, "index.html");
    EXPECT_EQ(window.size, (host::Size{480, 520}));
    EXPECT_EQ(window.min_size, (host::Size{400, 460}));
    // Absent, so the window has no upper size limit.
    EXPECT_FALSE(window.max_size);
    EXPECT_TRUE(window.centered);
    EXPECT_FALSE(window.drag_drop);
    EXPECT_FALSE(window.dev_tools);

    ASSERT_EQ(configuration.capabilities.size(), 1U);
    const host::Capability& capability = configuration.capabilities[0];
    EXPECT_EQ(capability.identifier, "main-window");
    EXPECT_EQ(capability.description, "The local Pellary page may call Pellary's own commands "
                                      "and listen for state changes. Nothing else.");
    EXPECT_EQ(capability.windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(capability.local);
    EXPECT_TRUE(capability.remote_urls.empty());
    // Only the two event-listening framework commands are granted; anything else must come through
    // the app's own commands.
    EXPECT_EQ(capability.commands, (std::vector<host::FrameworkCommand>{
                                       {"plugin:event|listen"}, {"plugin:event|unlisten"}}));
    EXPECT_FALSE(configuration.freeze_prototype);
    EXPECT_TRUE(configuration.global_host_bridge);
}

TEST(AppConfiguration, ThePolicyAllowsAppJsByItsHash) {
    const host::AppConfiguration configuration = build_app_configuration(page_assets());
    // Rebuilds the CSP token from the build-time hex digest of app.js.
    const std::string hash = "'sha256-" + base64_of_hex(PELLARY_APP_JS_SHA256) + "'";
    // 32 digest bytes give 11 Base64 groups, or 44 characters; with "'sha256-" (8) and the closing
    // quote (1) that makes 53.
    ASSERT_EQ(hash.size(), 53U);
    EXPECT_EQ(configuration.assets.global_script_hashes, std::vector{hash});
    EXPECT_EQ(configuration.content_security_policy,
              "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
              "connect-src pellary-ipc: http://pellary-ipc.localhost");
    // The base policy lists only 'self'; `page_policy` puts the global script hashes into
    // script-src for the page served at this path.
    EXPECT_EQ(host::page_policy(configuration, "/index.html"),
              "default-src 'self'; script-src 'self' " + hash +
                  "; style-src 'self'; img-src 'self' data:; connect-src pellary-ipc: "
                  "http://pellary-ipc.localhost");
}

// Each file is kept as a Brotli stream, not as it is, on both targets, and is served as exactly
// the page folder's file.
TEST(AppConfiguration, TheFivePageFilesAreEmbeddedCompressed) {
    const host::AssetSet assets = page_assets();
    const std::filesystem::path ui = PELLARY_UI_DIR;
    std::vector<std::string> keys;
    for (const auto& file : assets.files) {
        keys.push_back(file.key);
        // Keys start with '/', so dropping it gives the path relative to the page folder.
        const std::string plain = testing::read_host_file(ui / file.key.substr(1));
        ASSERT_EQ(file.size, plain.size()) << file.key;
        const std::string stored(file.stored.begin(), file.stored.end());
        // Differing bytes show the file is not kept as it is.
        EXPECT_NE(stored, plain) << file.key;
        // Sized to the recorded plain size, which `decompress_asset` fills in place.
        std::string served(file.size, '\0');
        const auto decompressed = host::decompress_asset(
            file, {reinterpret_cast<std::uint8_t*>(served.data()), served.size()});
        ASSERT_TRUE(decompressed) << decompressed.error();
        EXPECT_EQ(served, plain) << file.key;
    }
    // The order in which `assets.files` holds the files.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"/index.html", "/fonts/DepartureMono-OFL.txt", "/style.css",
                                        "/app.js", "/fonts/DepartureMono-Regular.woff2"}));
    // `at` throws if the page has no entry; an empty list means index.html has no inline scripts
    // to hash.
    EXPECT_EQ(assets.html_script_hashes.at("/index.html"), std::vector<std::string>{});
    EXPECT_EQ(assets.find("/missing.js"), nullptr);
}

// Three numbers, each without leading zeros and with nothing after them, are the only form
// accepted; too few or too many parts, suffixes, letters and empty text all throw.
TEST(Version, OnlyAPlainSemanticVersionParses) {
    EXPECT_EQ(host::parse_version("10.20.30"), (host::Version{10, 20, 30}));
    for (const char* text : {"0.1", "0.1.2.3", "01.1.2", "0.1.2-beta", "0.1.x", ""}) {
        EXPECT_THROW((void)host::parse_version(text), std::invalid_argument) << text;
    }
    EXPECT_THROW((void)host::resolve_permission("core:window:allow-close"), std::invalid_argument);
}

} // namespace
} // namespace pellary
