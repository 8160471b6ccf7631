#include "services/sessions/session.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include "core/fsutil.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/strings.h"
#include "core/substring.h"
#include "core/unicode_text.h"
#include "services/audio/audio_wav.h"
#include "services/sessions/session_snippet.h"

namespace vesko {
namespace {

std::unexpected<Error> notFound(const std::string& id) { return fail("session not found: " + id); }

size_t segmentCount(const Session& s) { return s.Segments ? s.Segments->size() : 0; }

// Beyond this many sessions in one second, creation fails rather than break the order.
constexpr int kMaxPerSecond = 99;

}  // namespace

Result<void> fromJson(const Json& j, SessionSummary& s) {
    if (!j.is_object()) return fail(strf("expected an object, got %s", jsonTypeName(j)));
    auto text = [&](const char* key, std::string& out) {
        if (const Json* v = findMember(j, key); v && v->is_string()) out = v->get<std::string>();
    };
    auto count = [&](const char* key, int64_t& out) {
        if (const Json* v = findMember(j, key); v && v->is_number()) out = v->get<int64_t>();
    };
    text("id", s.ID);
    text("title", s.Title);
    text("snippet", s.Snippet);
    if (const Json* v = findMember(j, "createdAt"); v && v->is_string()) {
        auto t = parseRFC3339(v->get<std::string>());
        if (!t) return std::unexpected(t.error());
        s.CreatedAt = *t;
    }
    if (const Json* v = findMember(j, "duration"); v && v->is_number()) s.Duration = v->get<double>();
    s.Tags.clear();
    if (const Json* v = findMember(j, "tags"); v && v->is_array()) {
        for (const auto& t : *v) {
            if (t.is_string()) s.Tags.push_back(t.get<std::string>());
        }
    }
    count("speakerCount", s.SpeakerCount);
    count("segmentCount", s.SegmentCount);
    return {};
}

Result<std::vector<SessionSummary>> SessionSummaryList::items() const {
    auto parsed = parseJson(json);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_array()) return fail(strf("expected an array, got %s", jsonTypeName(*parsed)));
    std::vector<SessionSummary> out(parsed->size());
    for (size_t i = 0; i < out.size(); ++i) {
        if (auto r = fromJson((*parsed)[i], out[i]); !r) return std::unexpected(r.error());
    }
    return out;
}

SessionService::SessionService(PreferencesService& preferences, Clock clock, std::chrono::milliseconds retentionPeriod)
    : preferences_(preferences), clock_(std::move(clock)), retentionPeriod_(retentionPeriod) {}

SessionService::~SessionService() {
    retentionTask_.request_stop();
    if (retentionTask_.joinable()) retentionTask_.join();
}

void SessionService::bindMethods(shell::Binder& b) {
    b.method("CreateSession", this, &SessionService::CreateSession);
    b.method("GetSession", this, &SessionService::GetSession);
    b.method("SaveSession", this, &SessionService::SaveSession);
    b.method("UpdateDiarization", this, &SessionService::UpdateDiarization);
    b.method("DeleteSession", this, &SessionService::DeleteSession);
    b.method("LoadSessionAudio", this, &SessionService::LoadSessionAudio);
    b.method("GetSessionAudioPath", this, &SessionService::GetSessionAudioPath);
    b.method("ListSessions", this, &SessionService::ListSessions);
    b.method("ListSessionSummaries", this, &SessionService::ListSessionSummaries);
    b.method("GetAllTags", this, &SessionService::GetAllTags);
    b.method("ExportSession", this, &SessionService::ExportSession);
    b.method("ExportSessionToFile", this, &SessionService::ExportSessionToFile);
}

Result<void> SessionService::ServiceStartup(std::stop_token) {
    loadSessionIndex();
    size_t n;
    {
        std::shared_lock lk(mu_);
        n = sessions_.size();
    }
    VLOG("[Session] Service started, loaded %zu sessions", n);
    retentionTask_ = std::jthread([this](std::stop_token stop) { retentionLoop(stop); });
    return {};
}

Result<void> SessionService::ServiceShutdown() {
    retentionTask_.request_stop();
    if (retentionTask_.joinable()) retentionTask_.join();
    VLOG("[Session] Service stopped");
    return {};
}

