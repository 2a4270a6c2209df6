/*
 * Shows a save or open common item dialog and returns the chosen paths. show finds the owner HWND,
 * then runs run_dialog on a fresh thread and joins it. run_dialog enters a single-threaded
 * apartment, creates the dialog, configures it through apply and collects the result as
 * file-system paths. Any failure along the way, a cancelled dialog included, yields an empty list.
 */
#include "host/win32/common_item_dialogs.h"

#include "host/win32/com.h"
#include "platform/text.h"
#include "platform/win32/windows_headers.h"

#include <objbase.h>
#include <shobjidl.h>
#include <thread>

namespace pellary::host::win32 {
namespace {

// The pointer is valid only while text lives; a temporary passed here lasts to the end of the full
// expression, which covers the COM call it is used in.
const wchar_t* wide(const std::u16string& text) {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

std::optional<WinPath> path_of(IShellItem* item) {
    PWSTR raw = nullptr;
    // SIGDN_FILESYSPATH fails for items that have no file-system path, and those read as no path.
    if (FAILED(item->GetDisplayName(SIGDN_FILESYSPATH, &raw)) || raw == nullptr) {
        return std::nullopt;
    }
    WinPath path(std::u16string(reinterpret_cast<const char16_t*>(raw)));
    // The name is copied into the WinPath before the shell's buffer is freed.
    CoTaskMemFree(raw);
    return path;
}

// Default extension, file types, title and initial name, in that order.
bool apply(IFileDialog* dialog, const DialogRequest& request) {
    // The first extension of the first type becomes the default, e.g. types [{Text, [txt, md]}]
    // give txt.
    if (!request.file_types.empty() && !request.file_types.front().extensions.empty()) {
        const std::u16string extension = to_utf16(request.file_types.front().extensions.front());
        if (FAILED(dialog->SetDefaultExtension(wide(extension)))) {
            return false;
        }
    }
    std::vector<std::u16string> names;
    std::vector<std::u16string> patterns;
    for (const FileType& type : request.file_types) {
        names.push_back(to_utf16(type.name));
        patterns.push_back(filter_pattern(type));
    }
    // A folder picker is detected from the raw option bits here, although SetOptions itself is
    // applied last.
    const bool folders = (request.options.value_or(0) & fos_pickfolders) != 0;
    // Files without a type still get one; a folder picker gets none.
    if (names.empty() && !folders) {
        names.push_back(u"All Files");
        patterns.push_back(u"*.*");
    }
    if (!names.empty()) {
        // Each spec points into names and patterns, which are not changed again and outlive the
        // SetFileTypes call.
        std::vector<COMDLG_FILTERSPEC> specs;
        for (std::size_t i = 0; i < names.size(); ++i) {
            specs.push_back({wide(names[i]), wide(patterns[i])});
        }
        if (FAILED(dialog->SetFileTypes(static_cast<UINT>(specs.size()), specs.data()))) {
            return false;
        }
    }
    if (request.initial_name &&
        FAILED(dialog->SetFileName(wide(to_utf16(*request.initial_name))))) {
        return false;
    }
    if (FAILED(dialog->SetTitle(wide(to_utf16(request.title))))) {
        return false;
    }
    // Options are set only when given, so a request without them keeps the dialog's default
    // options.
    if (request.options) {
        if (FAILED(dialog->SetOptions(*request.options))) {
            return false;
        }
    }
    return true;
}

std::vector<WinPath> run_dialog(const DialogRequest& request, HWND owner) {
    Apartment apartment;
    if (!apartment.ready()) {
        return {};
    }
    const bool save = request.kind == DialogKind::SaveFile;
    ComPtr<IFileDialog> dialog;
    // Both classes are held as IFileDialog; asking for the open dialog's own IID is what lets the
    // OpenMany branch cast to IFileOpenDialog.
    if (FAILED(CoCreateInstance(save ? CLSID_FileSaveDialog : CLSID_FileOpenDialog, nullptr,
                                CLSCTX_INPROC_SERVER,
                                save ? IID_IFileSaveDialog : IID_IFileOpenDialog,
                                reinterpret_cast<void**>(dialog.out())))) {
        return {};
    }
    // Show blocks this thread until the dialog closes; a cancel returns a failure code and reads
    // as nothing chosen.
    if (!apply(dialog.get(), request) || FAILED(dialog->Show(owner))) {
        return {};
    }
    std::vector<WinPath> chosen;
    if (request.kind == DialogKind::OpenMany) {
        ComPtr<IShellItemArray> items;
        DWORD count = 0;
        if (FAILED(static_cast<IFileOpenDialog*>(dialog.get())->GetResults(items.out())) ||
            FAILED(items->GetCount(&count))) {
            return {};
        }
        // A single item that cannot be read or has no file-system path discards the whole
        // selection rather than returning part of it.
        for (DWORD i = 0; i < count; ++i) {
            ComPtr<IShellItem> item;
            if (FAILED(items->GetItemAt(i, item.out()))) {
                return {};
            }
            auto path = path_of(item.get());
            if (!path) {
                return {};
            }
            chosen.push_back(std::move(*path));
        }
        return chosen;
    }
    ComPtr<IShellItem> item;
    if (FAILED(dialog->GetResult(item.out()))) {
        return {};
    }
    // A single result with no file-system path gives an empty list.
    if (auto path = path_of(item.get())) {
        chosen.push_back(std::move(*path));
    }
    return chosen;
}

} // namespace

std::u16string filter_pattern(const FileType& type) {
    // E.g. extensions [png, jpg] give "*.png;*.jpg".
    if (type.extensions.empty()) {
        return u"*.*";
    }
    std::u16string pattern;
    for (const auto& extension : type.extensions) {
        if (!pattern.empty()) {
            pattern += u';';
        }
        pattern += u"*." + to_utf16(extension);
    }
    return pattern;
}

std::vector<WinPath> CommonItemDialogs::show(const Window& parent, const DialogRequest& request) {
    // A parent that is not a NativeWindow gives a dialog with no owner.
    const auto* native = dynamic_cast<const NativeWindow*>(&parent);
    const HWND owner = native == nullptr ? nullptr : static_cast<HWND>(native->native_window());
    std::vector<WinPath> chosen;
    // The dialog gets a new thread so that its apartment does not depend on the caller's. join
    // blocks the caller until the dialog closes, which keeps the captured references to request
    // and chosen valid.
    std::thread([&] { chosen = run_dialog(request, owner); }).join();
    return chosen;
}

} // namespace pellary::host::win32
