// An index of one folder's names, held while that folder receives many new ones (a move fills
// it), so that finding each name costs the same however full the folder grows.
//
// Windows finds a name in a folder in any case. The linux host finds only the stored spelling,
// so the linux layer looks for a stored name that only the case tells apart by reading the
// folder (posix/prefix.h): a folder receiving n new names would be read n times, up to n names
// each. While an index is held for a folder, look-ups there on the holding thread go to the
// folder's names keyed by the Windows rule (name_case.h), which follow every change that any
// process makes there (the host's change notification). Where no index can be kept (a file
// system whose changes made elsewhere go unseen, such as a network share; no notification to be
// had), look-ups read the folder as before: holding one never fails and never changes an
// answer. An index serves only the thread that made it, and ends with it.
// windows: holds nothing; the file system looks names up itself.
#pragma once

#include "platform/win_path.h"

#include <memory>

namespace pellary {

class FolderNameIndex {
public:
    explicit FolderNameIndex(const WinPath& folder);
    ~FolderNameIndex();
    FolderNameIndex(const FolderNameIndex&) = delete;
    FolderNameIndex& operator=(const FolderNameIndex&) = delete;

    struct Names; // the index itself (linux)

private:
    std::unique_ptr<Names> names_;
};

} // namespace pellary