void SessionService::setRecordingSession(std::function<std::string()> recording) {
    recordingSession_ = std::move(recording);
}

void SessionService::retentionLoop(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    for (;;) {
        DeleteExpiredSessions();
        std::unique_lock l(m);
        if (cv.wait_for(l, stop, retentionPeriod_, [] { return false; }); stop.stop_requested()) return;
    }
}

std::vector<std::string> SessionService::DeleteExpiredSessions() {
    std::vector<std::string> deleted;
    int64_t days = preferences_.get().RetentionDays;
    if (days <= 0) return deleted;
    int64_t cutoff = now().seconds - days * 86400;
    std::vector<std::string> expired;
    {
        std::shared_lock lk(mu_);
        for (const auto& [id, e] : sessions_) {
            const Timestamp& created = e.session->CreatedAt;
            // A session without a creation time has no age to judge it by.
            if (!created.isZero() && created.seconds < cutoff) expired.push_back(id);
        }
    }
    if (expired.empty()) return deleted;
    // Asked after the list is made: a recording that starts meanwhile has a new session.
    std::string recording = recordingSession_ ? recordingSession_() : "";
    std::sort(expired.begin(), expired.end());
    for (const auto& id : expired) {
        if (id == recording) continue;
        if (auto r = DeleteSession(id); !r) {
            VLOG("[Session] Retention: failed to delete session %s: %s", id.c_str(), r.error().text().c_str());
            continue;
        }
        VLOG("[Session] Retention: deleted session %s, older than %lld days", id.c_str(), static_cast<long long>(days));
        deleted.push_back(id);
    }
    return deleted;
}

Timestamp SessionService::now() const { return clock_ ? clock_() : localNow(); }

std::string SessionService::sessionsRoot() const { return joinPath(preferences_.configDir(), "sessions"); }

std::string SessionService::sessionDir(const std::string& id) const { return joinPath(sessionsRoot(), id); }

std::shared_ptr<std::mutex> SessionService::fileLock(const std::string& id) {
    std::lock_guard g(fileLocksMu_);
    auto& m = fileLocks_[id];
    if (!m) m = std::make_shared<std::mutex>();
    return m;
}

SessionService::Entry SessionService::makeEntry(Session s) {
    Entry e;
    e.fieldStarts.reserve(2 + segmentCount(s));
    e.fieldStarts.push_back(0);
    e.searchText = lowerTextFull(s.Title);
    e.searchText += '\0';
    e.fieldStarts.push_back(e.searchText.size());
    e.searchText += lowerTextFull(s.Summary);
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            e.searchText += '\0';
            e.fieldStarts.push_back(e.searchText.size());
            e.searchText += lowerTextFull(seg.Text);
        }
    }
    if (s.Tags) {
        for (const auto& t : *s.Tags) {
            e.lowerTags.push_back(lowerTextFull(t));
            e.foldedTags.push_back(foldCase(t));
        }
    }
    e.line = summaryLine(s);
    e.session = std::make_shared<const Session>(std::move(s));
    return e;
}

std::string SessionService::summaryLine(const Session& s) {
    std::string line = "{\"id\":";
    appendJsonString(line, s.ID);
    line += ",\"title\":";
    appendJsonString(line, s.Title);
    line += ",\"createdAt\":";
    appendJsonString(line, formatRFC3339(s.CreatedAt));
    line += ",\"duration\":" + formatNumber(s.Duration) + ",\"tags\":[";
    if (s.Tags) {
        for (size_t i = 0; i < s.Tags->size(); ++i) {
            if (i) line += ',';
            appendJsonString(line, (*s.Tags)[i]);
        }
    }
    line += "],\"speakerCount\":" + std::to_string(s.Speakers.size()) +
            ",\"segmentCount\":" + std::to_string(segmentCount(s)) + ",\"snippet\":";
    return line;
}

// Finds a lower-cased query in the search texts of indexed sessions.
class SessionService::QueryMatcher {
public:
    // Where a query first occurs: the field (0 title, 1 summary, 2 + n segment n) and the
    // byte offset in that field's lower-cased text.
    struct Hit {
        size_t field = 0;
        size_t offset = 0;
    };

