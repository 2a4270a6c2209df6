/*
 * Shows GTK's file chooser for a dialog request and maps its answer to Windows paths. The show
 * method builds the settings on the calling thread, runs the chooser on the main thread through
 * run_on_main, and converts the chosen host paths afterwards. A cancel, or any unmapped path,
 * gives an empty list.
 */
#include "host/gtk/file_chooser.h"

#include "host/gtk/chooser_settings.h"
#include "host/gtk/gtk_application.h"
#include "platform/posix/prefix.h"

namespace pellary::host::gtk {
namespace {

GtkFileChooserAction gtk_action(ChooserAction action) {
    switch (action) {
    case ChooserAction::Save:
        return GTK_FILE_CHOOSER_ACTION_SAVE;
    case ChooserAction::SelectFolder:
        return GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER;
    case ChooserAction::Open:
        break;
    }
    // An Open action, or any value outside the enum, gets the open chooser.
    return GTK_FILE_CHOOSER_ACTION_OPEN;
}

// Main thread: runs the chooser modally and answers the chosen host paths.
std::vector<std::string> run_chooser(GtkWindow* parent, const ChooserSettings& settings) {
    const char* accept = settings.action == ChooserAction::Save ? "_Save" : "_Open";
    GtkWidget* dialog = gtk_file_chooser_dialog_new(
        settings.title.c_str(), parent, gtk_action(settings.action), "_Cancel", GTK_RESPONSE_CANCEL,
        accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    // Local-only limits choices to files with a local path, which is what the file-name list below
    // reports.
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_select_multiple(chooser, settings.select_multiple);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, settings.confirm_overwrite);
    if (settings.action == ChooserAction::Save && !settings.current_name.empty()) {
        gtk_file_chooser_set_current_name(chooser, settings.current_name.c_str());
    }
    for (const ChooserFilter& wanted : settings.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, wanted.name.c_str());
        for (const auto& pattern : wanted.patterns) {
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter); // takes the filter
    }
    std::vector<std::string> chosen;
    // Any response but accept, a closed dialog included, leaves the list empty.
    if (gtk_dialog_run(GTK_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
        GSList* names = gtk_file_chooser_get_filenames(chooser);
        for (GSList* item = names; item != nullptr; item = item->next) {
            chosen.emplace_back(static_cast<char*>(item->data));
        }
        // Each name in the list is a new allocation, so the list is freed with its data once the
        // names are copied.
        g_slist_free_full(names, g_free);
    }
    gtk_widget_destroy(dialog);
    return chosen;
}

} // namespace

std::vector<WinPath> FileChooserDialogs::show(const Window& parent, const DialogRequest& request) {
    const ChooserSettings settings = chooser_settings(request);
    std::vector<std::string> host_paths;
    // The lambda captures locals by reference, so run_on_main must have run it before it returns.
    // A window that is closed or unknown gives a chooser with no parent.
    application_.run_on_main([&] {
        WebWindow* owner = application_.find(parent.label());
        host_paths = run_chooser(owner != nullptr ? GTK_WINDOW(owner->window) : nullptr, settings);
    });
    return windows_paths_of(host_paths);
}

std::vector<WinPath> windows_paths_of(const std::vector<std::string>& host_paths) {
    std::vector<WinPath> chosen;
    for (const auto& path : host_paths) {
        auto mapped = posix::windows_path_of(path);
        // One path outside every drive discards the whole selection rather than returning part of
        // it.
        if (!mapped) {
            return {};
        }
        chosen.push_back(std::move(*mapped));
    }
    return chosen;
}

} // namespace pellary::host::gtk
