// What the storage, BitLocker and file commands share: one locked look at the simulated storage
// per step, the errors Windows gives, and the CIM objects the Storage and BitLocker modules
// return.
#pragma once

#include "cmdlets.h"
#include "interpreter.h"
#include "storage.h"

#include <exception>
#include <memory>
#include <string>

namespace pellary::psim {

void add_storage_commands(Interpreter& interpreter);
void add_bitlocker_commands(Interpreter& interpreter);
void add_file_commands(Interpreter& interpreter);

// Runs `step` with the storage loaded and locked, and saves what it changed, also when the
// step reports an error. Each cmdlet is one step, so runs that overlap see each other's state.
template <typename Step>
auto with_storage(Step&& step) {
    auto storage = Storage::open();
    if (!storage) {
        unsupported(storage.error().text());
    }
    struct Saver {
        Storage& storage;
        ~Saver() noexcept(false) {
            auto saved = storage.save();
            if (!saved && std::uncaught_exceptions() == 0) {
                unsupported(saved.error().text());
            }
        }
    } saver{*storage};
    return step(*storage);
}

// An error of Windows with its code: its message and an HResult of 0x8007xxxx.
[[noreturn]] void windows_error(std::uint32_t code);

// A CIM instance of a class of the Storage or BitLocker module.
[[nodiscard]] std::shared_ptr<Object> cim_instance(std::string_view cim_class);
[[nodiscard]] Value object_value(std::shared_ptr<Object> object);

} // namespace pellary::psim
