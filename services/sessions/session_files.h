#pragma once
// The sessions' folder on disk: <configDir>/sessions/<id>/session.json, one folder per
// session, named by its creation time.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "core/rfc3339.h"
#include "services/sessions/session_record.h"

namespace vesko {

class SessionFiles {
public:
    explicit SessionFiles(std::string root);

    const std::string& root() const { return root_; }
    std::string dir(const std::string& id) const;

    // Needs no lock: the file is replaced by rename, so a read sees one whole version.
    // Segments an earlier version left holding a speaker's name get its id back
    // (restoreSpeakerIDs). The record's ID is the folder's name whatever the file says:
    // a copied or edited folder must never act for another session. fileID, when given,
    // gets the id the file held.
    Result<Session> read(const std::string& id, std::string* fileID = nullptr) const;
    // Creates the folder when missing. Call with the session's file lock held, so that
    // writes of one session land in the order they were made.
    Result<void> write(const Session& s) const;
    // Picks an identifier from the time and creates its folder; taken(id) tells an id
    // that is in use though it has no folder (yet). One pick at a time: holds idMu_
    // while it calls taken.
    Result<std::string> claim(const Timestamp& created, const std::function<bool(const std::string&)>& taken);
    // The folder names under the root in name order: none when the root does not exist,
    // none and a log line when it cannot be read.
    std::vector<std::string> folderNames() const;

private:
    std::string root_;

    std::mutex idMu_;  // guards the two below
    std::string lastBaseID_;  // the second of the last identifier picked
    int lastSuffix_ = 0;      // and its place in that second
};

}  // namespace vesko
