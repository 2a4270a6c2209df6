/*
 * Builds what the simulated storage, BitLocker and file commands share: Windows errors with their
 * HResult, and CIM objects.
 */
#include "simulated.h"

#include "platform/io_error.h"
#include "platform/windows_messages.h"

#include <string>

namespace pellary::psim {

void windows_error(std::uint32_t code) {
    // A message from windows_message is used when there is one; otherwise system_message supplies
    // the text.
    const auto text = windows_message(code);
    // The HResult is made a negative signed 32-bit value: code 5 gives 0x80070005, and minus 2^32
    // that is -2147024891.
    cmdlet_error(text ? std::string(*text) : system_message(code),
                 static_cast<std::int64_t>(0x80070000u | code) - (1LL << 32),
                 "System.ComponentModel.Win32Exception");
}

std::shared_ptr<Object> cim_instance(std::string_view cim_class) {
    return std::make_shared<Object>(
        "Microsoft.Management.Infrastructure.CimInstance#ROOT/Microsoft/Windows/Storage/" +
        std::string(cim_class));
}

Value object_value(std::shared_ptr<Object> object) {
    return Value(std::move(object));
}

} // namespace pellary::psim
