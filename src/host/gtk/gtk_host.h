// The linux window host: GTK 3 and WebKitGTK 4.1 under the toolkit-free host core.
//
// One GTK window per configured window, each with a web view that shows the embedded page from
// pellary://localhost/ under the content security policy, and the host bridge
// (window.pellaryHost) injected into its main frame. Only the page's own origin in the main
// frame reaches the commands; navigation elsewhere (a dropped file included) is refused, no
// other window opens, nothing is loaded from the network and the inspector is off. GTK is
// touched on the main thread only: work from other threads is posted to it. SIGTERM, SIGHUP and
// SIGINT, while the event loop runs, close the windows as their close buttons do.
//
// WebKitGTK reads variables of the families WEBKIT_ and JSC_ (JavaScriptCore's options): an
// inspector server that anyone on the machine may connect to, another web process binary,
// injected code. Start-up removes them all before the engine is made; a driven start of the test
// program keeps WEBKIT_INSPECTOR_SERVER, through which the driver reaches it (driver_start.h).
#pragma once

#include "host/framework.h"

#include <expected>
#include <memory>
#include <string>

namespace pellary::host::gtk {

class GtkHostApplication;

// Lets WebKitWebDriver take the application's window over (automation.h).
using AllowAutomation = void (*)(GtkHostApplication&);

class GtkFramework final : public Framework {
public:
    // `automation`: given only to a test program that WebKitWebDriver started to be driven.
    // `dialogs`: the dialog facility to install in place of GTK's file chooser (a test program's
    // scripted one).
    explicit GtkFramework(AllowAutomation automation = nullptr,
                          std::shared_ptr<Dialogs> dialogs = nullptr)
        : automation_(automation), dialogs_(std::move(dialogs)) {}
    [[nodiscard]] EngineVariables engine_variables() const override;
    // Fails when there is no display to open.
    [[nodiscard]] std::expected<std::shared_ptr<Application>, std::string>
    build(Builder builder, AppConfiguration configuration) override;
    [[nodiscard]] int run(Application& application) override;

private:
    AllowAutomation automation_;
    std::shared_ptr<Dialogs> dialogs_;
};

} // namespace pellary::host::gtk
