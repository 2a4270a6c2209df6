// Finding a Windows name among a host folder's names, and the indexes that spare reading the
// folder for each name: inotify tells each index every change made in its folder, by any process,
// on file systems that see every change themselves.
#include "platform/folder_name_index.h"

#include "platform/name_case.h"
#include "platform/posix/dir_handle.h"
#include "platform/posix/folder_name_index.h"
#include "platform/posix/host_calls.h"
#include "platform/posix/prefix.h"
#include "platform/unique_handle.h"

#include <algorithm>
#include <cerrno>
#include <linux/magic.h>
#include <memory>
#include <optional>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace pellary {

struct FolderNameIndex::Names {
    dev_t device = 0;
    ino_t inode = 0;
    int watch = -1;    // its folder's watch
    bool lost = false; // the folder is gone, or its watch with it: the index answers no more
    bool built = false;
    std::unordered_multimap<std::u16string, std::string> by_key; // the key, the host name
};

namespace {

using posix::host_calls;

// The indexes this thread holds, and the one notification descriptor that watches their folders
// while there are any.
struct HeldIndexes {
    OsHandle notify;
    std::vector<FolderNameIndex::Names*> indexes;
};
thread_local HeldIndexes held;

std::optional<std::u16string> key_of(std::string_view host_name) {
    auto units = posix::windows_name_of(host_name);
    if (!units) {
        return std::nullopt; // no Windows name stands for it: no Windows name finds it
    }
    return windows_upcase(*units);
}

// Local file systems, which report every change to inotify; a network file system reports only
// the changes made through this machine.
bool sees_every_change(const std::string& folder) {
    struct statfs info {};
    if (::statfs(folder.c_str(), &info) != 0) {
        return false;
    }
    switch (static_cast<unsigned long>(info.f_type)) {
    case EXT4_SUPER_MAGIC: // ext2 and ext3 too
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case OVERLAYFS_SUPER_MAGIC: // changes through the overlay, the only ones it allows
        return true;
    default:
        return false;
    }
}

FolderNameIndex::Names* index_watching(int watch) {
    for (FolderNameIndex::Names* index : held.indexes) {
        if (index->watch == watch) {
            return index;
        }
    }
    return nullptr;
}

void apply(FolderNameIndex::Names& index, const inotify_event& event) {
    if ((event.mask & (IN_IGNORED | IN_UNMOUNT)) != 0) {
        index.lost = true;
        return;
    }
    if (!index.built || event.len == 0) {
        return; // the reading of the folder that builds the index shows the change
    }
    const std::string name(event.name);
    const auto key = key_of(name);
    if (!key) {
        return;
    }
    auto [first, last] = index.by_key.equal_range(*key);
    auto it = std::find_if(first, last, [&](const auto& entry) { return entry.second == name; });
    if ((event.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && it == last) {
        index.by_key.emplace(*key, name);
    } else if ((event.mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && it != last) {
        index.by_key.erase(it);
    }
}

// Applies to every held index the changes reported since the last call. After an overflow
// (changes went unreported) each is read anew; when the descriptor fails, none answers more.
void drain() {
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(held.notify.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got == 0 || (got < 0 && errno == EAGAIN)) {
            return;
        }
        if (got < 0) {
            for (FolderNameIndex::Names* index : held.indexes) {
                index->lost = true;
            }
            return;
        }
        for (const char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(at);
            at += sizeof(inotify_event) + event->len;
            if ((event->mask & IN_Q_OVERFLOW) != 0) {
                for (FolderNameIndex::Names* index : held.indexes) {
                    index->built = false;
                }
            } else if (FolderNameIndex::Names* index = index_watching(event->wd)) {
                apply(*index, *event);
            }
        }
    }
}

// Reads the folder's names into the index. A change made meanwhile is reported too and applied
// after, so the index ends as the folder is.
bool build(FolderNameIndex::Names& index, const std::string& folder) {
    index.by_key.clear();
    posix::DirHandle dir(host_calls().opendir(folder.c_str()));
    if (!dir) {
        return false;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = host_calls().readdir(dir.get());
        if (entry == nullptr) {
            if (errno != 0) {
                return false;
            }
            break;
        }
        if (auto key = key_of(entry->d_name)) {
            index.by_key.emplace(std::move(*key), entry->d_name);
        }
    }
    index.built = true;
    return true;
}

// The index this thread holds for the folder, when it holds one.
FolderNameIndex::Names* held_index_of(const std::string& folder) {
    if (held.indexes.empty()) {
        return nullptr;
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0) {
        return nullptr;
    }
    for (FolderNameIndex::Names* index : held.indexes) {
        if (index->device == info.st_dev && index->inode == info.st_ino) {
            return index;
        }
    }
    return nullptr;
}

// The answer of the held index: the stored name alike to the key, or `name` when there is none;
// std::nullopt when no index can answer (the folder is read instead).
std::optional<std::string> indexed_stored_name(const std::string& folder, const std::string& name,
                                               const std::u16string& key) {
    FolderNameIndex::Names* index = held_index_of(folder);
    if (index == nullptr) {
        return std::nullopt;
    }
    for (int attempt = 0; attempt < 3; ++attempt) {
        drain();
        if (index->lost) {
            return std::nullopt;
        }
        if (index->built) {
            auto found = index->by_key.find(key);
            return found == index->by_key.end() ? name : found->second;
        }
        if (!build(*index, folder)) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

} // namespace

FolderNameIndex::FolderNameIndex(const WinPath& folder) {
    auto host = posix::host_path_of(folder);
    if (!host || !sees_every_change(*host)) {
        return;
    }
    if (!held.notify) {
        held.notify = OsHandle(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    }
    struct stat before {};
    const int watch =
        held.notify && ::stat(host->c_str(), &before) == 0
            ? ::inotify_add_watch(held.notify.get(), host->c_str(),
                                  IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR)
            : -1;
    // A folder watched already has its index. The path may name another folder by the time it
    // is watched: then the watch's folder is not known, and goes unwatched.
    if (watch >= 0 && index_watching(watch) == nullptr) {
        struct stat after {};
        if (::stat(host->c_str(), &after) == 0 && before.st_dev == after.st_dev &&
            before.st_ino == after.st_ino) {
            names_ = std::make_unique<Names>();
            names_->device = after.st_dev;
            names_->inode = after.st_ino;
            names_->watch = watch;
            held.indexes.push_back(names_.get());
        } else {
            ::inotify_rm_watch(held.notify.get(), watch);
        }
    }
    if (held.indexes.empty()) {
        held.notify.reset();
    }
}

FolderNameIndex::~FolderNameIndex() {
    if (!names_) {
        return;
    }
    if (!names_->lost) {
        ::inotify_rm_watch(held.notify.get(), names_->watch);
    }
    std::erase(held.indexes, names_.get());
    if (held.indexes.empty()) {
        held.notify.reset();
    }
}

namespace posix {

std::string stored_name(const std::string& folder, const std::string& name) {
    if (exists_no_follow(folder + "/" + name)) {
        return name;
    }
    const auto key = key_of(name);
    if (!key) {
        return name;
    }
    if (auto indexed = indexed_stored_name(folder, name, *key)) {
        return *indexed;
    }
    posix::DirHandle dir(host_calls().opendir(folder.c_str()));
    if (!dir) {
        return name;
    }
    while (const dirent* entry = host_calls().readdir(dir.get())) {
        const auto units = windows_name_of(entry->d_name);
        if (units && units->size() == key->size() && windows_upcase(*units) == *key) {
            return entry->d_name;
        }
    }
    return name;
}

} // namespace posix
} // namespace pellary
