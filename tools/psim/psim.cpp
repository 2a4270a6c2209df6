// pellary-psim: stands in for Windows PowerShell on linux, for the program's own scripts only.
//
// It accepts exactly the command line and environment the runner builds, recognises which of
// the program's composed scripts it was given, reads standard input as those scripts do, and
// answers as they would over the simulated storage (storage.h): marker lines with CRLF line
// ends, exit code 1 after an error line and 0 otherwise. Anything it does not recognise fails
// loudly: a "psim: " line on standard error and exit code 2, with no marker line.
#include "base/secret.h"
#include "platform/text.h"
#include "powershell/script_exchange.h"
#include "powershell/scripts.h"
#include "storage.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellary::psim {
namespace {

constexpr int exit_refused = 2;

// An error a script step raises: it travels to the error wrapper like a PowerShell error.
struct ScriptFailure {
    std::string code;
    std::string message;
};

[[noreturn]] void fail(std::string code, std::string message) {
    throw ScriptFailure{std::move(code), std::move(message)};
}

// Standard input as .NET's Console.In hands it to the scripts.
class Input {
public:
    void close() {
        std::fclose(stdin);
        closed_ = true;
    }
    // TextReader.ReadLine: up to a line feed, a carriage return or both; none at the end.
    std::optional<std::string> read_line() {
        std::string line;
        int c = next();
        if (c < 0) {
            return std::nullopt;
        }
        while (c >= 0 && c != '\n' && c != '\r') {
            line.push_back(static_cast<char>(c));
            c = next();
        }
        if (c == '\r' && peek() == '\n') {
            (void)next();
        }
        return line;
    }
    // Read-Password: characters up to a line feed or the end, carriage returns skipped.
    std::string read_password() {
        std::string password;
        for (int c = next(); c >= 0 && c != '\n'; c = next()) {
            if (c != '\r') {
                password.push_back(static_cast<char>(c));
            }
        }
        return password;
    }

private:
    int next() {
        if (pending_) {
            return std::exchange(pending_, std::nullopt).value();
        }
        return closed_ ? -1 : std::getchar();
    }
    int peek() {
        if (!pending_) {
            pending_ = closed_ ? -1 : std::getchar();
        }
        return *pending_;
    }

    bool closed_ = false;
    std::optional<int> pending_;
};

struct Answer {
    std::vector<std::string> lines;
    int exit_code = 0;
};

void write_stream(std::FILE* stream, std::string_view bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stream);
    std::fflush(stream);
}

[[noreturn]] void refuse(const std::string& reason) {
    write_stream(stderr, "psim: " + reason + "\r\n");
    std::exit(exit_refused);
}

std::string windows_root_of(char** envp) {
    for (char** entry = envp; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("SystemRoot=")) {
            return std::string(text.substr(11));
        }
    }
    refuse("SystemRoot is not set");
}

// Exactly the variables the runner sets, with the values it derives from SystemRoot, sorted
// by name without regard to case; PELLARY_PREFIX belongs to the host, not to Windows.
void check_environment(char** envp, const std::string& w) {
    const std::string s = w + "\\System32";
    const std::vector<std::pair<std::string, std::optional<std::string>>> expected = {
        {"ComSpec", s + "\\cmd.exe"},
        {"NUMBER_OF_PROCESSORS", std::nullopt},
        {"OS", std::nullopt},
        {"PATH", s + ";" + s + "\\Wbem;" + s + "\\WindowsPowerShell\\v1.0"},
        {"PATHEXT", ".COM;.EXE;.BAT;.CMD"},
        {"PROCESSOR_ARCHITECTURE", std::nullopt},
        {"PSModulePath", s + "\\WindowsPowerShell\\v1.0\\Modules"},
        {"SystemDrive", std::nullopt},
        {"SystemRoot", w},
        {"TEMP", w + "\\Temp"},
        {"TMP", w + "\\Temp"},
        {"windir", w},
    };
    std::vector<bool> seen(expected.size(), false);
    std::size_t last = 0;
    for (char** entry = envp; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        const std::size_t equals = text.find('=');
        const std::string name = text.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : text.substr(equals + 1);
        if (name == "PELLARY_PREFIX") {
            continue;
        }
        const auto found = std::ranges::find_if(
            expected, [&name](const auto& variable) { return variable.first == name; });
        if (found == expected.end()) {
            refuse("unexpected environment variable " + name);
        }
        const std::size_t index = static_cast<std::size_t>(found - expected.begin());
        if (found->second && *found->second != value) {
            refuse("environment variable " + name + " is " + value);
        }
        if (seen[index] || (last > 0 && index < last)) {
            refuse("environment variable " + name + " is out of order");
        }
        seen[index] = true;
        last = index;
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (expected[i].second && !seen[i]) {
            refuse("the environment lacks " + expected[i].first);
        }
    }
}

