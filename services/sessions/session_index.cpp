#include "services/sessions/session_index.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "core/strings.h"
#include "core/substring.h"
#include "core/unicode_text.h"
#include "services/sessions/session_snippet.h"

namespace vesko {
namespace {

size_t segmentCount(const Session& s) { return s.Segments ? s.Segments->size() : 0; }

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
    s.HitSegment = -1;
    count("hitSegment", s.HitSegment);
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

// --- entries

SessionIndex::Entry SessionIndex::makeEntry(Session s) {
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

std::string SessionIndex::summaryLine(const Session& s) {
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

// --- records in and out

size_t SessionIndex::size() const {
    std::shared_lock lk(mu_);
    return entries_.size();
}

bool SessionIndex::contains(const std::string& id) const {
    std::shared_lock lk(mu_);
    return entries_.count(id) > 0;
}

std::shared_ptr<const Session> SessionIndex::find(const std::string& id) const {
    std::shared_lock lk(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() ? nullptr : it->second.session;
}

void SessionIndex::put(Entry e) {
    std::string id = e.session->ID;
    std::unique_lock lk(mu_);
    entries_[id] = std::move(e);
}

std::shared_ptr<const Session> SessionIndex::putIfAbsent(Entry e) {
    std::string id = e.session->ID;
    std::unique_lock lk(mu_);
    return entries_.try_emplace(id, std::move(e)).first->second.session;
}

void SessionIndex::putAll(std::vector<Entry> entries) {
    std::unique_lock lk(mu_);
    for (auto& e : entries) {
        std::string id = e.session->ID;
        entries_[id] = std::move(e);
    }
}

void SessionIndex::erase(const std::string& id) {
    std::unique_lock lk(mu_);
    entries_.erase(id);
}

std::vector<std::string> SessionIndex::createdBefore(int64_t cutoffSeconds) const {
    std::vector<std::string> ids;
    std::shared_lock lk(mu_);
    for (const auto& [id, e] : entries_) {
        const Timestamp& created = e.session->CreatedAt;
        if (!created.isZero() && created.seconds < cutoffSeconds) ids.push_back(id);
    }
    return ids;
}

std::shared_ptr<const Session> SessionIndex::newest() const {
    std::shared_ptr<const Session> found;
    std::shared_lock lk(mu_);
    for (const auto& [id, e] : entries_) {
        const Timestamp& created = e.session->CreatedAt;
        if (created.isZero()) continue;
        if (!found || compareInstants(created, found->CreatedAt) > 0) found = e.session;
    }
    return found;
}

// --- search

// Finds a lower-cased query in the search texts of indexed sessions.
class SessionIndex::QueryMatcher {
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

std::vector<SessionIndex::Match> SessionIndex::matching(const QueryMatcher* matcher,
                                                        const std::string& foldedTag) const {
    std::vector<Match> hits;
    for (const auto& [id, e] : entries_) {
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

SessionList SessionIndex::list(const std::string& query, const std::string& tag, size_t& total) const {
    std::optional<QueryMatcher> matcher;
    if (!query.empty()) matcher.emplace(lowerTextFull(query));
    const std::string t = tag.empty() ? "" : foldCase(tag);
    SessionList hits;
    std::shared_lock lk(mu_);
    total = entries_.size();
    for (const Match& m : matching(matcher ? &*matcher : nullptr, t)) hits.push_back(m.entry->session);
    return hits;
}

SessionSummaryList SessionIndex::summaries(const std::string& query, const std::string& tag, size_t& total,
                                           size_t& count) const {
    std::optional<QueryMatcher> matcher;
    if (!query.empty()) matcher.emplace(lowerTextFull(query));
    const std::string t = tag.empty() ? "" : foldCase(tag);
    SessionSummaryList out;
    // The lines and search texts are read in place, so the list is made under the lock.
    std::shared_lock lk(mu_);
    total = entries_.size();
    auto hits = matching(matcher ? &*matcher : nullptr, t);
    count = hits.size();
    std::string& json = out.json;
    json.clear();
    json.reserve(2 + hits.size() * (hits.empty() ? 0 : hits.front().entry->line.size() + 8));
    json += '[';
    for (const Match& m : hits) {
        if (json.size() > 1) json += ',';
        json += m.entry->line;
        const bool segmentHit = matcher && m.field >= 2;
        std::string snippet;
        if (segmentHit) {
            snippet = snippetAround((*m.entry->session->Segments)[m.field - 2].Text, m.offset, matcher->query().size());
        }
        appendJsonString(json, snippet);
        if (segmentHit) json += ",\"hitSegment\":" + std::to_string(m.field - 2);
        json += '}';
    }
    json += ']';
    return out;
}

std::vector<std::string> SessionIndex::tags() const {
    std::set<std::string> tags;
    {
        std::shared_lock lk(mu_);
        for (const auto& [id, e] : entries_) tags.insert(e.lowerTags.begin(), e.lowerTags.end());
    }
    return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace vesko
