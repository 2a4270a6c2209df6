// Fakes of the controller's collaborators: a scripted backend that records its calls (and can
// hold one at a latch), an opener and a dialog facility.
#pragma once

#include "host/dialogs.h"
#include "model/vault_backend.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace pellary::testing {

// One call as the backend received it. The password is empty for calls that take none. Equality
// compares all three fields, so tests can compare whole call lists.
struct BackendCall {
    std::string operation;
    std::string path;
    std::string password; // as the backend saw it during the call
    friend bool operator==(const BackendCall& a, const BackendCall& b) {
        return a.operation == b.operation && a.path == b.path && a.password == b.password;
    }
};

// Each *_result field is what the matching method answers. Unlock starts out failing with
// BadPassword, and status starts out as a detached disk.
class FakeBackend final : public VaultBackend {
public:
    VaultResult<void> create_result;
    VaultResult<void> check_result;
    VaultResult<UnlockResult> unlock_result =
        std::unexpected(VaultError(VaultError::Kind::BadPassword));
    VaultResult<DiskStatus> status_result = DiskStatus(DetachedDisk{});
    VaultResult<void> lock_result;
    VaultResult<void> verify_result;
    // Action run inside create, e.g. to leave a file behind.
    std::function<void()> on_create;
    // Told of every call as it starts.
    std::function<void(const char*)> on_call;

    VaultResult<void> create(const WinPath& path, std::string_view password) override {
        // The call is recorded before on_create runs, so on_create already finds it in calls().
        record("create", path, password);
        if (on_create) {
            on_create();
        }
        return create_result;
    }
    VaultResult<void> check(const WinPath& path) override {
        record("check", path);
        return check_result;
    }
    VaultResult<UnlockResult> unlock(const WinPath& path, std::string_view password) override {
        record("unlock", path, password);
        return unlock_result;
    }
    VaultResult<DiskStatus> status(const WinPath& path) override {
        record("status", path);
        // Only status can be held, and it is recorded first, so a held call already appears in
        // calls() while it waits.
        wait_if_held();
        return status_result;
    }
    VaultResult<void> lock(const WinPath& path) override {
        record("lock", path);
        return lock_result;
    }
    VaultResult<void> verify_protection(const WinPath& path,
                                        const std::optional<AttachedDisk>& disk) override {
        // When given a disk record, the call is logged as "verify(record)" and answered by
        // protection_of(disk); verify_result only answers calls without one.
        record(disk ? "verify(record)" : "verify", path);
        if (disk) {
            return protection_of(*disk);
        }
        return verify_result;
    }

    // Returns a copy taken under the mutex, so a test can read it while another thread is still
    // making calls.
    std::vector<BackendCall> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // The next status call waits until release().
    void hold_status() {
        std::lock_guard lock(mutex_);
        held_ = true;
    }
    // Blocks until a status call is actually parked, so a test can act while that call is in
    // flight.
    void wait_until_held() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return waiting_; });
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_ = false;
        changed_.notify_all();
    }

private:
    void record(const char* operation, const WinPath& path, std::string_view password = {}) {
        std::lock_guard lock(mutex_);
        calls_.push_back({operation, path.text(), std::string(password)});
        // on_call runs with mutex_ held, so it must not call calls(), hold_status() or release()
        // on this backend; the mutex is not recursive and would deadlock.
        if (on_call) {
            on_call(operation);
        }
    }
    void wait_if_held() {
        std::unique_lock lock(mutex_);
        if (!held_) {
            return;
        }
        // Setting waiting_ and notifying wakes wait_until_held. waiting_ is cleared again once the
        // call is released, so a later wait needs a new hold.
        waiting_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !held_; });
        waiting_ = false;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BackendCall> calls_;
    bool held_ = false;
    bool waiting_ = false;
};

class FakeOpener final : public FolderOpener {
public:
    std::optional<IoError> failure;
    std::vector<std::string> opened;
    std::function<void()> on_open;
    // Every folder is recorded, even when the open then fails, and on_open runs before the failure
    // is returned.
    IoResult<void> open(const WinPath& folder) override {
        opened.push_back(folder.text());
        if (on_open) {
            on_open();
        }
        if (failure) {
            return std::unexpected(*failure);
        }
        return {};
    }
};

class FakeDialogs final : public host::Dialogs {
public:
    std::optional<WinPath> chosen;
    std::vector<host::DialogRequest> requests;
    int shown = 0;
    // Counts and records every request. The answer is the single chosen path, or an empty list
    // when none is set.
    std::vector<WinPath> show(const host::Window&, const host::DialogRequest& request) override {
        ++shown;
        requests.push_back(request);
        if (!chosen) {
            return {};
        }
        return {*chosen};
    }
};

} // namespace pellary::testing
