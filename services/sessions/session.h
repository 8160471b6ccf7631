#pragma once
// The session store: one directory per recording under <configDir>/sessions
// (SessionFiles), an index of all sessions in memory with listing and search
// (SessionIndex), edits under each session's file lock, retention, and export.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/rfc3339.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_files.h"
#include "services/sessions/session_index.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"
#include "shell/file_chooser.h"
#include "shell/service.h"

namespace vesko {

class SessionService : public shell::Service, public SessionStore {
public:
    // The clock gives "now" for created and updated times and identifiers; tests pass
    // their own. Without one, the machine's local time.
    using Clock = std::function<Timestamp()>;
    // retentionPeriod: how often expired sessions are looked for after the first look at
    // start (tests shorten it).
    explicit SessionService(PreferencesService& preferences, Clock clock = {},
                            std::chrono::milliseconds retentionPeriod = std::chrono::hours(1));
    ~SessionService() override;

    std::string serviceName() const override { return "SessionService"; }
    // The edits that belong to recording, generation and speaker detection are not bound:
    // the page saves only the user's own edits.
    void bindMethods(shell::Binder& b) override;
    // Loads the index from disk in the background and returns at once; then deletes
    // expired sessions, at once and every retention period. Until the index is loaded,
    // listing, tags and deletion wait for it, and a record not yet indexed is read from
    // its file; a session created or saved meanwhile is kept over what the load read.
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Ends the load and the retention task.
    Result<void> ServiceShutdown() override;
    // Blocks until the index is loaded (at once when the service was never started).
    // Call with no lock of this service held.
    void waitUntilIndexed();

    // The session being recorded, "" when none: retention never deletes it. Set once,
    // before ServiceStartup. Called with no lock of this service held.
    void setRecordingSession(std::function<std::string()> recording);
    // Told of each session record written by SaveSession and the edits (UpdateDiarization,
    // ApplyGeneration, RenameSpeaker), after the write succeeded, with the record written.
    // Set once, before ServiceStartup. Called with no lock of this service held; what it
    // throws is logged and dropped.
    void setOnSessionWritten(std::function<void(const Session&)> written);
    // Deletes, through DeleteSession, every session whose createdAt is more than the
    // preference "Session Retention" days before now and before the newest session,
    // except the one being recorded; 0 days keeps everything, and so does a session
    // created after now. Returns the identifiers deleted.
    std::vector<std::string> DeleteExpiredSessions();

    // SessionStore
    Result<Session> CreateSession(std::string language) override;
    Result<Session> GetSession(std::string id) override;
    Result<void> SaveSession(Session session) override;
    Result<void> UpdateDiarization(std::string id, std::vector<TranscriptSegment> segments,
                                   std::vector<Speaker> speakers) override;
    Result<Session> ApplyGeneration(std::string id, GeneratedFields fields) override;
    Result<void> RenameSpeaker(std::string id, std::string speaker, std::string name) override;
    Result<std::vector<float>> LoadSessionAudio(std::string id) override;
    Result<std::string> GetSessionAudioPath(std::string id) override;

    Result<void> DeleteSession(std::string id);
    // A person's corrections, each under the session's file lock like the edits above and
    // touching only its own fields; a refused one writes nothing. A corrected segment is
    // marked edited. text is trimmed and may not be blank; speakerId is one of the
    // session's speakers.
    Result<void> UpdateSegmentText(std::string id, int64_t index, std::string text);
    Result<void> SetSegmentSpeaker(std::string id, int64_t index, std::string speakerId);
    // A new speaker for SetSegmentSpeaker; returns its id.
    Result<std::string> AddSpeaker(std::string id, std::string label);
    // A new speaker given to the segment in the same write; returns its id. A refusal
    // leaves no speaker without a line.
    Result<std::string> SetSegmentNewSpeaker(std::string id, int64_t index, std::string label);
    // Newest first; nullopt (null for the page) when nothing matches.
    Result<std::optional<SessionList>> ListSessions(std::string query, std::string tag);
    // What ListSessions finds, in its order, as list lines: a fraction of the bytes for the
    // page to receive on each keystroke. An empty list (not null) when nothing matches.
    Result<SessionSummaryList> ListSessionSummaries(std::string query, std::string tag);
    // Lines offset .. offset + limit - 1 of what ListSessionSummaries lists, and how many
    // match: what the page draws of the list. Each call supersedes the calls before it:
    // one still searching fails with "search superseded by a newer one".
    Result<SessionPage> ListSessionPage(std::string query, std::string tag, int64_t offset, int64_t limit);
    Result<std::vector<std::string>> GetAllTags();
    // format: "json", "text", "markdown", "srt" or "vtt" (session_export.h).
    Result<std::string> ExportSession(std::string id, std::string format);
    // Asks the user where to save the export, through the file chooser, and writes it there.
    // The path written, or nullopt (null) when the user cancelled.
    Result<std::optional<std::string>> ExportSessionToFile(std::string id, std::string format);
    // The window's file chooser; null (the default) makes ExportSessionToFile fail. Set
    // once, before the page can call.
    void setFileChooser(shell::FileChooser* chooser) { chooser_.store(chooser); }

    std::string sessionDir(const std::string& id) const;

private:
    Timestamp now() const;
    // The lock that orders the changes of one session. Lock order: a file lock, then the
    // index's lock; never a file lock while holding the index's.
    std::shared_ptr<std::mutex> fileLock(const std::string& id);
    // Read, change, write: under the session's file lock, copies the indexed record,
    // lets change edit it, stamps UpdatedAt, indexes it and writes its file. change may
    // refuse (its error is returned) or say it changed nothing (false): nothing is
    // written then. Only sessions in the index. Takes the file lock; call with no lock of
    // this service held. Tells onWritten_ after the lock is let go.
    Result<std::shared_ptr<const Session>> editSession(const std::string& id,
                                                       const std::function<Result<bool>(Session&)>& change);
    // A person's correction: editSession on a session read first, so one copied into the
    // folder since the start is found too.
    Result<std::shared_ptr<const Session>> correctSession(const std::string& id,
                                                          const std::function<Result<bool>(Session&)>& change);
    // Call with no lock of this service held.
    void notifyWritten(const Session& s);
    // Call with no lock of this service held; fills the index at the end, keeping what
    // was indexed meanwhile. Returns how many sessions were read.
    size_t loadSessionIndex(std::stop_token stop);
    // Waits for the load or the stop; true when loaded.
    bool waitUntilIndexed(std::stop_token stop);

    void retentionLoop(std::stop_token stop);
    // The instant (seconds) before which sessions expire; nullopt when none may go.
    std::optional<int64_t> retentionCutoff(int64_t days) const;

    PreferencesService& preferences_;
    Clock clock_;
    std::chrono::milliseconds retentionPeriod_;
    std::function<std::string()> recordingSession_;
    std::function<void(const Session&)> onWritten_;
    std::atomic<shell::FileChooser*> chooser_{nullptr};
    std::jthread loadTask_;
    std::jthread retentionTask_;

    std::mutex loadMu_;  // guards indexed_
    std::condition_variable_any loadCv_;
    bool indexed_ = true;
    // Raised by every ListSessionPage; a search whose number is not the latest ends.
    std::atomic<uint64_t> searchGeneration_{0};

    SessionFiles files_;
    SessionIndex index_;

    std::mutex fileLocksMu_;  // guards fileLocks_
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> fileLocks_;
};

}  // namespace vesko