    explicit QueryMatcher(std::string lowered) : q_(std::move(lowered)) {}

    const std::string& query() const { return q_; }

    std::optional<Hit> firstHit(const Entry& e) const {
        if (hasNul()) return firstHitByField(*e.session);
        // The texts are NUL-separated, so a query without NUL cannot match across two.
        size_t at = findBytes(e.searchText, q_);
        if (at == std::string::npos) return std::nullopt;
        auto next = std::upper_bound(e.fieldStarts.begin(), e.fieldStarts.end(), at);
        size_t field = static_cast<size_t>(next - e.fieldStarts.begin()) - 1;
        return Hit{field, at - e.fieldStarts[field]};
    }

private:
    bool hasNul() const { return q_.find('\0') != std::string::npos; }

    std::optional<Hit> firstHitByField(const Session& s) const {
        if (size_t at = lowerTextFull(s.Title).find(q_); at != std::string::npos) return Hit{0, at};
        if (size_t at = lowerTextFull(s.Summary).find(q_); at != std::string::npos) return Hit{1, at};
        if (s.Segments) {
            for (size_t i = 0; i < s.Segments->size(); ++i) {
                size_t at = lowerTextFull((*s.Segments)[i].Text).find(q_);
                if (at != std::string::npos) return Hit{2 + i, at};
            }
        }
        return std::nullopt;
    }

    std::string q_;
};

Result<std::string> SessionService::claimSessionDir(const Timestamp& created) {
    CivilTime c = wallClock(created);
    std::string base = strf("%04lld%02d%02d-%02d%02d%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                            c.minute, c.second);
    if (auto r = makeDirs(sessionsRoot(), 0700); !r) return failWrap("failed to create session dir", r.error());

    std::lock_guard g(idMu_);
    // A second session in the same second gets "-02", "-03", ...: still after the first
    // and before the next second's "YYYYMMDD-HHMMSS" in name order.
    for (int n = base == lastBaseID_ ? lastSuffix_ + 1 : 1; n <= kMaxPerSecond; ++n) {
        std::string id = n == 1 ? base : strf("%s-%02d", base.c_str(), n);
        {
            std::shared_lock lk(mu_);
            if (sessions_.count(id)) continue;
        }
        std::string dir = sessionDir(id);
        // mkdir claims the name: an existing directory, whoever made it, is never reused.
        if (::mkdir(dir.c_str(), 0700) == 0) {
            lastBaseID_ = base;
            lastSuffix_ = n;
            return id;
        }
        int err = errno;
        if (err != EEXIST) {
            return failWrap("failed to create session dir",
                            Error(strf("mkdir %s: %s", dir.c_str(), errnoText(err).c_str())));
        }
    }
    return failWrap("failed to create session dir",
                    Error(strf("more than %d sessions created in the second %s", kMaxPerSecond, base.c_str())));
}

Result<void> SessionService::writeSession(const Session& s) {
    std::string dir = sessionDir(s.ID);
    if (auto r = makeDirs(dir, 0700); !r) return r;
    auto bytes = encodeSession(s);
    if (!bytes) return std::unexpected(bytes.error());
    return writeFileAtomic(joinPath(dir, "session.json"), *bytes, 0600);
}

Result<Session> SessionService::readSession(const std::string& id) {
    auto bytes = readFile(joinPath(sessionDir(id), "session.json"));
    if (!bytes) return std::unexpected(bytes.error());
    return decodeSession(*bytes);
}

void SessionService::loadSessionIndex() {
    std::string root = sessionsRoot();
    DIR* d = ::opendir(root.c_str());
    if (!d) {
        int err = errno;
        if (err == ENOENT) return;
        VLOG("[Session] Failed to read sessions dir: open %s: %s", root.c_str(), errnoText(err).c_str());
        return;
    }
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        bool dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st {};
            dir = ::lstat(joinPath(root, name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        }
        if (dir) names.push_back(std::move(name));
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());

    // Reading and decoding dominate a start with many sessions: they are spread over the
    // cores, then logged and indexed in name order as if read one after the other.
    struct Loaded {
        Result<Session> read;
        std::string fileID;  // the id the file held when it was not usable
        bool idReplaced = false;
        Entry entry;
    };
    std::vector<Loaded> loaded(names.size());
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i; (i = next++) < names.size();) {
            Loaded& l = loaded[i];
            l.read = readSession(names[i]);
            if (!l.read) continue;
            if (!isPathElement(l.read->ID)) {
                // Indexed under such an id, the session could be listed but never opened,
                // saved or deleted; its directory name is what reaches it.
                l.fileID = l.read->ID;
                l.idReplaced = true;
                l.read->ID = names[i];
            }
            l.entry = makeEntry(std::move(*l.read));
        }
    };
    {
        unsigned workers = names.size() < 64 ? 1 : std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
        std::vector<std::jthread> pool;
        for (unsigned k = 1; k < workers; ++k) pool.emplace_back(work);
        work();
    }
    for (size_t i = 0; i < names.size(); ++i) {
        const Loaded& l = loaded[i];
        if (!l.read) {
            VLOG("[Session] Failed to read session %s: %s", names[i].c_str(), l.read.error().text().c_str());
        } else if (l.idReplaced) {
            VLOG("[Session] Warning: session %s holds the identifier %s; using the directory name", names[i].c_str(),
                 quote(l.fileID).c_str());
        }
    }
    std::unique_lock lk(mu_);
    for (auto& l : loaded) {
        if (l.read) sessions_[l.entry.session->ID] = std::move(l.entry);
    }
}