std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    std::uint32_t group = 0;
    int bits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        int value = -1;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= 'a' && c <= 'z') {
            value = c - 'a' + 26;
        } else if (c >= '0' && c <= '9') {
            value = c - '0' + 52;
        } else if (c == '+') {
            value = 62;
        } else if (c == '/') {
            value = 63;
        } else if (c == '=') {
            ++padding;
            continue;
        }
        if (value < 0 || padding > 0) {
            return std::nullopt;
        }
        group = (group << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((group >> bits) & 0xFF));
        }
    }
    if (text.size() % 4 != 0 || padding > 2) {
        return std::nullopt;
    }
    return out;
}

ScriptOp recognise_script(int argc, char** argv, const std::string& w) {
    const std::string program = w + "\\System32\\WindowsPowerShell\\v1.0\\powershell.exe";
    const std::vector<std::string> expected = {program,           "-NoLogo",          "-NoProfile",
                                               "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                               "-EncodedCommand"};
    if (argc != static_cast<int>(expected.size()) + 1) {
        refuse("expected 8 command-line arguments, got " + std::to_string(argc));
    }
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (argv[i] != expected[i]) {
            refuse("argument " + std::to_string(i) + " is \"" + argv[i] + "\", expected \"" +
                   expected[i] + "\"");
        }
    }
    const auto bytes = decode_base64(argv[7]);
    if (!bytes || bytes->size() % 2 != 0) {
        refuse("the encoded command is not Base64 of UTF-16LE text");
    }
    std::u16string units;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        units.push_back(static_cast<char16_t>(static_cast<unsigned char>((*bytes)[i]) |
                                              (static_cast<unsigned char>((*bytes)[i + 1]) << 8)));
    }
    const std::string script = to_utf8_lossy(units);
    for (const ScriptOp op : script_ops) {
        if (script == compose_script(op)) {
            return op;
        }
    }
    refuse("the encoded command is none of Pellary's composed scripts");
}

struct VaultVolume {
    std::optional<char> letter;
    std::string mount_point;
};

// Get-VaultVolume over the simulated disk.
VaultVolume vault_volume(Storage& storage, const std::string& identity) {
    const Volume* volume = storage.volume(identity);
    const int partitions = volume == nullptr ? 0 : volume->partitions;
    if (partitions != 1) {
        fail("invalid_response", "This Pellary disk has " + std::to_string(partitions) +
                                     " data partitions instead of one.");
    }
    const Attachment* attached = storage.attachment(identity);
    VaultVolume result;
    result.letter = attached->letter;
    result.mount_point =
        result.letter ? std::string(1, *result.letter) + ":" : "\\\\?\\Volume{" + identity + "}\\";
    return result;
}

// Get-VaultState.
nlohmann::json vault_state(Storage& storage, const std::string& identity) {
    const Attachment* attached = storage.attachment(identity);
    if (attached == nullptr) {
        return {{"attached", false}};
    }
    const VaultVolume volume = vault_volume(storage, identity);
    const Volume& bit_locker = *storage.volume(identity);
    nlohmann::json state = {{"attached", true},
                            {"disk", attached->disk},
                            {"driveLetter", nullptr},
                            {"lockStatus", attached->lock_status},
                            {"protectionStatus", bit_locker.protection_status},
                            {"volumeStatus", bit_locker.volume_status},
                            {"autoUnlock", bit_locker.auto_unlock}};
    if (volume.letter) {
        state["driveLetter"] = volume.mount_point;
    }
    return state;
}

