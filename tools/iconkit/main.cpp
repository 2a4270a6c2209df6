// pellary-icon OUT_DIR [SHEET.png]: writes icon.ico and icon.png into OUT_DIR, and the sheet of
// all sizes side by side when a path for it is given.

#include "iconkit.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace {

void write_file(const std::filesystem::path& path, const pellary::iconkit::Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) {
        throw std::system_error(errno, std::generic_category(), "cannot write " + path.string());
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::fputs("usage: pellary-icon OUT_DIR [SHEET.png]\n", stderr);
        return 2;
    }
    try {
        const std::filesystem::path dir = argv[1];
        std::filesystem::create_directories(dir);
        const auto files = pellary::iconkit::draw_icon_files();
        write_file(dir / "icon.ico", files.ico);
        write_file(dir / "icon.png", files.png);
        if (argc == 3) {
            write_file(argv[2], pellary::iconkit::encode_png(pellary::iconkit::contact_sheet()));
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "pellary-icon: %s\n", error.what());
        return 1;
    }
    return 0;
}
