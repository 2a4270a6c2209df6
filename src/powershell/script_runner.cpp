#include "powershell/script_runner.h"

#include "base/secret.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "platform/text.h"
#include "powershell/script_exchange.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace pellary {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto poll_interval = std::chrono::milliseconds(20);
// How long the system may take to close the pipes of a process tree it has just ended.
constexpr auto tree_end_grace = std::chrono::milliseconds(300);

std::atomic<InputReleaseObserver> input_release_observer{nullptr};
std::atomic<ReaderStartHook> reader_start_hook{nullptr};

// The bytes for the child's standard input, allocated once at their final size so that no copy
// of a password is left in released memory, and zeroed before release on every path.
class InputBuffer {
public:
    explicit InputBuffer(std::size_t size) : bytes_(std::make_unique<char[]>(size)), size_(size) {}
    InputBuffer(const InputBuffer&) = delete;
    InputBuffer& operator=(const InputBuffer&) = delete;
    ~InputBuffer() {
        zero();
        if (InputReleaseObserver observer = input_release_observer.load()) {
            observer(std::span<const char>(bytes_.get(), size_));
        }
    }

    void append(std::string_view text) {
        std::memcpy(bytes_.get() + used_, text.data(), text.size());
        used_ += text.size();
    }
    [[nodiscard]] std::span<const std::byte> bytes() const {
        return std::as_bytes(std::span<const char>(bytes_.get(), used_));
    }
    void zero() { secure_zero(bytes_.get(), size_); }

private:
    std::unique_ptr<char[]> bytes_;
    std::size_t size_;
    std::size_t used_ = 0;
};

bool holds_line_break_or_nul(std::string_view password) {
    return password.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A reader owns its pipe end and runs on by itself; whoever still wants its bytes waits on the
// future, and nobody has to when the run is abandoned. A thread the system refuses throws
// std::system_error out of run(): the calling worker fails, as for any lack of threads.
std::future<std::string> start_reader(PipeEnd pipe) {
    if (ReaderStartHook hook = reader_start_hook.load()) {
        hook();
    }
    std::promise<std::string> promise;
    std::future<std::string> bytes = promise.get_future();
    std::thread([pipe = std::move(pipe), promise = std::move(promise)]() mutable {
        // A read error ends the reading; a reader that failed yields no bytes.
        std::string read = read_to_end(pipe).value_or(std::string());
        pipe.reset(); // closed before anyone is told
        promise.set_value(std::move(read));
    }).detach();
    return bytes;
}

// True when the reader has reached the end of its pipe by `deadline`.
bool done_by(const std::future<std::string>& bytes, Clock::time_point deadline) {
    return bytes.wait_until(deadline) == std::future_status::ready;
}

// What a reader collected; one that has not reached its end yields no bytes, as a failed one.
std::string collected(std::future<std::string>& bytes) {
    return done_by(bytes, Clock::now()) ? bytes.get() : std::string();
}

std::u16string upper_ascii(std::u16string_view text) {
    std::u16string upper(text);
    for (char16_t& c : upper) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return upper;
}

VaultError start_failure(const IoError& error) {
    return VaultError::failed("Could not start Windows PowerShell: " + error.text());
}

} // namespace

WinPath powershell_program(const WinPath& windows_dir) {
    return windows_dir.join(u"System32\\WindowsPowerShell\\v1.0\\powershell.exe");
}

std::string encode_script(std::string_view script) {
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    for (const char16_t unit : to_utf16(script)) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t left = bytes.size() - i;
        auto byte = [&](std::size_t k) {
            return k < left ? static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + k]))
                            : 0u;
        };
        const std::uint32_t group = (byte(0) << 16) | (byte(1) << 8) | byte(2);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(left > 1 ? alphabet[(group >> 6) & 63] : '=');
        out.push_back(left > 2 ? alphabet[group & 63] : '=');
    }
    return out;
}

std::u16string powershell_command_line(const WinPath& windows_dir, ScriptOp op) {
    std::u16string line = u"\"" + powershell_program(windows_dir).units() + u"\"";
    const std::u16string encoded = to_utf16(encode_script(compose_script(op)));
    for (const std::u16string_view argument :
         {std::u16string_view(u"-NoLogo"), std::u16string_view(u"-NoProfile"),
          std::u16string_view(u"-NonInteractive"), std::u16string_view(u"-ExecutionPolicy"),
          std::u16string_view(u"Bypass"), std::u16string_view(u"-EncodedCommand"),
          std::u16string_view(encoded)}) {
        line += u' ';
        line += argument;
    }
    return line;
}

std::vector<EnvironmentVariable> powershell_environment(const WinPath& windows_dir,
                                                        const EnvironmentLookup& lookup) {
    const std::u16string w = to_utf16(windows_dir.text());
    const std::u16string s = w + u"\\System32";
    std::vector<EnvironmentVariable> variables = {
        {u"SystemRoot", w},
        {u"windir", w},
        {u"PATH", s + u";" + s + u"\\Wbem;" + s + u"\\WindowsPowerShell\\v1.0"},
        {u"PSModulePath", s + u"\\WindowsPowerShell\\v1.0\\Modules"},
        {u"TEMP", w + u"\\Temp"},
        {u"TMP", w + u"\\Temp"},
        {u"ComSpec", s + u"\\cmd.exe"},
        {u"PATHEXT", u".COM;.EXE;.BAT;.CMD"},
    };
    for (const std::u16string_view name :
         {u"SystemDrive", u"NUMBER_OF_PROCESSORS", u"PROCESSOR_ARCHITECTURE", u"OS"}) {
        if (auto value = lookup(name); value && is_valid_utf16(*value)) {
            variables.push_back({std::u16string(name), std::move(*value)});
        }
    }
    return variables;
}