std::string request_path(const nlohmann::json& request) {
    if (!request.is_object() || !request.contains("path") || !request["path"].is_string() ||
        request["path"].get<std::string>().empty()) {
        fail("failed", "Cannot validate argument on parameter 'ImagePath'. The argument is null or "
                       "empty. Provide an argument that is not null or empty, and then try the "
                       "command again.");
    }
    return request["path"].get<std::string>();
}

// Get-DiskImage: the identity of the image file.
std::string vault_image(const std::string& path) {
    auto identity = Storage::identity_of(WinPath::from_utf8(path));
    if (!identity) {
        fail("failed", system_message(identity.error().code()));
    }
    return *identity;
}

std::int64_t detach_delay() {
    const auto delay = fault(Fault::DetachDelay);
    return delay ? std::stoll(*delay) : 0;
}

nlohmann::json run_status(Storage& storage, const nlohmann::json& request) {
    return vault_state(storage, vault_image(request_path(request)));
}

nlohmann::json run_unlock(Storage& storage, const nlohmann::json& request,
                          const std::string& password) {
    const std::string path = request_path(request);
    const std::string identity = vault_image(path);
    bool attached_here = false;
    if (storage.attachment(identity) == nullptr) {
        storage.attach(identity, path);
        attached_here = true;
    }
    try {
        VaultVolume volume = vault_volume(storage, identity);
        Volume bit_locker = *storage.volume(identity);
        if (bit_locker.volume_status == "FullyDecrypted") {
            fail("unencrypted", "This disk image is not encrypted. Create an encrypted Pellary to "
                                "protect these files.");
        }
        if (storage.attachment(identity)->lock_status == "Unlocked" &&
            bit_locker.protection_status != "On") {
            bit_locker.protection_status = "On";
            storage.set_volume(identity, bit_locker);
            if (fault(Fault::Busy)) {
                fail(
                    "busy",
                    "A file in Pellary is still open in another app. Close it, then unlock again.");
            }
            storage.set_lock_status(identity, "Locked");
        }
        if (storage.attachment(identity)->lock_status == "Locked") {
            if (!Storage::password_matches(bit_locker, password)) {
                fail("bad_password", "That password did not unlock this Pellary.");
            }
            storage.set_lock_status(identity, "Unlocked");
        }
        if (bit_locker.auto_unlock) {
            bit_locker.auto_unlock = false;
            storage.set_volume(identity, bit_locker);
        }
        if (!volume.letter) {
            storage.assign_letter(identity);
            volume = vault_volume(storage, identity);
            if (!volume.letter) {
                fail("invalid_response", "Windows did not assign a drive letter to this Pellary.");
            }
        }
        return vault_state(storage, identity);
    } catch (const ScriptFailure&) {
        if (attached_here) {
            storage.detach(identity, detach_delay());
        }
        throw;
    }
}

nlohmann::json run_lock(Storage& storage, const nlohmann::json& request) {
    const std::string path = request_path(request);
    const std::string identity = vault_image(path);
    if (storage.attachment(identity) == nullptr) {
        return {{"attached", false}};
    }
    std::optional<VaultVolume> volume;
    try {
        volume = vault_volume(storage, identity);
    } catch (const ScriptFailure&) {
        volume.reset();
    }
    if (volume) {
        Volume bit_locker = *storage.volume(identity);
        if (storage.attachment(identity)->lock_status == "Unlocked" &&
            bit_locker.volume_status != "FullyDecrypted") {
            if (bit_locker.protection_status != "On") {
                bit_locker.protection_status = "On";
                storage.set_volume(identity, bit_locker);
            }
            if (fault(Fault::Busy)) {
                fail("busy", "A file in Pellary is still open in another app. Close it, then lock "
                             "again.");
            }
            storage.set_lock_status(identity, "Locked");
        }
    }
    storage.detach(identity, detach_delay());
    return {{"attached", storage.attachment(identity) != nullptr}};
}

