// The file dialogs the commands show, each modal over the calling window. Every failure of a
// dialog reads as nothing chosen.
#pragma once

#include "host/call.h"
#include "platform/win_path.h"

#include <optional>
#include <vector>

namespace pellary::host {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Open one file of the type "Pellary vault" (*.vhdx).
    [[nodiscard]] virtual std::optional<WinPath> open_vault_file(const Window& parent) = 0;
};

} // namespace pellary::host
