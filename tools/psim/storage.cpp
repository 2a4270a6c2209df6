#include "storage.h"

#include "platform/files.h"
#include "platform/posix/file_lock.h"
#include "platform/posix/prefix.h"
#include "platform/win_constants.h"
#include "sha256.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

namespace pellary::psim {
namespace {

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 15]);
    }
    return out;
}

std::string unhex(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::string verifier_of(std::string_view salt_hex, std::string_view password) {
    const auto digest = sha256(unhex(salt_hex) + std::string(password));
    return hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::filesystem::path state_file() {
    return psim_folder() / "state.json";
}

std::filesystem::path drive_link(char letter) {
    return std::filesystem::path(posix::prefix_dir()) / "dosdevices" /
           (std::string(1, static_cast<char>(std::tolower(static_cast<unsigned char>(letter)))) +
            ":");
}

nlohmann::json to_json(const Volume& volume) {
    return {{"salt", volume.salt},
            {"verifier", volume.verifier},
            {"protectionStatus", volume.protection_status},
            {"volumeStatus", volume.volume_status},
            {"autoUnlock", volume.auto_unlock},
            {"partitions", volume.partitions}};
}

Volume volume_from_json(const nlohmann::json& json) {
    Volume volume;
    volume.salt = json.value("salt", "");
    volume.verifier = json.value("verifier", "");
    volume.protection_status = json.value("protectionStatus", "On");
    volume.volume_status = json.value("volumeStatus", "FullyEncrypted");
    volume.auto_unlock = json.value("autoUnlock", false);
    volume.partitions = json.value("partitions", 1);
    return volume;
}

nlohmann::json to_json(const Attachment& attachment) {
    nlohmann::json json = {{"path", attachment.path},
                           {"disk", attachment.disk},
                           {"lockStatus", attachment.lock_status},
                           {"letter", nullptr},
                           {"detachAt", nullptr}};
    if (attachment.letter) {
        json["letter"] = std::string(1, *attachment.letter);
    }
    if (attachment.detach_at) {
        json["detachAt"] = *attachment.detach_at;
    }
    return json;
}

Attachment attachment_from_json(const nlohmann::json& json) {
    Attachment attachment;
    attachment.path = json.value("path", "");
    attachment.disk = json.value("disk", 0u);
    attachment.lock_status = json.value("lockStatus", "Locked");
    if (json.contains("letter") && json["letter"].is_string()) {
        attachment.letter = json["letter"].get<std::string>().at(0);
    }
    if (json.contains("detachAt") && json["detachAt"].is_number()) {
        attachment.detach_at = json["detachAt"].get<std::int64_t>();
    }
    return attachment;
}

std::string_view fault_name(Fault fault) {
    switch (fault) {
    case Fault::HangBefore:
        return "hang-before";
    case Fault::HangAfter:
        return "hang-after";
    case Fault::NoMarker:
        return "no-marker";
    case Fault::Junk:
        return "junk";
    case Fault::ExitWith:
        return "exit-with";
    case Fault::CloseInput:
        return "close-input";
    case Fault::Busy:
        return "busy";
    case Fault::DetachDelay:
        return "detach-delay";
    }
    return "unknown";
}

} // namespace

std::filesystem::path psim_folder() {
    return std::filesystem::path(posix::prefix_dir()) / "psim";
}

IoResult<Storage> Storage::open() {
    std::error_code ignored;
    std::filesystem::create_directories(psim_folder() / "volumes", ignored);
    Storage storage;
    auto lock = posix::lock_file((psim_folder() / "state.lock").string());
    if (!lock) {
        return std::unexpected(IoError::with_text("psim: cannot lock the simulated storage"));
    }
    storage.lock_ = std::move(*lock);
    std::ifstream in(state_file());
    if (in) {
        const nlohmann::json state = nlohmann::json::parse(in, nullptr, false);
        if (state.is_object() && state.contains("volumes") && state.contains("attached")) {
            for (const auto& [identity, volume] : state["volumes"].items()) {
                storage.volumes_[identity] = volume_from_json(volume);
            }
            for (const auto& [identity, attachment] : state["attached"].items()) {
                storage.attachments_[identity] = attachment_from_json(attachment);
            }
        }
    }
    // A detach shows once its moment has come.
    const std::int64_t now = now_ms();
    std::erase_if(storage.attachments_, [now](const auto& entry) {
        return entry.second.detach_at && *entry.second.detach_at <= now;
    });
    return storage;
}

IoResult<std::string> Storage::identity_of(const WinPath& image) {
    auto file = create_file(image, win::file_read_attributes,
                            win::file_share_read | win::file_share_write | win::file_share_delete,
                            win::open_existing, 0);
    if (!file) {
        return std::unexpected(file.error());
    }
    auto information = get_file_information(*file);
    if (!information) {
        return std::unexpected(information.error());
    }
    return std::to_string(information->volume_serial) + "-" +
           std::to_string(information->file_index);
}

Volume* Storage::volume(const std::string& identity) {
    const auto found = volumes_.find(identity);
    return found == volumes_.end() ? nullptr : &found->second;
}

Attachment* Storage::attachment(const std::string& identity) {
    const auto found = attachments_.find(identity);
    return found == attachments_.end() ? nullptr : &found->second;
}

void Storage::attach(const std::string& identity, const std::string& path) {
    std::uint32_t disk = 1; // disk 0 is the system's own
    while (std::ranges::any_of(attachments_,
                               [disk](const auto& entry) { return entry.second.disk == disk; })) {
        ++disk;
    }
    Attachment attachment;
    attachment.path = path;
    attachment.disk = disk;
    const Volume* volume = this->volume(identity);
    const bool protected_volume = volume != nullptr && volume->protection_status == "On" &&
                                  volume->volume_status != "FullyDecrypted";
    attachment.lock_status = protected_volume ? "Locked" : "Unlocked";
    attachments_[identity] = attachment;
}

void Storage::detach(const std::string& identity, std::int64_t delay_ms) {
    Attachment* attached = attachment(identity);
    if (attached == nullptr) {
        return;
    }
    if (attached->letter) {
        (void)posix::remove_drive_link(*attached->letter);
    }
    if (delay_ms > 0) {
        attached->letter.reset();
        attached->detach_at = now_ms() + delay_ms;
    } else {
        attachments_.erase(identity);
    }
}

void Storage::set_lock_status(const std::string& identity, const std::string& lock_status) {
    if (Attachment* attached = attachment(identity)) {
        attached->lock_status = lock_status;
        sync_drive_link(identity);
    }
}

void Storage::assign_letter(const std::string& identity) {
    Attachment* attached = attachment(identity);
    if (attached == nullptr || attached->letter) {
        return;
    }
    for (char letter = 'D'; letter <= 'Y'; ++letter) {
        std::error_code ignored;
        const bool in_use = std::filesystem::is_symlink(drive_link(letter), ignored) ||
                            std::ranges::any_of(attachments_, [letter](const auto& entry) {
                                return entry.second.letter == letter;
                            });
        if (!in_use) {
            attached->letter = letter;
            break;
        }
    }
    sync_drive_link(identity);
}

void Storage::set_volume(const std::string& identity, Volume volume) {
    volumes_[identity] = std::move(volume);
}

void Storage::sync_drive_link(const std::string& identity) {
    const Attachment* attached = attachment(identity);
    if (attached == nullptr || !attached->letter) {
        return;
    }
    // A locked volume keeps its letter, but nothing can be reached through it.
    if (attached->lock_status == "Unlocked") {
        std::error_code ignored;
        std::filesystem::create_directories(volume_folder(identity), ignored);
        (void)posix::set_drive_link(*attached->letter, volume_folder(identity).string());
    } else {
        (void)posix::remove_drive_link(*attached->letter);
    }
}

bool Storage::password_matches(const Volume& volume, std::string_view password) {
    return !volume.salt.empty() && verifier_of(volume.salt, password) == volume.verifier;
}

std::filesystem::path Storage::volume_folder(const std::string& identity) {
    return psim_folder() / "volumes" / identity;
}

IoResult<void> Storage::save() {
    nlohmann::json state = {{"volumes", nlohmann::json::object()},
                            {"attached", nlohmann::json::object()}};
    for (const auto& [identity, volume] : volumes_) {
        state["volumes"][identity] = to_json(volume);
    }
    for (const auto& [identity, attachment] : attachments_) {
        state["attached"][identity] = to_json(attachment);
    }
    const std::filesystem::path temporary = state_file().string() + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << state.dump(2);
        if (!out) {
            return std::unexpected(IoError::with_text("psim: cannot write the simulated storage"));
        }
    }
    std::error_code error;
    std::filesystem::rename(temporary, state_file(), error);
    if (error) {
        return std::unexpected(IoError::with_text("psim: cannot write the simulated storage"));
    }
    return {};
}

