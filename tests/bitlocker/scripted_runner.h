// A ScriptRunner that answers from a script of steps instead of starting PowerShell, and
// records every run it was asked for.
#pragma once

#include "powershell/script_runner.h"

#include <chrono>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pellary {

// Lets GoogleTest print a result as its value or its error.
template <typename T>
void PrintTo(const VaultResult<T>& result, std::ostream* out) {
    if (result) {
        if constexpr (std::is_void_v<T>) {
            *out << "success";
        } else {
            *out << "success: " << ::testing::PrintToString(*result);
        }
    } else {
        *out << "VaultError(" << static_cast<int>(result.error().kind()) << ", \""
             << result.error().text() << "\")";
    }
}

} // namespace pellary

namespace pellary::testing {

struct ScriptRun {
    ScriptOp op;
    nlohmann::json request;
    std::optional<std::string> password;
    std::chrono::nanoseconds time_limit;
};

struct Step {
    VaultResult<nlohmann::json> answer;
    // How long the run takes; a run that needs longer than its limit answers Timeout at the limit.
    std::chrono::nanoseconds takes{0};
    // Done while the run is going, e.g. to write the file the format script would leave.
    std::function<void(const ScriptRun&)> effect;
};

class ScriptedRunner final : public ScriptRunner {
public:
    // Answers in order; once they are used up, every run answers `fallback` (when set) or
    // fails the test.
    ScriptedRunner& then(VaultResult<nlohmann::json> answer,
                         std::chrono::nanoseconds takes = std::chrono::nanoseconds(0)) {
        return then(Step{std::move(answer), takes, {}});
    }
    ScriptedRunner& then(Step step) {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        return *this;
    }
    void set_fallback(Step step) {
        std::lock_guard lock(mutex_);
        fallback_ = std::move(step);
    }

    [[nodiscard]] VaultResult<nlohmann::json>
    run(ScriptOp op, const nlohmann::json& request, std::optional<std::string_view> password,
        std::chrono::nanoseconds time_limit) const override {
        ScriptRun run{op, request, password ? std::optional<std::string>(*password) : std::nullopt,
                      time_limit};
        Step step;
        {
            std::lock_guard lock(mutex_);
            runs_.push_back(run);
            if (!steps_.empty()) {
                step = std::move(steps_.front());
                steps_.pop_front();
            } else if (fallback_) {
                step = *fallback_;
            } else {
                ADD_FAILURE() << "an unscripted run of script " << static_cast<int>(op);
                return std::unexpected(VaultError::failed("unscripted run"));
            }
        }
        if (step.effect) {
            step.effect(run);
        }
        const auto started = std::chrono::steady_clock::now();
        if (step.takes > time_limit) {
            pause_until(started + time_limit);
            return std::unexpected(VaultError(VaultError::Kind::Timeout));
        }
        pause_until(started + step.takes);
        return step.answer;
    }

    [[nodiscard]] std::vector<ScriptRun> runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    [[nodiscard]] std::vector<ScriptOp> ops() const {
        std::vector<ScriptOp> ops;
        for (const ScriptRun& run : runs()) {
            ops.push_back(run.op);
        }
        return ops;
    }

private:
    // Sleeps can end early under Wine; the clock decides.
    static void pause_until(std::chrono::steady_clock::time_point until) {
        for (auto now = std::chrono::steady_clock::now(); now < until;
             now = std::chrono::steady_clock::now()) {
            std::this_thread::sleep_for(until - now);
        }
    }

    mutable std::mutex mutex_;
    mutable std::deque<Step> steps_;
    std::optional<Step> fallback_;
    mutable std::vector<ScriptRun> runs_;
};

// Status objects as the scripts answer them.
namespace answers {

inline nlohmann::json detached() {
    return {{"attached", false}};
}
inline nlohmann::json attached(std::string lock_status, std::string protection_status,
                               std::string volume_status, std::optional<std::string> letter) {
    nlohmann::json status = {{"attached", true},
                             {"disk", 3u},
                             {"lockStatus", std::move(lock_status)},
                             {"protectionStatus", std::move(protection_status)},
                             {"volumeStatus", std::move(volume_status)},
                             {"autoUnlock", false}};
    status["driveLetter"] = letter ? nlohmann::json(*letter) : nlohmann::json(nullptr);
    return status;
}
inline nlohmann::json unlocked() {
    return attached("Unlocked", "On", "FullyEncrypted", "E:");
}
inline nlohmann::json unlocked_without_letter() {
    return attached("Unlocked", "On", "FullyEncrypted", std::nullopt);
}
inline nlohmann::json locked() {
    return attached("Locked", "Unknown", "FullyEncrypted", std::nullopt);
}
inline nlohmann::json suspended() {
    return attached("Unlocked", "Off", "FullyEncrypted", "E:");
}
inline nlohmann::json decrypted() {
    return attached("Unlocked", "Off", "FullyDecrypted", "E:");
}

} // namespace answers

} // namespace pellary::testing