std::u16string environment_block(std::vector<EnvironmentVariable> variables) {
    std::ranges::sort(variables, [](const auto& a, const auto& b) {
        return upper_ascii(a.name) < upper_ascii(b.name);
    });
    std::u16string block;
    for (const EnvironmentVariable& variable : variables) {
        block += variable.name + u"=" + variable.value;
        block.push_back(u'\0');
    }
    block.push_back(u'\0');
    return block;
}

void set_input_release_observer(InputReleaseObserver observer) {
    input_release_observer.store(observer);
}

void set_reader_start_hook(ReaderStartHook hook) {
    reader_start_hook.store(hook);
}

VaultResult<nlohmann::json> run_powershell(const WinPath& windows_dir, ScriptOp op,
                                           const nlohmann::json& request,
                                           std::optional<std::string_view> password,
                                           std::chrono::nanoseconds time_limit) {
    if (time_limit <= std::chrono::nanoseconds::zero()) {
        return std::unexpected(VaultError(VaultError::Kind::Timeout));
    }
    if (password && holds_line_break_or_nul(*password)) {
        return std::unexpected(VaultError(VaultError::Kind::InvalidPassword));
    }

    const std::string request_line = request_json(request);
    const std::size_t input_size = request_line.size() + 1 + (password ? password->size() + 1 : 0);

    // The input pipe holds the whole input, so writing it never waits for the child: a child
    // that does not read cannot stall the run before its deadline starts.
    auto input = create_pipe(static_cast<std::uint32_t>(std::max<std::size_t>(input_size, 4096)));
    if (!input) {
        return std::unexpected(start_failure(input.error()));
    }
    auto output = create_pipe(0);
    if (!output) {
        return std::unexpected(start_failure(output.error()));
    }
    auto error_output = create_pipe(0);
    if (!error_output) {
        return std::unexpected(start_failure(error_output.error()));
    }

    auto child = create_process({
        .application = powershell_program(windows_dir),
        .command_line = powershell_command_line(windows_dir, op),
        .environment = environment_block(powershell_environment(windows_dir, environment_variable)),
        // Not the program's current folder: a child holds its current folder open, which could
        // keep that folder's volume from being dismounted, and an elevated PowerShell should not
        // start in a folder the user controls.
        .current_directory = windows_dir.join(u"System32"),
        .creation_flags = win::create_no_window | win::create_unicode_environment,
        .std_handles = StdHandles{input->read, output->write, error_output->write},
        // Whatever the child starts ends with it, so nothing can hold its pipes past the run.
        .tree = ProcessTree::Whole,
    });
    // The child holds its own copies now; ours would keep the readers from seeing the end.
    input->read.reset();
    output->write.reset();
    error_output->write.reset();
    if (!child) {
        return std::unexpected(start_failure(child.error()));
    }

    std::optional<IoError> write_error;
    {
        InputBuffer buffer(input_size);
        buffer.append(request_line);
        buffer.append("\n");
        if (password) {
            buffer.append(*password);
            buffer.append("\n");
        }
        if (auto written = write_all(input->write, buffer.bytes()); !written) {
            write_error = written.error();
        }
        buffer.zero();
    }
    input->write.reset();

    // When the second reader cannot start, the child's owner going away ends its tree, and the
    // first reader then sees the end of its pipe.
    std::future<std::string> output_bytes = start_reader(std::move(output->read));
    std::future<std::string> error_bytes = start_reader(std::move(error_output->read));

    const auto deadline = Clock::now() + time_limit;
    for (;;) {
        auto state = child->wait(0);
        if (!state) {
            child->disown();
            return std::unexpected(vault_error_from_io(state.error()));
        }
        if (*state == WaitResult::Ended) {
            break;
        }
        if (Clock::now() >= deadline) {
            (void)child->terminate(1);
            (void)child->wait(win::infinite);
            (void)child->exit_code();
            return std::unexpected(VaultError(VaultError::Kind::Timeout));
        }
        std::this_thread::sleep_for(poll_interval);
    }
    auto exit_code = child->exit_code();
    if (!exit_code) {
        child->disown();
        return std::unexpected(vault_error_from_io(exit_code.error()));
    }

    // The readers reach their ends once every process holding the pipes has closed them, which a
    // process the child started may put off: the deadline bounds this wait too, and then the
    // child's tree is ended.
    if (!done_by(output_bytes, deadline) || !done_by(error_bytes, deadline)) {
        (void)child->terminate(1);
        const auto grace_end = Clock::now() + tree_end_grace;
        (void)done_by(output_bytes, grace_end);
        (void)done_by(error_bytes, grace_end);
    }
    const std::string out = decode_utf8_lossy(collected(output_bytes));
    const std::string err = decode_utf8_lossy(collected(error_bytes));
    if (write_error) {
        return std::unexpected(
            VaultError::failed("Could not send the request to PowerShell: " + write_error->text()));
    }
    return parse_script_output(out, err, *exit_code == 0 ? ChildExit::Zero : ChildExit::NonZero);
}

VaultResult<nlohmann::json> PowerShellRunner::run(ScriptOp op, const nlohmann::json& request,
                                                  std::optional<std::string_view> password,
                                                  std::chrono::nanoseconds time_limit) const {
    return run_powershell(windows_dir(), op, request, password, time_limit);
}

} // namespace pellary
