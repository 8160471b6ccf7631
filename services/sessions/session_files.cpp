/*
 * Reads and writes one session.json per folder and hands out new folder names. A read decodes the
 * record, repairs its speaker ids and puts the folder's name over the stored id; a write makes the
 * folder, encodes the record and replaces the file. Claiming a name creates its folder, so the
 * directory itself is the reservation, and a mutex keeps the last pick and its suffix in step.
 */
#include "services/sessions/session_files.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/atomic_file.h"
#include "core/dir_list.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/strings.h"
#include "core/time_id.h"
#include "services/sessions/session_speakers.h"

namespace vesko {

SessionFiles::SessionFiles(std::string root) : root_(std::move(root)) {}

std::string SessionFiles::dir(const std::string& id) const { return joinPath(root_, id); }

Result<Session> SessionFiles::read(const std::string& id, std::string* fileID) const {
    auto bytes = readFile(joinPath(dir(id), "session.json"));
    if (!bytes) return std::unexpected(bytes.error());
    auto s = decodeSession(*bytes);
    if (!s) return s;
    restoreSpeakerIDs(*s);
    // Taken before the next line overwrites it, as this is the last moment the file's own id is
    // known.
    if (fileID) *fileID = std::move(s->ID);
    s->ID = id;
    return s;
}

Result<void> SessionFiles::write(const Session& s) const {
    std::string d = dir(s.ID);
    if (auto r = makeDirs(d, 0700); !r) return r;
    auto bytes = encodeSession(s);
    if (!bytes) return std::unexpected(bytes.error());
    return writeFileAtomic(joinPath(d, "session.json"), *bytes, 0600);
}

Result<std::string> SessionFiles::claim(const Timestamp& created, const std::function<bool(const std::string&)>& taken) {
    const std::string base = timeID(created);
    if (auto r = makeDirs(root_, 0700); !r) return failWrap("failed to create session dir", r.error());

    std::lock_guard g(idMu_);
    // A second session in the same second takes the next suffix, never an earlier one: a
    // name handed out (and maybe deleted since) keeps the order of creation.
    for (int n = base == lastBaseID_ ? lastSuffix_ + 1 : 1; n <= kMaxTimeIDsPerSecond; ++n) {
        std::string id = timeID(created, n);
        // An id in use without a folder would pass mkdir, so it is asked about first.
        if (taken(id)) continue;
        std::string d = dir(id);
        // mkdir claims the name: an existing directory, whoever made it, is never reused.
        if (::mkdir(d.c_str(), 0700) == 0) {
            // The folder exists by now, so a failed sync is only logged and the id still counts as
            // claimed.
            if (auto r = syncDir(root_); !r) VLOGT(Session, "Warning: %s", r.error().message.c_str());
            // Only a successful claim moves these: after suffix 2, the next pick with the same
            // base starts at 3, even if both earlier folders are gone.
            lastBaseID_ = base;
            lastSuffix_ = n;
            return id;
        }
        // Saved at once, since later calls may change errno.
        int err = errno;
        if (err != EEXIST) {
            return failWrap("failed to create session dir", Error(strf("mkdir %s: %s", d.c_str(), errnoText(err).c_str())));
        }
    }
    return failWrap("failed to create session dir", Error(strf("more than %d sessions created in the second %s",
                                                               kMaxTimeIDsPerSecond, base.c_str())));
}

std::vector<std::string> SessionFiles::folderNames() const {
    std::vector<std::string> names;
    bool noEntry = false;
    auto entries = listDir(root_, &noEntry);
    if (!entries) {
        if (!noEntry) VLOGT(Session, "Failed to read sessions dir: %s", entries.error().message.c_str());
        return names;
    }
    for (auto& e : *entries) {
        if (e.isDir) names.push_back(std::move(e.name));
    }
    return names;
}

}  // namespace vesko