IoResult<void> seed_vault(const WinPath& image, std::string_view password, Volume setup) {
    auto storage = Storage::open();
    if (!storage) {
        return std::unexpected(storage.error());
    }
    auto identity = Storage::identity_of(image);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    std::random_device random;
    std::string salt;
    for (int i = 0; i < 16; ++i) {
        salt.push_back(static_cast<char>(random() & 0xFF));
    }
    setup.salt = hex(salt);
    setup.verifier = verifier_of(setup.salt, password);
    std::error_code ignored;
    std::filesystem::create_directories(Storage::volume_folder(*identity), ignored);
    storage->set_volume(*identity, std::move(setup));
    return storage->save();
}

IoResult<void> attach_image(const WinPath& image) {
    auto storage = Storage::open();
    if (!storage) {
        return std::unexpected(storage.error());
    }
    auto identity = Storage::identity_of(image);
    if (!identity) {
        return std::unexpected(identity.error());
    }
    if (storage->attachment(*identity) == nullptr) {
        storage->attach(*identity, image.text());
    }
    return storage->save();
}

void set_fault(Fault fault, std::string_view content) {
    const std::filesystem::path folder = psim_folder() / "faults";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / fault_name(fault), std::ios::trunc) << content;
}

void clear_fault(Fault fault) {
    std::error_code ignored;
    std::filesystem::remove(psim_folder() / "faults" / fault_name(fault), ignored);
}

std::optional<std::string> fault(Fault fault) {
    std::ifstream in(psim_folder() / "faults" / fault_name(fault));
    if (!in) {
        return std::nullopt;
    }
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

} // namespace pellary::psim
