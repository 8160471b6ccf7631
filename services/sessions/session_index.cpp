/*
 * Keeps sessions in a map by id, beside a list of pointers to the entries sorted newest first, and
 * answers listing and search from them. A record becomes an entry before the lock is taken;
 * storing it updates map and order together and drops the remembered searches, which point into
 * both. A search narrows the candidates by an earlier search or the gram bits, then looks for the
 * query in the joined lower-cased text. The matches hold bare entry pointers, so callers turn them
 * into shared records or JSON before they let go of the lock.
 */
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

// Lenient about members: a missing one, or one of another type, leaves the field as it was, except
// that tags are emptied and the hit segment goes back to -1. Only a value that is not an object,
// or a createdAt string that does not parse, is an error.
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
    // The key is absent from lines without a segment hit, so the default has to be set before it
    // is looked up.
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
        // One bad element fails the whole list; no partial result is returned.
        if (auto r = fromJson((*parsed)[i], out[i]); !r) return std::unexpected(r.error());
    }
    return out;
}

// --- entries

SessionIndex::Entry SessionIndex::makeEntry(Session s) {
    // Title "Hi", an empty summary and one segment "Yo" give the search text "hi", NUL, NUL, "yo"
    // and the starts 0, 3, 4. The summary keeps its place even when empty, so that field 2 is the
    // first segment in every entry.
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
            // Two forms of each tag: the lower-cased one is what tags() lists, the folded one is
            // what a tag filter is compared with.
            e.lowerTags.push_back(lowerTextFull(t));
            e.foldedTags.push_back(foldCase(t));
        }
    }
    // Grams per text, so that none spans two of them.
    for (size_t i = 0; i < e.fieldStarts.size(); ++i) {
        size_t from = e.fieldStarts[i];
        // The next start less one leaves out the separator; with starts 0, 3, 4 and six bytes of
        // text the ranges are 0-2, 3-3 and 4-6, ends excluded.
        size_t to = i + 1 < e.fieldStarts.size() ? e.fieldStarts[i + 1] - 1 : e.searchText.size();
        e.grams.add(std::string_view(e.searchText).substr(from, to - from));
    }
    // Has to come before the next line, which moves the record away.
    e.line = summaryLine(s);
    e.session = std::make_shared<const Session>(std::move(s));
    return e;
}

// Builds an object that is left open after the snippet key, because the snippet depends on the
// query. pageJson appends the value, an optional hitSegment and the closing brace.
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

namespace {

// Newest first: createdAt, then id, both descending.
bool listedBefore(const Session& a, const Session& b) {
    int c = compareInstants(a.CreatedAt, b.CreatedAt);
    // Ids are unique in the index, so the tie-break leaves no two entries equal and a binary
    // search can land on one exact entry.
    return c != 0 ? c > 0 : a.ID > b.ID;
}

}  // namespace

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

// The pointer must be to the entry inside entries_, not to a local one. Map elements keep their
// address when the table grows, so the pointers in order_ stay good until the element is erased.
void SessionIndex::placeInOrder(const Entry* e) {
    auto at = std::lower_bound(order_.begin(), order_.end(), e,
                               [](const Entry* a, const Entry* b) { return listedBefore(*a->session, *b->session); });
    order_.insert(at, e);
}

void SessionIndex::removeFromOrder(const Entry* e) {
    // The search goes by the entry's present time and id, so this must run before the entry is
    // overwritten or erased.
    auto at = std::lower_bound(order_.begin(), order_.end(), e,
                               [](const Entry* a, const Entry* b) { return listedBefore(*a->session, *b->session); });
    // If the binary search does not land on this very pointer, a linear one looks for it, so that
    // no pointer to a removed entry stays behind.
    if (at == order_.end() || *at != e) at = std::find(order_.begin(), order_.end(), e);
    if (at != order_.end()) order_.erase(at);
}

void SessionIndex::clearRecent() {
    std::lock_guard g(recentMu_);
    recent_.clear();
}

void SessionIndex::put(Entry e) {
    // Copied first, since e is moved from below.
    std::string id = e.session->ID;
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it != entries_.end()) {
        // Out of the order while the entry still holds the old creation time; the new record may
        // belong elsewhere and is placed again below.
        removeFromOrder(&it->second);
        it->second = std::move(e);
    } else {
        it = entries_.emplace(id, std::move(e)).first;
    }
    placeInOrder(&it->second);
    // Remembered matches hold entry pointers, fields and offsets that the new text may no longer
    // fit.
    clearRecent();
}