// Lines of junk before the marker: text, lines that nearly are markers, and bytes that are not
// UTF-8, until `size` bytes have been written.
std::string junk(std::size_t size) {
    static constexpr std::string_view pieces[] = {
        "WARNING: something PowerShell said\r\n",  "pellary_result {\"attached\":true}\r\n",
        " PELLARY_RESULT {\"attached\":true}\r\n", "PELLARY_RESULT\r\n",
        "\xff\xfe\x80 not UTF-8 \xe2\x82\r\n",
    };
    std::string text;
    for (std::size_t i = 0; text.size() < size; ++i) {
        text += pieces[i % std::size(pieces)];
    }
    return text;
}

void hang() {
    std::this_thread::sleep_for(std::chrono::hours(1));
}

Answer answer(ScriptOp op, Input& input) {
    // The prelude reads the request line before anything else.
    const auto line = input.read_line();
    nlohmann::json request;
    std::optional<ScriptFailure> early;
    if (!line) {
        early = ScriptFailure{"failed", "Cannot bind argument to parameter 'InputObject' because "
                                        "it is null."};
    } else {
        request = nlohmann::json::parse(decode_utf8_lossy(*line), nullptr, false);
        if (request.is_discarded()) {
            early = ScriptFailure{"failed", "Invalid JSON primitive: " + *line + "."};
        }
    }
    std::string password;
    if (!early && op == ScriptOp::Unlock) {
        password = decode_utf8_lossy(input.read_password());
    }
    if (fault(Fault::HangBefore)) {
        hang();
    }

    Answer answer;
    try {
        if (early) {
            throw *early;
        }
        if (op == ScriptOp::Unlock && password.empty()) {
            fail("invalid_password", "No password was provided.");
        }
        auto storage = Storage::open();
        if (!storage) {
            refuse(storage.error().text());
        }
        nlohmann::json result;
        std::optional<ScriptFailure> failure;
        try {
            switch (op) {
            case ScriptOp::Status:
                result = run_status(*storage, request);
                break;
            case ScriptOp::Unlock:
                result = run_unlock(*storage, request, password);
                break;
            case ScriptOp::Lock:
                result = run_lock(*storage, request);
                break;
            case ScriptOp::Format:
                refuse("the format script is not simulated");
            }
        } catch (const ScriptFailure& error) {
            failure = error;
        }
        if (auto saved = storage->save(); !saved) {
            refuse(saved.error().text());
        }
        if (failure) {
            throw *failure;
        }
        answer.lines.push_back("PELLARY_RESULT " + result.dump());
    } catch (const ScriptFailure& error) {
        answer.lines.push_back(
            "PELLARY_ERROR " +
            nlohmann::json{{"message", error.message}, {"code", error.code}}.dump());
        answer.exit_code = 1;
    }
    pellary::secure_zero(password);
    return answer;
}

} // namespace
} // namespace pellary::psim

int main(int argc, char** argv, char** envp) {
    using namespace pellary::psim;
    Input input;
    if (fault(Fault::CloseInput)) {
        input.close();
    }
    const std::string windows = windows_root_of(envp);
    check_environment(envp, windows);
    const pellary::ScriptOp op = recognise_script(argc, argv, windows);

    Answer result = answer(op, input);
    if (const auto size = fault(Fault::Junk)) {
        const std::string text = junk(size->empty() ? 4096 : std::stoul(*size));
        write_stream(stdout, text);
        write_stream(stderr, text);
    }
    if (const auto exit_with = fault(Fault::ExitWith)) {
        const std::size_t newline = exit_with->find('\n');
        write_stream(stderr, exit_with->substr(newline == std::string::npos ? exit_with->size()
                                                                            : newline + 1));
        return std::stoi(exit_with->substr(0, newline));
    }
    if (fault(Fault::NoMarker)) {
        result.lines = {"Done."};
    }
    for (const std::string& line : result.lines) {
        write_stream(stdout, line + "\r\n");
    }
    if (fault(Fault::HangAfter)) {
        hang();
    }
    return result.exit_code;
}
