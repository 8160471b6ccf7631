#pragma once
// The entries of one directory, for the stores that keep one file or folder per record
// (sessions, voice profiles, models).
#include <string>
#include <vector>

#include "core/result.h"

namespace vesko {

struct DirEntry {
    std::string name;
    // A directory itself; a symbolic link is not one, wherever it points.
    bool isDir = false;

    bool operator==(const DirEntry&) const = default;
};

// The entries of dir but "." and "..", in name order. Fails with "open <dir>: <reason>";
// noEntry tells that dir does not exist, which a store that was never written takes as empty.
Result<std::vector<DirEntry>> listDir(const std::string& dir, bool* noEntry = nullptr);

}  // namespace vesko