Result<Session> SessionService::CreateSession(std::string language) {
    Timestamp t = now();
    auto id = claimSessionDir(t);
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
        if (auto w = writeSession(s); !w) {
            ::rmdir(sessionDir(s.ID).c_str());  // only if still empty
            return std::unexpected(w.error());
        }
        Entry e = makeEntry(s);
        std::unique_lock lk(mu_);
        sessions_[s.ID] = std::move(e);
    }
    VLOG("[Session] Created session: %s", s.ID.c_str());
    return s;
}

Result<Session> SessionService::GetSession(std::string id) {
    VLOG("[Session] GetSession called: id=%s", id.c_str());
    if (!isPathElement(id)) return notFound(id);
    std::shared_ptr<const Session> found;
    {
        std::shared_lock lk(mu_);
        if (auto it = sessions_.find(id); it != sessions_.end()) found = it->second.session;
    }
    if (found) {
        VLOG("[Session] GetSession: found in memory, id=%s title=%s segments=%zu speakers=%zu", id.c_str(),
             quote(found->Title).c_str(), segmentCount(*found), found->Speakers.size());
        return *found;
    }
    VLOG("[Session] GetSession: not in memory, loading from disk: %s", id.c_str());
    auto s = readSession(id);
    if (!s) {
        VLOG("[Session] GetSession: session not found on disk: %s, err: %s", id.c_str(), s.error().text().c_str());
        return notFound(id);
    }
    Entry e = makeEntry(std::move(*s));
    {
        // A save that indexed this id while the file was read is newer than the file.
        std::unique_lock lk(mu_);
        found = sessions_.try_emplace(id, std::move(e)).first->second.session;
    }
    VLOG("[Session] GetSession: loaded from disk, id=%s title=%s segments=%zu", id.c_str(),
         quote(found->Title).c_str(), segmentCount(*found));
    return *found;
}

Result<void> SessionService::SaveSession(Session session) {
    VLOG("[Session] SaveSession called: id=%s title=%s segments=%zu speakers=%zu", session.ID.c_str(),
         quote(session.Title).c_str(), segmentCount(session), session.Speakers.size());
    if (!isPathElement(session.ID)) return notFound(session.ID);
    const std::string id = session.ID;
    // The file lock spans index update and write, so the file ends with the record that
    // the index ends with.
    auto lock = fileLock(id);
    std::lock_guard g(*lock);
    {
        // A deletion holds the same lock, so a save that comes after it (a title generated
        // meanwhile) finds neither and must not bring the session back.
        std::shared_lock lk(mu_);
        if (!sessions_.count(id) && !isDir(sessionDir(id))) return notFound(id);
    }
    session.UpdatedAt = now();
    Entry e = makeEntry(session);
    {
        std::unique_lock lk(mu_);
        sessions_[id] = std::move(e);
    }
    if (auto w = writeSession(session); !w) {
        VLOG("[Session] SaveSession: write FAILED for %s: %s", id.c_str(), w.error().text().c_str());
        return w;
    }
    VLOG("[Session] SaveSession: successfully saved %s", id.c_str());
    return {};
}

