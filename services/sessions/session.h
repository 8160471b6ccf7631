#pragma once
// The session store: one directory per recording under <configDir>/sessions, an index of
// all sessions in memory, listing and search over that index, and export.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/rfc3339.h"
#include "services/preferences/preferences.h"
#include "services/sessions/session_record.h"
#include "services/sessions/session_store.h"
#include "shell/file_chooser.h"
#include "shell/service.h"

namespace vesko {

// Listed sessions share the indexed records rather than copy them: a broad search over
// thousands of sessions would otherwise spend its time copying transcripts. On the wire
// each is the Session's JSON.
using SessionList = std::vector<std::shared_ptr<const Session>>;

// One line of the sessions list: what the list shows of a session, without its transcript.
struct SessionSummary {
    std::string ID;
    std::string Title;
    Timestamp CreatedAt;
    double Duration = 0;
    std::vector<std::string> Tags;
    int64_t SpeakerCount = 0;
    int64_t SegmentCount = 0;
    // Text around the first hit when the query matched a segment and not the title or
    // the summary; else empty.
    std::string Snippet;

    bool operator==(const SessionSummary&) const = default;
};

Result<void> fromJson(const Json& j, SessionSummary& s);

// The list lines as the page receives them: a JSON array of SessionSummary objects,
// keys "id", "title", "createdAt", "duration", "tags", "speakerCount", "segmentCount",
// "snippet". Each line is encoded once, when its session enters the index, so that a
// keystroke over ten thousand sessions splices text instead of building records.
struct SessionSummaryList {
    std::string json = "[]";

    // The lines as records, for callers in the program.
    Result<std::vector<SessionSummary>> items() const;
};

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
    void bindMethods(shell::Binder& b) override;
    // Loads the index from disk before returning, then deletes expired sessions in the
    // background, at once and every retention period.
    Result<void> ServiceStartup(std::stop_token appContext) override;
    // Ends the retention task.
    Result<void> ServiceShutdown() override;

    // The session being recorded, "" when none: retention never deletes it. Set once,
    // before ServiceStartup. Called with no lock of this service held.
    void setRecordingSession(std::function<std::string()> recording);
    // Deletes, through DeleteSession, every session whose createdAt is more than the
    // preference "Session Retention" days before now, except the one being recorded;
    // 0 days keeps everything. Returns the identifiers deleted.
    std::vector<std::string> DeleteExpiredSessions();

    // SessionStore
    Result<Session> CreateSession(std::string language) override;
    Result<Session> GetSession(std::string id) override;
    Result<void> SaveSession(Session session) override;
    // Only sessions in the index.
    Result<void> UpdateDiarization(std::string id, std::vector<TranscriptSegment> segments,
                                   std::vector<Speaker> speakers) override;
    Result<std::vector<float>> LoadSessionAudio(std::string id) override;
    Result<std::string> GetSessionAudioPath(std::string id) override;

    Result<void> DeleteSession(std::string id);
    // Newest first; nullopt (null for the page) when nothing matches.
    Result<std::optional<SessionList>> ListSessions(std::string query, std::string tag);
    // What ListSessions finds, in its order, as list lines: a fraction of the bytes for the
    // page to receive on each keystroke. An empty list (not null) when nothing matches.
    Result<SessionSummaryList> ListSessionSummaries(std::string query, std::string tag);
    Result<std::vector<std::string>> GetAllTags();
    // format: "json", "text", "markdown", "srt" or "vtt".
    Result<std::string> ExportSession(std::string id, std::string format);
    // Asks the user where to save the export, through the file chooser, and writes it there.
    // The path written, or nullopt (null) when the user cancelled.
    Result<std::optional<std::string>> ExportSessionToFile(std::string id, std::string format);
    // The window's file chooser; null (the default) makes ExportSessionToFile fail. Set
    // once, before the page can call.
    void setFileChooser(shell::FileChooser* chooser) { chooser_.store(chooser); }