std::shared_ptr<const Session> SessionIndex::putIfAbsent(Entry e) {
    std::string id = e.session->ID;
    std::unique_lock lk(mu_);
    // When the id is present, nothing is replaced, and the order and the remembered searches stay
    // valid.
    auto [it, added] = entries_.try_emplace(id, std::move(e));
    if (added) {
        placeInOrder(&it->second);
        clearRecent();
    }
    return it->second.session;
}

void SessionIndex::putAll(std::vector<Entry> entries) {
    std::unique_lock lk(mu_);
    for (auto& e : entries) {
        std::string id = e.session->ID;
        // Of two entries with the same id in the batch the later one wins; in putAllAbsent the
        // first one does.
        entries_[id] = std::move(e);
    }
    // One sort for the whole batch, instead of shifting order_ for each entry. Until then order_
    // may be out of step with the map, which the exclusive lock hides.
    rebuildOrder();
}

void SessionIndex::putAllAbsent(std::vector<Entry> entries) {
    std::unique_lock lk(mu_);
    for (auto& e : entries) {
        std::string id = e.session->ID;
        entries_.try_emplace(id, std::move(e));
    }
    rebuildOrder();
}

void SessionIndex::rebuildOrder() {
    order_.clear();
    order_.reserve(entries_.size());
    for (const auto& [id, e] : entries_) order_.push_back(&e);
    std::sort(order_.begin(), order_.end(),
              [](const Entry* a, const Entry* b) { return listedBefore(*a->session, *b->session); });
    clearRecent();
}