Result<void> SessionService::UpdateDiarization(std::string id, std::vector<TranscriptSegment> segments,
                                               std::vector<Speaker> speakers) {
    if (!isPathElement(id)) return notFound(id);
    auto lock = fileLock(id);
    std::lock_guard g(*lock);
    Session updated;
    {
        std::unique_lock lk(mu_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return notFound(id);
        updated = *it->second.session;
        if (updated.Segments) mergeSpeakerLabels(*updated.Segments, segments);
        updated.Speakers = std::move(speakers);
        updated.UpdatedAt = now();
        // Texts and tags are unchanged, so the search texts stay; the speaker count may not.
        it->second.line = summaryLine(updated);
        it->second.session = std::make_shared<const Session>(updated);
    }
    return writeSession(updated);
}

void SessionService::mergeSpeakerLabels(std::vector<TranscriptSegment>& transcript,
                                        const std::vector<TranscriptSegment>& diarized) {
    for (auto& seg : transcript) {
        double best = 0;
        const std::string* chosen = nullptr;
        for (const auto& d : diarized) {
            double overlap = std::min(seg.EndTime, d.EndTime) - std::max(seg.StartTime, d.StartTime);
            if (overlap > best) {
                best = overlap;
                chosen = &d.SpeakerID;
            }
        }
        if (chosen && !chosen->empty()) seg.SpeakerID = *chosen;
    }
}

Result<void> SessionService::DeleteSession(std::string id) {
    if (!isPathElement(id)) return notFound(id);
    auto lock = fileLock(id);
    std::lock_guard g(*lock);
    {
        std::unique_lock lk(mu_);
        sessions_.erase(id);
    }
    std::string dir = sessionDir(id);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);  // a symbolic link is removed, not followed
    if (ec) {
        return failWrap("failed to delete session dir", Error(strf("remove %s: %s", dir.c_str(), ec.message().c_str())));
    }
    VLOG("[Session] Deleted session: %s", id.c_str());
    return {};
}

Result<std::vector<float>> SessionService::LoadSessionAudio(std::string id) {
    auto s = GetSession(id);
    if (!s) return std::unexpected(s.error());
    if (s->AudioPath.empty()) return fail("session has no saved audio");
    // The path comes from session.json; resolved, links included, it must stay in the
    // session's folder, so an edited or planted file cannot make us read another file.
    std::error_code ec;
    auto dir = std::filesystem::weakly_canonical(sessionDir(id), ec);
    auto file = ec ? std::filesystem::path() : std::filesystem::weakly_canonical(s->AudioPath, ec);
    if (ec || !isSubPath(dir.string(), file.string())) {
        return fail(strf("session audio is outside the session's folder: %s", s->AudioPath.c_str()));
    }
    return LoadSamplesFromWAV(file.string());
}

Result<std::string> SessionService::GetSessionAudioPath(std::string id) {
    // The path is written to; an id that is not one path element must not steer it.
    if (!isPathElement(id)) return notFound(id);
    return joinPath(sessionDir(id), "audio.wav");
}

std::vector<SessionService::Match> SessionService::matchingEntries(const QueryMatcher* matcher,
                                                                   const std::string& foldedTag) const {
    std::vector<Match> hits;
    for (const auto& [id, e] : sessions_) {
        if (!foldedTag.empty() &&
            std::find(e.foldedTags.begin(), e.foldedTags.end(), foldedTag) == e.foldedTags.end()) {
            continue;
        }
        if (!matcher) {
            hits.push_back({&e});
            continue;
        }
        if (auto hit = matcher->firstHit(e)) hits.push_back({&e, hit->field, hit->offset});
    }
    std::sort(hits.begin(), hits.end(), [](const Match& a, const Match& b) {
        int c = compareInstants(a.entry->session->CreatedAt, b.entry->session->CreatedAt);
        return c != 0 ? c > 0 : a.entry->session->ID > b.entry->session->ID;
    });
    return hits;
}

