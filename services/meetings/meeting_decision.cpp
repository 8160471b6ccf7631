/*
 * Turns stream openings and closings into meeting starts and ends. Events only edit the stream
 * table; update() compares it with the set of running meetings and reports the differences, and
 * nextDue() says when to ask again. Nothing here locks, so the caller keeps the calls on one
 * thread.
 */
#include "services/meetings/meeting_decision.h"

#include <algorithm>

#include "core/unicode_text.h"

namespace vesko::meetings {

void Decision::opened(Clock::time_point now, uint32_t stream, const std::string& app) {
    auto [it, added] = streams_.try_emplace(stream, Stream{app, now});
    if (!added) it->second.app = app;
}

void Decision::closed(uint32_t stream) { streams_.erase(stream); }

void Decision::closeAll() { streams_.clear(); }

std::vector<Change> Decision::update(Clock::time_point now) {
    std::vector<Change> out;
    std::set<std::string> holding;  // programs with a stream open, however young
    for (const auto& [index, s] : streams_) {
        holding.insert(s.app);
        // insert().second is true only the first time, so two old streams of one program start one
        // meeting; a stream opened at 10 s counts from 13 s.
        if (now - s.since >= kShortStream && meetings_.insert(s.app).second) out.push_back({Change::Started, s.app});
    }
    // Even a young stream keeps a running meeting alive, so reopening the microphone between two
    // updates ends nothing.
    for (auto it = meetings_.begin(); it != meetings_.end();) {
        if (holding.count(*it)) {
            ++it;
            continue;
        }
        out.push_back({Change::Ended, *it});
        it = meetings_.erase(it);
    }
    return out;
}

std::optional<Decision::Clock::time_point> Decision::nextDue() const {
    std::optional<Clock::time_point> due;
    for (const auto& [index, s] : streams_) {
        if (meetings_.count(s.app)) continue;
        auto at = s.since + kShortStream;
        if (!due || at < *due) due = at;
    }
    return due;
}

bool Decision::holds(const std::string& app) const {
    return std::any_of(streams_.begin(), streams_.end(), [&](const auto& s) { return s.second.app == app; });
}

bool isIgnored(const std::vector<std::string>& ignored, const std::string& app) {
    std::string name = lowerText(app);
    return std::any_of(ignored.begin(), ignored.end(), [&](const std::string& i) { return lowerText(i) == name; });
}

}  // namespace vesko::meetings
