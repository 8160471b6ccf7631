#pragma once
// The sessions in memory: every record the store knows, with the lower-cased texts that
// search compares against and the list line, made once when a record enters. Listing,
// search and tags read it; nothing here touches the disk.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/rfc3339.h"
#include "services/sessions/session_grams.h"
#include "services/sessions/session_record.h"
#include "shell/codec.h"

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
    // The index of that segment; -1 without a snippet.
    int64_t HitSegment = -1;

    bool operator==(const SessionSummary&) const = default;
};

Result<void> fromJson(const Json& j, SessionSummary& s);

// The list lines as the page receives them: a JSON array of SessionSummary objects,
// keys "id", "title", "createdAt", "duration", "tags", "speakerCount", "segmentCount",
// "snippet", and "hitSegment" when the snippet is a segment's. Each line is encoded once, when its session enters the index, so that a
// keystroke over ten thousand sessions splices text instead of building records.
struct SessionSummaryList {
    std::string json = "[]";

    // The lines as records, for callers in the program.
    Result<std::vector<SessionSummary>> items() const;
};

// One page of the list as the page receives it:
// {"total":<matches>,"offset":<first>,"items":[<list lines as in SessionSummaryList>]}.
struct SessionPage {
    std::string json = "{\"total\":0,\"offset\":0,\"items\":[]}";
    size_t total = 0;  // sessions that match
    size_t count = 0;  // lines in this page
};

// Asked now and then during a search: true ends it early, with no result.
using SearchCancelled = std::function<bool()>;

// Its own lock guards it; each method holds it briefly and calls nothing outside.
class SessionIndex {
public:
    // An indexed session with its search texts. Made without the lock (makeEntry), so
    // that a load can make many at once on several threads.
    struct Entry {
        std::shared_ptr<const Session> session;
        std::string searchText;  // lower-cased title, summary, segment texts, NUL-separated
        // Where each of those texts starts in searchText: title, summary, then segments.
        std::vector<size_t> fieldStarts;
        // The session's list line up to the snippet's value: {"id":...,"snippet":
        std::string line;
        std::vector<std::string> lowerTags;
        std::vector<std::string> foldedTags;
        GramSet grams;  // of searchText
    };
    static Entry makeEntry(Session s);

    size_t size() const;
    bool contains(const std::string& id) const;
    // null when not indexed.
    std::shared_ptr<const Session> find(const std::string& id) const;
    // Replaces the record of the entry's id.
    void put(Entry e);
    // Keeps the record already indexed under the id, if any; returns the one indexed.
    std::shared_ptr<const Session> putIfAbsent(Entry e);
    void putAll(std::vector<Entry> entries);
    // Adds those whose ids are not indexed yet: records indexed meanwhile are newer than
    // what a load read from disk.
    void putAllAbsent(std::vector<Entry> entries);
    void erase(const std::string& id);
    // The ids of sessions created before the instant cutoffSeconds; a session without a
    // creation time has no age to judge it by.
    std::vector<std::string> createdBefore(int64_t cutoffSeconds) const;
    // The session created last among those with a creation time; null when none has one.
    std::shared_ptr<const Session> newest() const;

    // What matches query (lower-cased, searched in title, summary and segment texts) and
    // tag (compared case-folded), newest first; "" matches everything. total: how many
    // sessions were searched.
    SessionList list(const std::string& query, const std::string& tag, size_t& total) const;
    // The same, as list lines with the text around a segment hit.
    SessionSummaryList summaries(const std::string& query, const std::string& tag, size_t& total,
                                 size_t& count) const;
    // Lines offset .. offset + limit - 1 of what summaries() lists; nullopt when cancelled
    // said so. Searches for a query that extends one asked shortly before (a keystroke)
    // look only among that one's matches.
    std::optional<SessionPage> page(const std::string& query, const std::string& tag, size_t offset, size_t limit,
                                    const SearchCancelled& cancelled, size_t& total) const;
    // Every tag, lower-cased, once each, sorted.
    std::vector<std::string> tags() const;

private:
    static std::string summaryLine(const Session& s);
    class QueryMatcher;
    // An indexed session that matches, and where the query first occurs in it (field 0
    // is the title, 1 the summary, 2 + n segment n; no field without a query).
    struct Match {
        const Entry* entry;
        size_t field = 0;
        size_t offset = 0;
    };
    using Matches = std::vector<Match>;
    // Call with mu_ held (either way). matcher null: no query; foldedTag empty: no tag.
    // Newest first; null when cancelled.
    std::shared_ptr<const Matches> matching(const QueryMatcher* matcher, const std::string& foldedTag,
                                            const SearchCancelled& cancelled = {}) const;
    // Call with mu_ held exclusively.
    void placeInOrder(const Entry* e);
    void removeFromOrder(const Entry* e);
    void clearRecent();
    void rebuildOrder();
    std::string pageJson(const Matches& hits, const QueryMatcher* matcher, size_t offset, size_t limit) const;

    mutable std::shared_mutex mu_;  // guards entries_, order_
    std::unordered_map<std::string, Entry> entries_;
    // Every entry, newest first (createdAt, then id, both descending).
    std::vector<const Entry*> order_;

    // The last searches and what they found, for the next keystroke. Emptied by every
    // change of the entries. Lock order: mu_, then recentMu_.
    struct Recent {
        std::string query;  // lower-cased; "" for none
        std::string foldedTag;
        std::shared_ptr<const Matches> hits;
    };
    mutable std::mutex recentMu_;  // guards recent_
    mutable std::deque<Recent> recent_;
};

}  // namespace vesko

namespace vesko::codec {

template <>
struct Codec<SessionSummaryList> {
    static Json encode(const SessionSummaryList& l) { return rawJson(l.json); }
};

template <>
struct Codec<SessionPage> {
    static Json encode(const SessionPage& p) { return rawJson(p.json); }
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