Result<std::optional<SessionList>> SessionService::ListSessions(std::string query, std::string tag) {
    VLOG("[Session] ListSessions called: query=%s tag=%s", quote(query).c_str(), quote(tag).c_str());
    std::optional<QueryMatcher> matcher;
    if (!query.empty()) matcher.emplace(lowerTextFull(query));
    const std::string t = tag.empty() ? "" : foldCase(tag);
    SessionList hits;
    size_t total;
    {
        std::shared_lock lk(mu_);
        total = sessions_.size();
        VLOG("[Session] ListSessions: total sessions in memory: %zu", total);
        for (const Match& m : matchingEntries(matcher ? &*matcher : nullptr, t)) hits.push_back(m.entry->session);
    }
    VLOG("[Session] ListSessions: returning %zu sessions (filtered from %zu total)", hits.size(), total);
    if (hits.empty()) return std::optional<SessionList>{};
    return hits;
}

Result<SessionSummaryList> SessionService::ListSessionSummaries(std::string query, std::string tag) {
    VLOG("[Session] ListSessionSummaries called: query=%s tag=%s", quote(query).c_str(), quote(tag).c_str());
    std::optional<QueryMatcher> matcher;
    if (!query.empty()) matcher.emplace(lowerTextFull(query));
    const std::string t = tag.empty() ? "" : foldCase(tag);
    SessionSummaryList out;
    size_t total, count;
    {
        // The lines and search texts are read in place, so the list is made under the lock.
        std::shared_lock lk(mu_);
        total = sessions_.size();
        auto hits = matchingEntries(matcher ? &*matcher : nullptr, t);
        count = hits.size();
        std::string& json = out.json;
        json.clear();
        json.reserve(2 + hits.size() * (hits.empty() ? 0 : hits.front().entry->line.size() + 8));
        json += '[';
        for (const Match& m : hits) {
            if (json.size() > 1) json += ',';
            json += m.entry->line;
            std::string snippet;
            if (matcher && m.field >= 2) {
                snippet = snippetAround((*m.entry->session->Segments)[m.field - 2].Text, m.offset,
                                        matcher->query().size());
            }
            appendJsonString(json, snippet);
            json += '}';
        }
        json += ']';
    }
    VLOG("[Session] ListSessionSummaries: returning %zu sessions (filtered from %zu total)", count, total);
    return out;
}

Result<std::vector<std::string>> SessionService::GetAllTags() {
    std::set<std::string> tags;
    {
        std::shared_lock lk(mu_);
        for (const auto& [id, e] : sessions_) tags.insert(e.lowerTags.begin(), e.lowerTags.end());
    }
    return std::vector<std::string>(tags.begin(), tags.end());
}

Result<std::string> SessionService::ExportSession(std::string id, std::string format) {
    auto s = GetSession(id);
    if (!s) return std::unexpected(s.error());
    if (format == "json") return encodeSession(*s);
    if (format == "text") return exportText(*s);
    if (format == "markdown") return exportMarkdown(*s);
    if (format == "srt") return exportSRT(*s);
    if (format == "vtt") return exportWebVTT(*s);
    return fail("unsupported export format: " + format);
}

namespace {

const char* exportExtension(const std::string& format) {
    if (format == "json") return ".json";
    if (format == "text") return ".txt";
    if (format == "markdown") return ".md";
    if (format == "srt") return ".srt";
    if (format == "vtt") return ".vtt";
    return "";
}

// A file name the chooser can offer: the title without path separators, else the id.
std::string exportFileName(const Session& s, const std::string& format) {
    std::string name;
    for (char c : s.Title) name += (c == '/' || c == '\\' || c == '\0') ? '-' : c;
    if (name.empty() || name == "." || name == "..") name = s.ID;
    return name + exportExtension(format);
}

}  // namespace

