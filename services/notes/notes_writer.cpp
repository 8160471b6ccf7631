#include "services/notes/notes_writer.h"

#include <cerrno>
#include <cstdio>
#include <exception>
#include <set>

#include "core/fsutil.h"
#include "core/json.h"
#include "core/log.h"
#include "core/strings.h"
#include "services/notes/note_text.h"

namespace vesko {

NotesWriter::NotesWriter(PreferencesService& preferences, std::string home)
    : preferences_(preferences),
      home_(home.empty() ? homeDir() : std::move(home)),
      namesPath_(joinPath(preferences.configDir(), "notes.json")) {
    loadNames();
}

void NotesWriter::loadNames() {
    bool noEntry = false;
    auto data = readFile(namesPath_, &noEntry);
    if (!data) {
        if (!noEntry) VLOGT(Session, "Notes: failed to read %s: %s", namesPath_.c_str(), data.error().text().c_str());
        return;
    }
    auto j = parseJson(*data);
    if (!j || !j->is_object()) {
        VLOGT(Session, "Notes: ignoring %s: not a JSON object", namesPath_.c_str());
        return;
    }
    for (const auto& [id, value] : j->items()) {
        // A name, or {"file": name, "provisional": true} for one picked before the title.
        const Json* name = &value;
        if (value.is_object() && value.contains("file")) {
            name = &value.at("file");
            if (value.value("provisional", false)) provisional_.insert(id);
        }
        if (name->is_string() && isPathElement(name->get<std::string>())) names_[id] = name->get<std::string>();
    }
}

bool NotesWriter::saveNames() const {
    Json j = Json::object();
    for (const auto& [id, name] : names_) {
        if (provisional_.contains(id)) j[id] = Json{{"file", name}, {"provisional", true}};
        else j[id] = name;
    }
    if (auto r = writeFileAtomic(namesPath_, encodeJson(j, 2), 0600); !r) {
        VLOGT(Session, "Notes: failed to save %s: %s", namesPath_.c_str(), r.error().text().c_str());
        return false;
    }
    return true;
}

std::string NotesWriter::fileName(const std::string& id) const {
    std::lock_guard g(mu_);
    auto it = names_.find(id);
    return it == names_.end() ? "" : it->second;
}

void NotesWriter::write(const Session& s) {
    std::string folder = preferences_.get().NotesFolder;
    if (folder.empty()) return;
    try {
        std::lock_guard g(mu_);
        writeLocked(s, folder);
    } catch (const std::exception& e) {
        VLOGT(Session, "Notes: failed to write the note of %s: %s", s.ID.c_str(), e.what());
    }
}

// Neither a name another session keeps (its note may be gone from this folder, or be in
// the folder used before) nor a file already there, which may be the user's own.
std::string NotesWriter::pickName(const Session& s, const std::string& folder) const {
    std::set<std::string> kept;
    for (const auto& [id, name] : names_) kept.insert(name);
    std::string base = noteBaseName(s);
    for (int n = 1;; ++n) {
        std::string name = noteFileName(base, n);
        if (!kept.contains(name) && !fileExists(joinPath(folder, name))) return name;
    }
}

void NotesWriter::renameOnceTitled(const Session& s, const std::string& folder) {
    auto it = names_.find(s.ID);
    if (it == names_.end() || !provisional_.contains(s.ID) || s.Title.empty()) return;
    std::string from = joinPath(folder, it->second);
    std::string name = pickName(s, folder);
    provisional_.erase(s.ID);
    it->second = name;
    saveNames();
    // The note is written whole under the new name next; the old file only has to go.
    if (::rename(from.c_str(), joinPath(folder, name).c_str()) != 0 && errno != ENOENT) {
        VLOGT(Session, "Notes: failed to rename the note of %s: %s", s.ID.c_str(), errnoText(errno).c_str());
    }
}

void NotesWriter::writeLocked(const Session& s, const std::string& typed) {
    if (typed.starts_with("~") && home_.empty()) {
        VLOGT(Session, "Notes: cannot write the note of %s: the home directory is unknown", s.ID.c_str());
        return;
    }
    std::string folder = expandHome(typed, home_);
    // A relative folder would follow the process's working directory.
    if (!folder.starts_with("/")) {
        VLOGT(Session, "Notes: cannot write the note of %s: the folder %s is not an absolute path", s.ID.c_str(),
              quote(typed).c_str());
        return;
    }
    if (auto w = written_.find(s.ID); w != written_.end() && compareInstants(s.UpdatedAt, w->second) < 0) return;
    if (auto r = makeDirs(folder, 0700); !r) {
        VLOGT(Session, "Notes: failed to write the note of %s: %s", s.ID.c_str(), r.error().text().c_str());
        return;
    }
    renameOnceTitled(s, folder);
    auto it = names_.find(s.ID);
    if (it == names_.end()) {
        it = names_.emplace(s.ID, pickName(s, folder)).first;
        if (s.Title.empty()) provisional_.insert(s.ID);
        // Kept before the note is written: a name that reached notes.json is never picked
        // again, so a note is never duplicated under a second name.
        saveNames();
    }
    std::string path = joinPath(folder, it->second);
    if (auto r = writeFileAtomic(path, noteText(s), 0600); !r) {
        VLOGT(Session, "Notes: failed to write the note of %s: %s", s.ID.c_str(), r.error().text().c_str());
        return;
    }
    written_[s.ID] = s.UpdatedAt;
}

}  // namespace vesko