void SessionIndex::erase(const std::string& id) {
    std::unique_lock lk(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    // Before the map erase, which destroys the entry that order_ points to.
    removeFromOrder(&it->second);
    entries_.erase(it);
    clearRecent();
}

std::vector<std::string> SessionIndex::createdBefore(int64_t cutoffSeconds) const {
    std::vector<std::string> ids;
    std::shared_lock lk(mu_);
    for (const auto& [id, e] : entries_) {
        const Timestamp& created = e.session->CreatedAt;
        // Compares whole seconds, strictly: with a cutoff of 100, a session created at 99 is
        // listed and one at 100 is not.
        if (!created.isZero() && created.seconds < cutoffSeconds) ids.push_back(id);
    }
    return ids;
}

std::shared_ptr<const Session> SessionIndex::newest() const {
    std::shared_ptr<const Session> found;
    std::shared_lock lk(mu_);
    // Walks all entries because the choice leaves out those without a creation time. The shared
    // pointer returned stays valid after the lock is released, even if the entry is replaced.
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

    // Takes the query already lower-cased by lowerTextFull, as the search texts are; a query in
    // another form would miss hits.
    explicit QueryMatcher(std::string lowered) : q_(std::move(lowered)) {}

    const std::string& query() const { return q_; }

    std::optional<Hit> firstHit(const Entry& e) const {
        // A NUL in the query could match a separator, so such a query is tried against each text
        // by itself, lower-cased anew.
        if (hasNul()) return firstHitByField(*e.session);
        // The texts are NUL-separated, so a query without NUL cannot match across two.
        size_t at = findBytes(e.searchText, q_);
        if (at == std::string::npos) return std::nullopt;
        // The first start beyond the hit, less one, is its field. With starts 0, 3, 4 a hit at 4
        // finds no later start, so the field is 3 - 1 = 2 and the offset 0: the beginning of
        // segment 0.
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

// The matches point into entries_, so they may be used only while the caller still holds mu_.
std::shared_ptr<const SessionIndex::Matches> SessionIndex::matching(const QueryMatcher* matcher,
                                                                    const std::string& foldedTag,
                                                                    const SearchCancelled& cancelled) const {
    auto tagged = [&](const Entry& e) {
        return foldedTag.empty() || std::find(e.foldedTags.begin(), e.foldedTags.end(), foldedTag) != e.foldedTags.end();
    };
    auto hits = std::make_shared<Matches>();
    // Without a query order_ is already the answer, less other tags; this path is neither
    // remembered nor cancelled.
    if (!matcher) {
        for (const Entry* e : order_) {
            if (tagged(*e)) hits->push_back({e});
        }
        return hits;
    }
    const std::string& q = matcher->query();
    // A query that holds an earlier one can match only where that one did.
    std::shared_ptr<const Matches> narrower;
    {
        std::lock_guard g(recentMu_);
        for (const Recent& r : recent_) {
            // After "mee", a search for "meet" with the same tag can start from the earlier
            // matches. An equal query returns them as they are; among several usable ones the
            // shortest list is taken. Each is newest first, so the result is too.
            if (r.foldedTag != foldedTag || q.find(r.query) == std::string::npos) continue;
            if (r.query == q) return r.hits;
            if (!narrower || r.hits->size() < narrower->size()) narrower = r.hits;
        }
    }
    // A query with a NUL gets no bits, so the grams rule nothing out and the matcher decides.
    const bool byGrams = q.find('\0') == std::string::npos;
    const std::vector<uint32_t> bits = byGrams ? GramSet::bitsOf(q) : std::vector<uint32_t>{};
    const size_t n = narrower ? narrower->size() : order_.size();
    for (size_t i = 0; i < n; ++i) {
        // Asked after every 256 candidates, first at i = 255, so a shorter search never asks. It
        // runs with mu_ held, so it must not change the index. Returning here also keeps a partial
        // result out of recent_.
        if ((i & 255) == 255 && cancelled && cancelled()) return nullptr;
        const Entry& e = narrower ? *(*narrower)[i].entry : *order_[i];
        if (!narrower && !tagged(e)) continue;
        if (!e.grams.hasAll(bits)) continue;
        if (auto hit = matcher->firstHit(e)) hits->push_back({&e, hit->field, hit->offset});
    }
    // recentMu_ was free during the scan, but the entries cannot have changed: that takes mu_
    // exclusively, and the caller holds it.
    std::lock_guard g(recentMu_);
    recent_.push_front({q, foldedTag, hits});
    // Keeps the eight latest; a search still using a dropped list shares its ownership.
    if (recent_.size() > 8) recent_.pop_back();
    return hits;
}

SessionList SessionIndex::list(const std::string& query, const std::string& tag, size_t& total) const {
    std::optional<QueryMatcher> matcher;
    // Lower-cased before the lock is taken, to hold it for less time.
    if (!query.empty()) matcher.emplace(lowerTextFull(query));
    const std::string t = tag.empty() ? "" : foldCase(tag);
    SessionList hits;
    std::shared_lock lk(mu_);
    total = entries_.size();
    auto found = matching(matcher ? &*matcher : nullptr, t);
    hits.reserve(found->size());
    // Copies shared pointers, so the caller's list outlives the lock and later changes to the
    // index.
    for (const Match& m : *found) hits.push_back(m.entry->session);
    return hits;
}

std::string SessionIndex::pageJson(const Matches& hits, const QueryMatcher* matcher, size_t offset,
                                   size_t limit) const {
    std::string json;
    // Written so that offset + limit is never computed and cannot overflow: 10 hits, offset 8 and
    // limit 5 end at 8 + 2 = 10, while offset 12 ends at 12 and gives an empty array.
    const size_t end = offset >= hits.size() ? offset : offset + std::min(limit, hits.size() - offset);
    // An estimate from the first line's length, to spare regrowing; longer lines still fit, as the
    // string grows.
    if (end > offset) json.reserve(2 + (end - offset) * (hits[offset].entry->line.size() + 8));
    json += '[';
    for (size_t i = offset; i < end; ++i) {
        const Match& m = hits[i];
        if (i > offset) json += ',';
        json += m.entry->line;
        // Fields 0 and 1 are title and summary, which get an empty snippet; field 5 is segment 3.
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
    return json;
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
    count = hits->size();
    out.json = pageJson(*hits, matcher ? &*matcher : nullptr, 0, hits->size());
    return out;
}

std::optional<SessionPage> SessionIndex::page(const std::string& query, const std::string& tag, size_t offset,
                                              size_t limit, const SearchCancelled& cancelled, size_t& total) const {
    std::optional<QueryMatcher> matcher;
    if (!query.empty()) matcher.emplace(lowerTextFull(query));
    const std::string t = tag.empty() ? "" : foldCase(tag);
    std::shared_lock lk(mu_);
    total = entries_.size();
    auto hits = matching(matcher ? &*matcher : nullptr, t, cancelled);
    // Null means cancelled; a search without matches gives an empty list and still makes a page.
    if (!hits) return std::nullopt;
    SessionPage p;
    p.total = hits->size();
    // Must agree with the range pageJson writes; an offset past the end counts 0 lines.
    p.count = offset < hits->size() ? std::min(limit, hits->size() - offset) : 0;
    p.json = "{\"total\":" + std::to_string(p.total) + ",\"offset\":" + std::to_string(offset) + ",\"items\":" +
             pageJson(*hits, matcher ? &*matcher : nullptr, offset, limit) + "}";
    return p;
}

std::vector<std::string> SessionIndex::tags() const {
    // The set both removes duplicates and sorts; the vector is made after the lock is released.
    std::set<std::string> tags;
    {
        std::shared_lock lk(mu_);
        for (const auto& [id, e] : entries_) tags.insert(e.lowerTags.begin(), e.lowerTags.end());
    }
    return std::vector<std::string>(tags.begin(), tags.end());
}

}  // namespace vesko
