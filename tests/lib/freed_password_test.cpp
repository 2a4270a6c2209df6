// The password's road from the page's message to the backend, watched by allocation functions of
// this test's own: every block the C++ library frees is scanned as it is freed, and none may hold
// any piece of the password. The road is the one a window host takes: the message text is read
// in place, the call is handed to the command layer, which decodes the password and runs the
// command's body on its blocking pool.
#include "host/bridge_message.h"
#include "lib/app.h"
#include "lib/command_harness.h"
#include "lib/commands.h"
#include "model/vault_backend.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <new>
#include <string>
#include <string_view>

namespace {

// Every run of eight bytes of it occurs once in it, so any piece of eight bytes is told.
constexpr std::string_view password = "Tr0ub4dor&3 correct horse battery staple!";
constexpr std::size_t piece = 8;

std::atomic<bool> watching{false};
std::atomic<int> freed_with_password{0};

bool holds_a_piece(const char* block, std::size_t size) {
    const std::string_view bytes(block, size);
    for (std::size_t at = 0; at + piece <= password.size(); ++at) {
        if (bytes.find(password.substr(at, piece)) != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

// Each block carries its size in front of it, kept at the alignment new promises. A block starts
// as zeros, so what a scan finds was written during that block's own life.
struct alignas(alignof(std::max_align_t)) BlockHeader {
    std::size_t size;
};

void* allocate(std::size_t size) {
    auto* header = static_cast<BlockHeader*>(std::malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) {
        throw std::bad_alloc();
    }
    header->size = size;
    std::memset(header + 1, 0, size);
    return header + 1;
}

void release(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    if (watching.load() && holds_a_piece(static_cast<const char*>(block), header->size)) {
        freed_with_password.fetch_add(1);
    }
    std::free(header);
}

} // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void* block) noexcept {
    release(block);
}
void operator delete[](void* block) noexcept {
    release(block);
}
void operator delete(void* block, std::size_t) noexcept {
    release(block);
}
void operator delete[](void* block, std::size_t) noexcept {
    release(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept {
    release(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept {
    release(block);
}

namespace pellary {
namespace {

// Compares the password of an unlock in place and keeps no copy of it.
class ComparingBackend final : public VaultBackend {
public:
    std::atomic<int> matched{0};

    VaultResult<void> create(const WinPath&, std::string_view) override { return {}; }
    VaultResult<void> check(const WinPath&) override { return {}; }
    VaultResult<UnlockResult> unlock(const WinPath&, std::string_view given) override {
        compare(given);
        return std::unexpected(VaultError(VaultError::Kind::BadPassword));
    }
    VaultResult<DiskStatus> status(const WinPath&) override { return DiskStatus(DetachedDisk{}); }
    VaultResult<void> lock(const WinPath&) override { return {}; }
    VaultResult<void> verify_protection(const WinPath&,
                                        const std::optional<AttachedDisk>&) override {
        return {};
    }

private:
    void compare(std::string_view given) {
        if (given == password) {
            matched.fetch_add(1);
        }
    }
};

class FreedPassword : public ::testing::Test {
protected:
    void SetUp() override { freed_with_password = 0; }
    void TearDown() override { watching = false; }
};

TEST_F(FreedPassword, TheScanSeesAPasswordFreedWithoutZeroing) {
    watching = true;
    delete new std::string(password);
    watching = false;
    EXPECT_EQ(freed_with_password.load(), 1);
}

TEST_F(FreedPassword, NoneIsLeftFromTheMessageToTheBackend) {
    // Escapes are undone in place; a value replaced by a duplicate key is zeroed when dropped;
    // a call found malformed after its password was read leaves nothing either.
    constexpr const char* messages[] = {
        R"({"command":"unlock","args":{"password":"Tr0ub4dor&3 correct horse battery staple!"}})",
        R"({"command":"unlock","args":{"password":"Tr0ub4dor\u00263 correct horse battery )"
        R"(staple!","password":"Tr0ub4dor&3 correct horse battery staple!"}})",
        R"({"args":{"folders":[{"x":1}],"password":"Tr0ub4dor&3 correct horse battery )"
        R"(staple!"},"command":"unlock"})",
        R"({"command":"unlock","args":{"password":"Tr0ub4dor&3 correct horse battery staple!"})"
        R"( x)",
    };
    auto backend = std::make_shared<ComparingBackend>();
    int answered = 0;
    {
        VaultModel model;
        model.vault_path = WinPath(u"C:\\Vaults\\Safe.vhdx");
        model.status = status::Locked{};
        auto controller =
            std::make_shared<VaultController>(std::nullopt, backend, nullptr, std::move(model));
        host::Application application;
        application.manage(std::make_shared<App>(controller));
        for (const char* message : messages) {
            std::string text = message; // as the host receives it
            watching = true;
            if (auto read = host::take_bridge_message(text)) {
                auto pending =
                    testing::invoke(application, read->command, std::move(read->arguments));
                EXPECT_EQ(pending.get().outcome, host::Call::Outcome::Answered) << message;
                ++answered;
            }
        }
        // The application's end waits for its pool, whose jobs held the password last.
    }
    watching = false;
    EXPECT_EQ(answered, 3);
    EXPECT_EQ(backend->matched.load(), 3);
    EXPECT_EQ(freed_with_password.load(), 0);
}

} // namespace
} // namespace pellary
