/*
 * Keeps every known session twice, as a record in an in-memory index and as a file in a folder of
 * its own, and serves edits, listings, audio and exports from them. Startup only launches two
 * threads: one reads the folders into the index, the other waits for that and then deletes expired
 * sessions once per period. Listings and deletions wait for the load to end, while a single
 * session can be read from its file before that. Writers of one session take turns on its file
 * lock, which spans the index update and the file write. Listeners are told after that lock is
 * released.
 */
#include "services/sessions/session.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "core/config_dirs.h"
#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "services/audio/audio_wav.h"
#include "services/sessions/session_edits.h"
#include "services/sessions/session_export.h"

namespace vesko {
namespace {

// Also the answer to an id that is not a plain path element, so a caller sees no difference
// between a malformed id and an unknown one.
std::unexpected<Error> notFound(const std::string& id) { return fail("session not found: " + id); }

size_t segmentCount(const Session& s) { return s.Segments ? s.Segments->size() : 0; }

// The load yields to everything else: the window starting beside it has the cores first.
void yieldToOthers() {
    // SCHED_IDLE accepts only priority 0, which the zeroed parameter gives. The policy belongs to
    // the calling thread and stays until that thread ends. A refusal is ignored: the load then
    // just runs at normal priority.
    sched_param none{};
    (void)pthread_setschedparam(pthread_self(), SCHED_IDLE, &none);
}

// The cores this process may run on.
unsigned usableCores() {
    // The affinity mask counts what this process was given: pinned to 2 cores of a 16-core
    // machine, the result is 2. hardware_concurrency may return 0 when it knows nothing, hence the
    // floor of 1 there.
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

// No thread starts here; that waits for ServiceStartup. An empty clock is allowed and means local
// time, see now().
SessionService::SessionService(PreferencesService& preferences, Clock clock, std::chrono::milliseconds retentionPeriod)
    : preferences_(preferences),
      clock_(std::move(clock)),
      retentionPeriod_(retentionPeriod),
      files_(sessionsDirIn(preferences.configDir())) {}

// Both tasks capture this, so they must be joined before any member goes. After an explicit
// shutdown nothing is left to join and the second call does nothing.
SessionService::~SessionService() { ServiceShutdown(); }

void SessionService::bindMethods(shell::Binder& b) {
    b.method("GetSession", this, &SessionService::GetSession);
    b.method("SaveSession", this, &SessionService::SaveSession);
    b.method("DeleteSession", this, &SessionService::DeleteSession);
    b.method("UpdateSegmentText", this, &SessionService::UpdateSegmentText);
    b.method("SetSegmentSpeaker", this, &SessionService::SetSegmentSpeaker);
    b.method("AddSpeaker", this, &SessionService::AddSpeaker);
    b.method("SetSegmentNewSpeaker", this, &SessionService::SetSegmentNewSpeaker);
    b.method("ListSessions", this, &SessionService::ListSessions);
    b.method("ListSessionSummaries", this, &SessionService::ListSessionSummaries);
    b.method("ListSessionPage", this, &SessionService::ListSessionPage);
    b.method("GetAllTags", this, &SessionService::GetAllTags);
    b.method("ExportSession", this, &SessionService::ExportSession);
    b.method("ExportSessionToFile", this, &SessionService::ExportSessionToFile);
}

// --- lifecycle and retention

Result<void> SessionService::ServiceStartup(std::stop_token) {
    {
        // Cleared before the load thread exists, so that after a restart nobody takes the flag of
        // the earlier run for the new load.
        std::lock_guard g(loadMu_);
        indexed_ = false;
    }
    // The window answers meanwhile: with years of sessions the load takes a while.
    loadTask_ = std::jthread([this](std::stop_token stop) {
        size_t read = loadSessionIndex(stop);
        VLOGT(Session, "Service started, loaded %zu sessions", read);
        {
            // Set even when the load was stopped half way. Callers waiting without a stop token
            // would otherwise block for ever during a shutdown.
            std::lock_guard g(loadMu_);
            indexed_ = true;
        }
        loadCv_.notify_all();
    });
    retentionTask_ = std::jthread([this](std::stop_token stop) { retentionLoop(stop); });
    return {};
}

Result<void> SessionService::ServiceShutdown() {
    // Read before the joins, since a joined thread is no longer joinable. It keeps a second
    // shutdown from logging again.
    bool running = loadTask_.joinable() || retentionTask_.joinable();
    // Retention goes first. Were the load stopped first, it would still set indexed_, and the
    // retention thread would pass its wait and judge ages by an index the load never filled.
    for (std::jthread* t : {&retentionTask_, &loadTask_}) {
        t->request_stop();
        if (t->joinable()) t->join();
    }
    if (running) VLOGT(Session, "Service stopped");
    return {};
}

void SessionService::waitUntilIndexed() {
    std::unique_lock l(loadMu_);
    loadCv_.wait(l, [this] { return indexed_; });
}

// Returns the flag itself: false only when stop was requested before the load ended, so a caller
// that gets false must not rely on the index.
bool SessionService::waitUntilIndexed(std::stop_token stop) {
    std::unique_lock l(loadMu_);
    return loadCv_.wait(l, stop, [this] { return indexed_; });
}

// Stored without a lock while the retention thread reads it, so it has to be set before
// ServiceStartup.
void SessionService::setRecordingSession(std::function<std::string()> recording) {
    recordingSession_ = std::move(recording);
}

// Stored without a lock too: set it before any session can be saved or edited.
void SessionService::setOnSessionWritten(std::function<void(const Session&)> written) {
    onWritten_ = std::move(written);
}

// Callers release the file lock first, so the listener may save or edit the same session without
// deadlock. The record is stored by now, so an exception is logged and does not turn the caller's
// success into a failure.
void SessionService::notifyWritten(const Session& s) {
    if (!onWritten_) return;
    try {
        onWritten_(s);
    } catch (const std::exception& e) {
        VLOGT(Session, "After writing %s: %s", s.ID.c_str(), e.what());
    }
}

void SessionService::retentionLoop(std::stop_token stop) {
    // Ages are judged against every session, so the whole index first.
    if (!waitUntilIndexed(stop)) return;
    // Nobody notifies this pair. The predicate is constantly false, so only the end of the period
    // or a stop request ends the wait, and a shutdown need not sit out the period.
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
        DeleteExpiredSessions();
        std::unique_lock l(m);
        if (cv.wait_for(l, stop, retentionPeriod_, [] { return false; }); stop.stop_requested()) return;
    }
}

// Gives the creation time in seconds before which sessions expire; nullopt means delete nothing,
// as with 0 or negative days. With the newest session at second 10,000,000 and 30 days, the span
// is 30 * 86,400 = 2,592,000 and the cutoff 7,408,000.
std::optional<int64_t> SessionService::retentionCutoff(int64_t days) const {
    if (days <= 0) return std::nullopt;
    days = std::min(days, kMaxRetentionDays);
    Timestamp t = now();
    // The shared pointer keeps this record alive even if the session is deleted while it is being
    // judged.
    std::shared_ptr<const Session> newest = index_.newest();
    if (!newest) return std::nullopt;
    if (compareInstants(newest->CreatedAt, t) > 0) {
        // The clock went back, or was ahead when that session was made: it judges nothing.
        VLOGT(Session, "Retention: Warning: session %s was created after now (%s); nothing deleted",
             newest->ID.c_str(), formatRFC3339(t).c_str());
        return std::nullopt;
    }
    // Ages count from the newest session rather than from now: a clock set forward then
    // deletes nothing that the right time would keep, and the last days recorded stay.
    int64_t span = 0, cutoff = 0;
    // A span or cutoff that does not fit 64 bits must not wrap round to a late time, which would
    // expire nearly everything; it gives no cutoff instead.
    if (__builtin_mul_overflow(days, int64_t{86400}, &span) ||
        __builtin_sub_overflow(newest->CreatedAt.seconds, span, &cutoff)) {
        return std::nullopt;
    }
    return cutoff;
}

// Returns only the ids really deleted. One failure is logged and the rest still get their turn.
std::vector<std::string> SessionService::DeleteExpiredSessions() {
    waitUntilIndexed();
    std::vector<std::string> deleted;
    int64_t days = preferences_.get().RetentionDays;
    std::optional<int64_t> cutoff = retentionCutoff(days);
    if (!cutoff) return deleted;
    std::vector<std::string> expired = index_.createdBefore(*cutoff);
    if (expired.empty()) return deleted;
    // Asked after the list is made: a recording that starts meanwhile has a new session.
    std::string recording = recordingSession_ ? recordingSession_() : "";
    std::sort(expired.begin(), expired.end());
    for (const auto& id : expired) {
        if (id == recording) continue;
        if (auto r = DeleteSession(id); !r) {
            VLOGT(Session, "Retention: failed to delete session %s: %s", id.c_str(), r.error().text().c_str());
            continue;
        }
        VLOGT(Session, "Retention: deleted session %s, older than %lld days", id.c_str(), static_cast<long long>(days));
        deleted.push_back(id);
    }
    return deleted;
}

Timestamp SessionService::now() const { return clock_ ? clock_() : localNow(); }

std::string SessionService::sessionDir(const std::string& id) const { return files_.dir(id); }

// The map's own mutex is held only for the lookup, so work on one session does not block another.
// The caller must keep the returned pointer for as long as it holds the lock. DeleteSession leaves
// the entry in the map, so a save already waiting and one that comes later use the same mutex.
std::shared_ptr<std::mutex> SessionService::fileLock(const std::string& id) {
    std::lock_guard g(fileLocksMu_);
    auto& m = fileLocks_[id];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

// Returns how many sessions were read, or 0 when stopped, in which case nothing is put into the
// index.
size_t SessionService::loadSessionIndex(std::stop_token stop) {
    std::vector<std::string> names = files_.folderNames();
    // Reading and decoding dominate a start with many sessions: they are spread over the
    // cores, then logged and indexed in name order as if read one after the other.
    struct Loaded {
        Result<Session> read;
        std::string fileID;  // the id the file held
        SessionIndex::Entry entry;
    };
    // Sized once before the workers start: each writes only the slots it drew, so the vector needs
    // no lock.
    std::vector<Loaded> loaded(names.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        yieldToOthers();
        // The atomic increment gives each index to exactly one worker, and a worker with a slow
        // file does not hold up the others.
        for (size_t i; (i = next++) < names.size();) {
            if (stop.stop_requested()) return;
            Loaded& l = loaded[i];
            l.read = files_.read(names[i], &l.fileID);
            if (!l.read) continue;
            // Moves the record out but leaves l.read in its success state, which the loop below
            // still tests.
            l.entry = SessionIndex::makeEntry(std::move(*l.read));
        }
    };
    {
        // This thread works too, so the pool holds one fewer: 100 folders on 8 cores give clamp(8,
        // 1, 4) = 4 workers, 3 of them in the pool. Under 64 folders this thread reads alone.
        // Leaving the block joins the pool, after which the slots may be read without a lock.
        unsigned workers = names.size() < 64 ? 1 : std::clamp(usableCores(), 1u, 4u);
        std::vector<std::jthread> pool;
        for (unsigned k = 1; k < workers; ++k) pool.emplace_back(work);
        work();
    }
    // Must come before the slots are looked at: one that no worker reached holds a default record
    // and would pass as read. Workers leave early only on a stop, so without one all slots are
    // filled.
    if (stop.stop_requested()) return 0;
    std::vector<SessionIndex::Entry> entries;
    entries.reserve(loaded.size());
    for (size_t i = 0; i < names.size(); ++i) {
        Loaded& l = loaded[i];
        if (!l.read) {
            VLOGT(Session, "Failed to read session %s: %s", names[i].c_str(), l.read.error().text().c_str());
            continue;
        }
        if (l.fileID != names[i]) {
            VLOGT(Session, "Warning: session %s holds the identifier %s; using the directory name", names[i].c_str(),
                 quote(l.fileID).c_str());
        }
        entries.push_back(std::move(l.entry));
    }
    size_t read = entries.size();
    // Sessions created or saved while the load ran are in the index already with a newer record
    // than the file read here, so only absent ids are added.
    index_.putAllAbsent(std::move(entries));
    return read;
}

// --- records

Result<Session> SessionService::CreateSession(std::string language) {
    // One reading of the clock serves the id, CreatedAt and UpdatedAt, so a new session's two
    // times are equal.
    Timestamp t = now();
    // The callback makes ids known to the index count as taken as well.
    auto id = files_.claim(t, [this](const std::string& id) { return index_.contains(id); });
    if (!id) return std::unexpected(id.error());

    Session s;
    s.ID = *id;
    s.Language = std::move(language);
    s.CreatedAt = t;
    s.UpdatedAt = t;
    s.Tags = std::vector<std::string>{};
    s.Segments = std::vector<TranscriptSegment>{};
    {
        auto lock = fileLock(s.ID);
        std::lock_guard g(*lock);
        // Written before it is indexed, the reverse of SaveSession: a session whose first write
        // fails is never listed.
        if (auto w = files_.write(s); !w) {
            ::rmdir(sessionDir(s.ID).c_str());  // only if still empty
            return std::unexpected(w.error());
        }
        index_.put(SessionIndex::makeEntry(s));
    }
    VLOGT(Session, "Created session: %s", s.ID.c_str());
    return s;
}

// Does not wait for the load: on a miss it reads this one file, so a session can be opened while
// the others are still loading. Whatever the read error, the caller gets "not found" and the cause
// goes to the log. The result is a copy that later edits do not change.
Result<Session> SessionService::GetSession(std::string id) {
    VLOGT(Session, "GetSession called: id=%s", id.c_str());
    if (!isPathElement(id)) return notFound(id);
    if (auto found = index_.find(id)) {
        VLOGT(Session, "GetSession: found in memory, id=%s title=%s segments=%zu speakers=%zu", id.c_str(),
             quote(found->Title).c_str(), segmentCount(*found), found->Speakers.size());
        return *found;
    }
    VLOGT(Session, "GetSession: not in memory, loading from disk: %s", id.c_str());
    auto s = files_.read(id);
    if (!s) {
        VLOGT(Session, "GetSession: session not found on disk: %s, err: %s", id.c_str(), s.error().text().c_str());
        return notFound(id);
    }
    // A save that indexed this id while the file was read is newer than the file.
    auto found = index_.putIfAbsent(SessionIndex::makeEntry(std::move(*s)));
    VLOGT(Session, "GetSession: loaded from disk, id=%s title=%s segments=%zu", id.c_str(),
         quote(found->Title).c_str(), segmentCount(*found));
    return *found;
}

// Replaces the whole record with the caller's, except UpdatedAt, which is set here. The session
// must be in the index or have a folder; the folder alone is enough for one the load has not
// reached yet. When the write fails, the error is returned, the index keeps the new record and the
// listener is not told.
Result<void> SessionService::SaveSession(Session session) {
    VLOGT(Session, "SaveSession called: id=%s title=%s segments=%zu speakers=%zu", session.ID.c_str(),
         quote(session.Title).c_str(), segmentCount(session), session.Speakers.size());
    if (!isPathElement(session.ID)) return notFound(session.ID);
    const std::string id = session.ID;
    {
        // The file lock spans index update and write, so the file ends with the record that
        // the index ends with.
        auto lock = fileLock(id);
        std::lock_guard g(*lock);
        // A deletion holds the same lock, so a save that comes after it (a title typed
        // meanwhile) finds neither and must not bring the session back.
        if (!index_.contains(id) && !isDir(sessionDir(id))) return notFound(id);
        session.UpdatedAt = now();
        index_.put(SessionIndex::makeEntry(session));
        if (auto w = files_.write(session); !w) {
            VLOGT(Session, "SaveSession: write FAILED for %s: %s", id.c_str(), w.error().text().c_str());
            return w;
        }
    }
    VLOGT(Session, "SaveSession: successfully saved %s", id.c_str());
    notifyWritten(session);
    return {};
}

// Deleting an id whose folder is already gone succeeds, since remove_all does not treat a missing
// path as an error.
Result<void> SessionService::DeleteSession(std::string id) {
    if (!isPathElement(id)) return notFound(id);
    // The load may have read the file already: it would bring the session back.
    waitUntilIndexed();
    // Taken after the wait, so that saves of this session are not held up for the length of the
    // load.
    auto lock = fileLock(id);
    std::lock_guard g(*lock);
    index_.erase(id);
    std::string dir = sessionDir(id);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // a symbolic link is removed, not followed
    if (ec) {
        return failWrap("failed to delete session dir", Error(strf("remove %s: %s", dir.c_str(), ec.message().c_str())));
    }
    VLOGT(Session, "Deleted session: %s", id.c_str());
    return {};
}

// --- edits of the fields one writer owns

Result<std::shared_ptr<const Session>> SessionService::editSession(const std::string& id,
                                                                   const std::function<Result<bool>(Session&)>& change) {
    // The one path for partial edits. An error from change is returned with nothing stored; false
    // returns the current record with no write, no new UpdatedAt and no notice; true stores the
    // edited copy. change runs at most once and under the file lock, so it must not call a method
    // that locks the same session: the mutex is not recursive.
    if (!isPathElement(id)) return notFound(id);
    std::shared_ptr<const Session> stored;
    {
        auto lock = fileLock(id);
        std::lock_guard g(*lock);
        // Every writer of this session holds its file lock, so the record cannot change
        // between this copy and the put below.
        auto current = index_.find(id);
        // A miss may only mean that the load has not got there. Waiting with the file lock held
        // cannot deadlock, because loadSessionIndex takes no file lock.
        if (!current) {
            waitUntilIndexed();
            current = index_.find(id);
        }
        if (!current) return notFound(id);
        // Edits a copy, because indexed records are const and shared: a reader holding the old
        // pointer goes on seeing a consistent record.
        Session edited = *current;
        Result<bool> changed = change(edited);
        if (!changed) return std::unexpected(changed.error());
        if (!*changed) return current;  // nothing to write
        edited.UpdatedAt = now();
        SessionIndex::Entry e = SessionIndex::makeEntry(std::move(edited));
        // Taken before the entry is moved into the index, so that the file and the listener get
        // the very record that was indexed.
        stored = e.session;
        index_.put(std::move(e));
        if (auto w = files_.write(*stored); !w) return std::unexpected(w.error());
    }
    notifyWritten(*stored);
    return stored;
}

Result<std::shared_ptr<const Session>> SessionService::correctSession(
    const std::string& id, const std::function<Result<bool>(Session&)>& change) {
    // Called for its side effect: it brings the session into the index from disk, so a correction
    // normally need not wait for the whole load as a bare editSession would. The copy it returns
    // is dropped. If the session is deleted between the two calls, editSession reports it as not
    // found.
    if (auto read = GetSession(id); !read) return std::unexpected(read.error());
    return editSession(id, change);
}

Result<void> SessionService::UpdateDiarization(std::string id, std::vector<TranscriptSegment> segments,
                                               std::vector<Speaker> speakers) {
    // The captured references are good because editSession runs the lambda before it returns, and
    // speakers may be moved out because it runs at most once.
    auto r = editSession(id, [&](Session& s) -> Result<bool> {
        applyDiarization(s, segments, std::move(speakers));
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<Session> SessionService::ApplyGeneration(std::string id, GeneratedFields fields) {
    auto r = editSession(id, [&](Session& s) -> Result<bool> {
        applyGeneration(s, fields);
        return true;
    });
    if (!r) return std::unexpected(r.error());
    // A copy of the record as stored, with its new UpdatedAt.
    return **r;
}

Result<void> SessionService::RenameSpeaker(std::string id, std::string speaker, std::string name) {
    auto r = editSession(id, [&](Session& s) -> Result<bool> {
        renameSpeaker(s, speaker, name);
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> SessionService::UpdateSegmentText(std::string id, int64_t index, std::string text) {
    // The lambda passes on setSegmentText's own result, so that function decides between an error,
    // no change and a write.
    auto r = correctSession(id, [&](Session& s) { return setSegmentText(s, index, text); });
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> SessionService::SetSegmentSpeaker(std::string id, int64_t index, std::string speakerId) {
    auto r = correctSession(id, [&](Session& s) { return setSegmentSpeaker(s, index, speakerId); });
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::string> SessionService::AddSpeaker(std::string id, std::string label) {
    // Filled inside the edit but returned only once the write has succeeded, so the caller never
    // gets the id of a speaker that was not saved.
    std::string made;
    auto r = correctSession(id, [&](Session& s) -> Result<bool> {
        auto added = addSpeaker(s, label);
        if (!added) return std::unexpected(added.error());
        made = *added;
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return made;
}

Result<std::string> SessionService::SetSegmentNewSpeaker(std::string id, int64_t index, std::string label) {
    std::string made;
    // One edit and one write, where AddSpeaker followed by SetSegmentSpeaker would make two, with
    // another writer able to come in between.
    auto r = correctSession(id, [&](Session& s) -> Result<bool> {
        auto added = moveToNewSpeaker(s, index, label);
        if (!added) return std::unexpected(added.error());
        made = *added;
        return true;
    });
    if (!r) return std::unexpected(r.error());
    return made;
}

// --- audio

Result<std::vector<float>> SessionService::LoadSessionAudio(std::string id) {
    auto s = GetSession(id);
    if (!s) return std::unexpected(s.error());
    if (s->AudioPath.empty()) return fail("session has no saved audio");
    // The path comes from session.json; resolved, links included, it must stay in the
    // session's folder, so an edited or planted file cannot make us read another file.
    std::error_code ec;
    auto dir = std::filesystem::weakly_canonical(sessionDir(id), ec);
    // If resolving the folder failed, this step is skipped so that ec keeps that error. A path
    // such as <folder>/../other/audio.wav resolves to the other folder and is refused below.
    // weakly_canonical accepts a file that does not exist, so a missing one is left to the WAV
    // reader.
    auto file = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(s->AudioPath, ec);
    if (ec || !isSubPath(dir.string(), file.string())) {
        return fail(strf("session audio is outside the session's folder: %s", s->AudioPath.c_str()));
    }
    // Opens the resolved path that was checked, not AudioPath as stored.
    return LoadSamplesFromWAV(file.string());
}

Result<std::string> SessionService::GetSessionAudioPath(std::string id) {
    // The path is written to; an id that is not one path element must not steer it.
    if (!isPathElement(id)) return notFound(id);
    // Only builds the path; neither the session nor the file has to exist.
    return joinPath(sessionDir(id), "audio.wav");
}

// --- listing and export

Result<std::optional<SessionList>> SessionService::ListSessions(std::string query, std::string tag) {
    VLOGT(Session, "ListSessions called: query=%s tag=%s", quote(query).c_str(), quote(tag).c_str());
    waitUntilIndexed();
    size_t total = 0;
    SessionList hits = index_.list(query, tag, total);
    VLOGT(Session, "ListSessions: total sessions in memory: %zu", total);
    VLOGT(Session, "ListSessions: returning %zu sessions (filtered from %zu total)", hits.size(), total);
    // No hits are told as nullopt, not as an empty list; ListSessionSummaries hands back its
    // result as it is.
    if (hits.empty()) return std::optional<SessionList>{};
    return hits;
}

Result<SessionSummaryList> SessionService::ListSessionSummaries(std::string query, std::string tag) {
    VLOGT(Session, "ListSessionSummaries called: query=%s tag=%s", quote(query).c_str(), quote(tag).c_str());
    waitUntilIndexed();
    size_t total = 0, count = 0;
    SessionSummaryList out = index_.summaries(query, tag, total, count);
    VLOGT(Session, "ListSessionSummaries: returning %zu sessions (filtered from %zu total)", count, total);
    return out;
}

Result<SessionPage> SessionService::ListSessionPage(std::string query, std::string tag, int64_t offset, int64_t limit) {
    // Each call draws a number, and only the newest may finish. It is drawn before the wait for
    // the load, so of three searches queued there as 1, 2 and 3, the first two find the counter at
    // 3 and give up.
    const uint64_t mine = ++searchGeneration_;
    VLOGT(Session, "ListSessionPage called: query=%s tag=%s offset=%lld limit=%lld", quote(query).c_str(),
          quote(tag).c_str(), static_cast<long long>(offset), static_cast<long long>(limit));
    // Negative values must stop here: cast to size_t below, -1 would become the largest possible
    // offset.
    if (offset < 0 || limit < 0) return fail(strf("invalid page: offset %lld, limit %lld", static_cast<long long>(offset), static_cast<long long>(limit)));
    waitUntilIndexed();
    // Also handed to the index, so a search already running can be given up; it then comes back
    // without a page and ends in the error below.
    auto superseded = [this, mine] { return searchGeneration_.load() != mine; };
    size_t total = 0;
    std::optional<SessionPage> page;
    if (!superseded()) {
        page = index_.page(query, tag, static_cast<size_t>(offset), static_cast<size_t>(limit), superseded, total);
    }
    if (!page) return fail("search superseded by a newer one");
    VLOGT(Session, "ListSessionPage: returning %zu of %zu sessions (filtered from %zu total)", page->count,
          page->total, total);
    return *std::move(page);
}

Result<std::vector<std::string>> SessionService::GetAllTags() {
    waitUntilIndexed();
    return index_.tags();
}

Result<std::string> SessionService::ExportSession(std::string id, std::string format) {
    auto s = GetSession(id);
    if (!s) return std::unexpected(s.error());
    return exportSession(*s, format);
}

// Three outcomes: an error, nullopt when the chooser gave no path, or the path written.
Result<std::optional<std::string>> SessionService::ExportSessionToFile(std::string id, std::string format) {
    auto s = GetSession(id);
    if (!s) return std::unexpected(s.error());
    // Made before the chooser opens, so a format that cannot be exported fails without asking for
    // a file name. Edits made while the chooser is open are not in the text.
    auto text = exportSession(*s, format);
    if (!text) return std::unexpected(text.error());
    // Loaded once, so the check and the call use the same pointer even if it is replaced
    // meanwhile.
    shell::FileChooser* chooser = chooser_.load();
    if (!chooser) return fail("no file chooser available");
    auto path = chooser->chooseFileToSave("Save Export", exportFileName(*s, format));
    if (!path) return std::optional<std::string>();
    if (auto r = writeFileAtomic(*path, *text, 0644); !r) return failWrap("failed to save export", r.error());
    VLOGT(Session, "Exported session %s as %s to %s", id.c_str(), format.c_str(), path->c_str());
    return path;
}

}  // namespace vesko
