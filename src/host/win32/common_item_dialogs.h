// The dialog facility on windows: the common item dialogs (IFileSaveDialog, IFileOpenDialog),
// each shown on a thread of its own inside its own single-threaded COM apartment, so that a
// blocking-pool thread's apartment never matters, and owned by the calling window. Every
// failure reads as nothing chosen.
#pragma once

#include "host/dialogs.h"

namespace pellary::host::win32 {

// A window of the windows host: its native window (an HWND), which owns the dialogs shown over
// it.
class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    [[nodiscard]] virtual void* native_window() const = 0;
};

class CommonItemDialogs final : public Dialogs {
public:
    [[nodiscard]] std::vector<WinPath> show(const Window& parent,
                                            const DialogRequest& request) override;
};

// The filter pattern of a file type: "*.a;*.b"; "*.*" for a type without extensions.
[[nodiscard]] std::u16string filter_pattern(const FileType& type);

} // namespace pellary::host::win32