Result<std::optional<std::string>> SessionService::ExportSessionToFile(std::string id, std::string format) {
    auto s = GetSession(id);
    if (!s) return std::unexpected(s.error());
    auto text = ExportSession(id, format);
    if (!text) return std::unexpected(text.error());
    shell::FileChooser* chooser = chooser_.load();
    if (!chooser) return fail("no file chooser available");
    auto path = chooser->chooseFileToSave("Save Export", exportFileName(*s, format));
    if (!path) return std::optional<std::string>();
    if (auto r = writeFileAtomic(*path, *text, 0644); !r) return failWrap("failed to save export", r.error());
    VLOG("[Session] Exported session %s as %s to %s", id.c_str(), format.c_str(), path->c_str());
    return path;
}

std::string SessionService::exportText(const Session& s) {
    std::string out;
    if (!s.Title.empty()) out += s.Title + "\n\n";
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            if (!seg.SpeakerID.empty()) out += "[" + seg.SpeakerID + "] ";
            out += seg.Text + "\n";
        }
    }
    if (!s.Summary.empty()) out += "\n---\nSummary:\n" + s.Summary + "\n";
    return out;
}

std::string SessionService::exportMarkdown(const Session& s) {
    std::string out;
    if (!s.Title.empty()) out += "# " + s.Title + "\n\n";
    CivilTime c = wallClock(s.CreatedAt);
    // %.0f rounds a value exactly halfway to the even neighbour.
    out += strf("*%04lld-%02d-%02d %02d:%02d* | Duration: %.0fs\n\n", static_cast<long long>(c.year), c.month, c.day,
                c.hour, c.minute, s.Duration);
    if (s.Tags && !s.Tags->empty()) {
        out += "Tags: ";
        for (size_t i = 0; i < s.Tags->size(); ++i) {
            if (i) out += ", ";
            out += "`" + (*s.Tags)[i] + "`";
        }
        out += "\n\n";
    }
    out += "## Transcript\n\n";
    if (s.Segments) {
        for (const auto& seg : *s.Segments) {
            if (!seg.SpeakerID.empty()) out += "**" + seg.SpeakerID + "**: ";
            out += seg.Text + "\n\n";
        }
    }
    if (!s.Summary.empty()) out += "## Summary\n\n" + s.Summary + "\n";
    return out;
}

}  // namespace vesko

namespace vesko {

namespace {

// Milliseconds from seconds, never before the start; sep is "," for SRT and "." for WebVTT.
std::string cueTime(double seconds, char sep) {
    long long ms = seconds > 0 ? std::llround(seconds * 1000) : 0;
    return strf("%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep, ms % 1000);
}

// A cue ends at its first empty line, so a text keeps to one line.
std::string oneLine(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    return out;
}

// WebVTT cue text is markup: these three would start a tag, an entity or a timing.
std::string escapeVTT(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '>') out += "&gt;";
        else out += c;
    }
    return out;
}

// The speaker's label when the segment names a speaker of the session by identifier;
// else what the segment holds, which is a name after a rename.
std::string speakerName(const Session& s, const std::string& speakerID) {
    for (const auto& sp : s.Speakers) {
        if (sp.ID == speakerID && !sp.Label.empty()) return sp.Label;
    }
    return speakerID;
}

template <class Cue>
void forEachCue(const Session& s, Cue cue) {
    if (!s.Segments) return;
    size_t n = 0;
    for (const auto& seg : *s.Segments) {
        std::string text = oneLine(seg.Text);
        if (!seg.SpeakerID.empty()) text = oneLine(speakerName(s, seg.SpeakerID)) + ": " + text;
        cue(++n, seg.StartTime, std::max(seg.StartTime, seg.EndTime), text);
    }
}

}  // namespace

std::string SessionService::exportSRT(const Session& s) {
    std::string out;
    forEachCue(s, [&](size_t n, double start, double end, const std::string& text) {
        out += strf("%zu\n", n) + cueTime(start, ',') + " --> " + cueTime(end, ',') + "\n" + text + "\n\n";
    });
    return out;
}

std::string SessionService::exportWebVTT(const Session& s) {
    std::string out = "WEBVTT\n\n";
    forEachCue(s, [&](size_t, double start, double end, const std::string& text) {
        out += cueTime(start, '.') + " --> " + cueTime(end, '.') + "\n" + escapeVTT(text) + "\n\n";
    });
    return out;
}

}  // namespace vesko
