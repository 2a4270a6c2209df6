// The framework of the windows program built here: the WebView2 SDK is not available to this
// build, so building the application fails with a sentence that says so.
#pragma once

#include "host/framework.h"

namespace pellary::host::win32 {

inline constexpr const char* no_window_host_text =
    "this build of Pellary has no window host: the WebView2 SDK was not available when it was "
    "built";

class NoWindowHost final : public Framework {
public:
    [[nodiscard]] std::expected<std::shared_ptr<Application>, std::string>
    build(Builder, AppConfiguration) override {
        return std::unexpected(std::string(no_window_host_text));
    }
    [[nodiscard]] int run(Application&) override { return 0; }
};

} // namespace pellary::host::win32
