// The dialog facility on windows: the common item dialogs (IFileSaveDialog, IFileOpenDialog),
// each shown on a thread of its own inside its own single-threaded COM apartment, so that a
// blocking-pool thread's apartment never matters. Every failure reads as nothing chosen.
#pragma once

#include "host/dialogs.h"

namespace pellary::host::win32 {

class CommonItemDialogs final : public Dialogs {
public:
    [[nodiscard]] std::vector<WinPath> show(const Window& parent,
                                            const DialogRequest& request) override;
};

// The filter pattern of a file type: "*.a;*.b"; "*.*" for a type without extensions.
[[nodiscard]] std::u16string filter_pattern(const FileType& type);

} // namespace pellary::host::win32