    std::string sessionDir(const std::string& id) const;

    // Each transcript segment takes the non-empty speaker of the diarized segment that
    // overlaps it longest (first one among equals); no positive overlap keeps its own.
    static void mergeSpeakerLabels(std::vector<TranscriptSegment>& transcript,
                                   const std::vector<TranscriptSegment>& diarized);
    static std::string exportText(const Session& s);
    static std::string exportMarkdown(const Session& s);
    // Subtitles: one cue per segment, timed by its start and end, the speaker's name or
    // label before the text.
    static std::string exportSRT(const Session& s);
    static std::string exportWebVTT(const Session& s);

private:
    // An indexed session with the lower-cased and folded texts that search compares against,
    // computed once when the record enters the index.
    struct Entry {
        std::shared_ptr<const Session> session;
        std::string searchText;  // lower-cased title, summary, segment texts, NUL-separated
        // Where each of those texts starts in searchText: title, summary, then segments.
        std::vector<size_t> fieldStarts;
        // The session's list line up to the snippet's value: {"id":...,"snippet":
        std::string line;
        std::vector<std::string> lowerTags;
        std::vector<std::string> foldedTags;
    };
    static Entry makeEntry(Session s);
    static std::string summaryLine(const Session& s);
    class QueryMatcher;
    // An indexed session that matches, and where the query first occurs in it (field 0
    // is the title, 1 the summary, 2 + n segment n; no field without a query).
    struct Match {
        const Entry* entry;
        size_t field = 0;
        size_t offset = 0;
    };
    // The indexed sessions that match, newest first. Call with mu_ held (either way).
    // matcher null: no query; foldedTag empty: no tag.
    std::vector<Match> matchingEntries(const QueryMatcher* matcher, const std::string& foldedTag) const;

    Timestamp now() const;
    std::string sessionsRoot() const;
    // Picks an identifier from the time and creates its directory. Takes idMu_, then mu_
    // for reading; call with neither held.
    Result<std::string> claimSessionDir(const Timestamp& created);
    // The lock that orders the writes of one session's file. Lock order: a file lock, then
    // mu_; never a file lock while holding mu_.
    std::shared_ptr<std::mutex> fileLock(const std::string& id);
    // Call with the session's file lock held and without mu_.
    Result<void> writeSession(const Session& s);
    // Needs no lock: the file is replaced by rename, so a read sees one whole version.
    Result<Session> readSession(const std::string& id);
    // Call without mu_; takes it to fill the index.
    void loadSessionIndex();

    void retentionLoop(std::stop_token stop);

    PreferencesService& preferences_;
    Clock clock_;
    std::chrono::milliseconds retentionPeriod_;
    std::function<std::string()> recordingSession_;
    std::atomic<shell::FileChooser*> chooser_{nullptr};
    std::jthread retentionTask_;

    mutable std::shared_mutex mu_;  // guards sessions_
    std::unordered_map<std::string, Entry> sessions_;

    std::mutex fileLocksMu_;  // guards fileLocks_
    std::unordered_map<std::string, std::shared_ptr<std::mutex>> fileLocks_;

    std::mutex idMu_;  // guards lastID_; one identifier is picked at a time
    std::string lastBaseID_;
    int lastSuffix_ = 0;
};

}  // namespace vesko

namespace vesko::codec {

template <>
struct Codec<SessionSummaryList> {
    static Json encode(const SessionSummaryList& l) { return rawJson(l.json); }
};

template <>
struct Codec<std::shared_ptr<const Session>> {
    static Json encode(const std::shared_ptr<const Session>& s) { return s ? toJson(*s) : Json(nullptr); }
    static Result<void> decode(const Json& in, std::shared_ptr<const Session>& out) {
        Session s;
        if (auto r = Codec<Session>::decode(in, s); !r) return r;
        out = std::make_shared<const Session>(std::move(s));
        return {};
    }
};

}  // namespace vesko::codec
