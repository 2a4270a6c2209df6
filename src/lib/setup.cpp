#include "lib/setup.h"

#include "lib/app.h"
#include "lib/explorer_opener.h"
#include "model/settings.h"

namespace pellary {
namespace {

// Stand-ins for the parts this build does not have yet: every call says so plainly.
class MissingBackend final : public VaultBackend {
public:
    VaultResult<void> create(const WinPath&, std::string_view) override { return missing(); }
    VaultResult<void> check(const WinPath&) override { return missing(); }
    VaultResult<UnlockResult> unlock(const WinPath&, std::string_view) override {
        return missing();
    }
    VaultResult<DiskStatus> status(const WinPath&) override { return missing(); }
    VaultResult<void> lock(const WinPath&) override { return missing(); }
    VaultResult<void> verify_protection(const WinPath&,
                                        const std::optional<AttachedDisk>&) override {
        return missing();
    }

private:
    static std::unexpected<VaultError> missing() {
        return std::unexpected(
            VaultError::failed("This build of Pellary cannot work with encrypted disks yet."));
    }
};

} // namespace

SetupParts production_parts() {
    return {std::make_shared<MissingBackend>(), std::make_shared<ExplorerOpener>()};
}

void setup_state(host::Application& application, SetupParts parts) {
    std::optional<WinPath> settings_path = settings_file_path();
    VaultModel model;
    if (settings_path) {
        model.vault_path = load_settings(*settings_path);
    }
    auto controller =
        std::make_shared<VaultController>(std::move(settings_path), std::move(parts.backend),
                                          std::move(parts.opener), std::move(model));
    application.manage(std::make_shared<App>(std::move(controller)));
}

} // namespace pellary
