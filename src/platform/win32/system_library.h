// A function of a system DLL, found at the moment of use.
//
// The program runs elevated, and Windows looks for a statically imported DLL that is not one of
// its known DLLs beside the program first, before start-up can restrict the search. Such DLLs
// (VirtDisk, WTSAPI32) are therefore loaded here, by their full path in the system directory,
// and the function is found by name. The DLL stays loaded while the SystemFunction lives.
//
// A DLL or function that cannot be found answers the system's code (ERROR_MOD_NOT_FOUND,
// ERROR_PROC_NOT_FOUND, ...) with the function's name as the operation. windows only: this
// header names no OS type, so that tests can use it.
#pragma once

#include "platform/io_error.h"
#include "platform/unique_handle.h"

#include <string_view>
#include <utility>

namespace pellary {

struct ModuleTraits {
    using Native = void*;
    static Native invalid() { return nullptr; }
    static bool is_valid(Native native) { return native != nullptr; }
    static void close(Native native); // FreeLibrary
};

using Module = UniqueHandle<ModuleTraits>;

// The untyped half: the loaded DLL and the function's address.
struct FoundFunction {
    Module module;
    void (*address)();
};

// `dll` is a file name in the system directory; `name` is the exported function's.
[[nodiscard]] IoResult<FoundFunction> find_system_function_address(std::u16string_view dll,
                                                                   const char* name);

// `Function` is the function's own type, e.g. decltype(CreateVirtualDisk).
template <typename Function>
class SystemFunction {
public:
    [[nodiscard]] static IoResult<SystemFunction> find(std::u16string_view dll, const char* name) {
        auto found = find_system_function_address(dll, name);
        if (!found) {
            return std::unexpected(std::move(found.error()));
        }
        // The export has this type; a function address survives the round trip through void(*)().
        auto* function = reinterpret_cast<Function*>(found->address);
        return SystemFunction(std::move(found->module), function);
    }

    template <typename... Args>
    decltype(auto) operator()(Args&&... args) const {
        return function_(std::forward<Args>(args)...);
    }

private:
    SystemFunction(Module module, Function* function)
        : module_(std::move(module)), function_(function) {}

    Module module_;
    Function* function_;
};

} // namespace pellary
