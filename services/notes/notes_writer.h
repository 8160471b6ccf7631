#pragma once
// Keeps a Markdown copy of each session in the folder the preference "notesFolder" names
// (none while it is ""). A session's file name is picked at its first note and kept, so
// later changes, a new title too, rewrite the same file; <configDir>/notes.json keeps the
// names. A recording's first notes come before its title: a name picked while the title
// was empty is provisional and gives way, once, to the first title. A deleted session's note stays. Failures are logged, never returned: a note must
// not fail the session's own save.
#include <map>
#include <set>
#include <mutex>
#include <string>

#include "core/rfc3339.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_record.h"

namespace vesko {

class NotesWriter {
public:
    // Reads <configDir>/notes.json. home "" = the user's home directory.
    explicit NotesWriter(PreferencesService& preferences, std::string home = "");

    // Writes the session's note. Safe from any thread; takes this writer's lock only, so
    // call it with no lock of the session store held.
    void write(const Session& s);

    // The file name kept for a session, "" when it has none yet.
    std::string fileName(const std::string& id) const;

private:
    // Called with mu_ held.
    void writeLocked(const Session& s, const std::string& folder);
    std::string pickName(const Session& s, const std::string& folder) const;
    // The provisional name of a session that now has a title gives way to one from it.
    void renameOnceTitled(const Session& s, const std::string& folder);
    void loadNames();
    bool saveNames() const;

    PreferencesService& preferences_;
    std::string home_;
    std::string namesPath_;
    mutable std::mutex mu_;  // guards names_ and written_, and orders the writes
    std::map<std::string, std::string> names_;
    std::set<std::string> provisional_;  // sessions whose name was picked without a title
    // The UpdatedAt of the record each note holds: a record that reaches us after a newer
    // one of its session (two writers racing past the store's lock) is not written.
    std::map<std::string, Timestamp> written_;
};

}  // namespace vesko
