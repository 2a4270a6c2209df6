// The linux program as the end-to-end test drives it: the program's own start, with a scripted
// dialog facility in place of GTK's file chooser, which the driver cannot click. The file named by
// PELLARY_TEST_DIALOG_ANSWERS holds one answer per line (host paths separated by tabs; an empty
// line cancels), and each dialog takes the first line and leaves the rest. It allows automation
// when WebKitWebDriver starts it. Only the tests build this program: the shipped one reads no
// answers from anywhere and cannot be driven.
#include "host/gtk/automation.h"
#include "host/gtk/file_chooser.h"
#include "host/gtk/program.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace pellary::testing {
namespace {

class ScriptedDialogs final : public host::Dialogs {
public:
    explicit ScriptedDialogs(std::string answers) : answers_(std::move(answers)) {}

    std::vector<WinPath> show(const host::Window&, const host::DialogRequest&) override {
        std::lock_guard lock(mutex_);
        std::ifstream in(answers_);
        std::string answer;
        std::getline(in, answer);
        std::stringstream rest;
        rest << in.rdbuf();
        in.close();
        std::ofstream(answers_, std::ios::trunc) << rest.str();
        std::vector<std::string> chosen;
        std::stringstream paths(answer);
        for (std::string path; std::getline(paths, path, '\t');) {
            if (!path.empty()) {
                chosen.push_back(path);
            }
        }
        return host::gtk::windows_paths_of(chosen);
    }

private:
    std::mutex mutex_;
    std::string answers_;
};

} // namespace
} // namespace pellary::testing

int main(int argc, char** argv) {
    const char* answers = std::getenv("PELLARY_TEST_DIALOG_ANSWERS");
    if (answers == nullptr || *answers == '\0') {
        std::fputs("pellary-driven: PELLARY_TEST_DIALOG_ANSWERS names no file of dialog answers\n",
                   stderr);
        return 2;
    }
    pellary::host::gtk::run_program(
        argc, argv,
        {.dialogs = std::make_shared<pellary::testing::ScriptedDialogs>(answers),
         .allow_automation = &pellary::host::gtk::allow_automation});
}
