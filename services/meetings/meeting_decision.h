#pragma once
// When another program's use of the microphone starts and ends a meeting, decided apart
// from the sound server so that a test drives it with a clock of its own. Only the
// streams that count reach it (another program's, on a microphone, not ignored): a
// stream that closes within kShortStream of opening (a browser probing the device) says
// nothing; a program's meeting starts once one of its streams has lived that long and
// ends when its last stream closes.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace vesko::meetings {

inline constexpr std::chrono::seconds kShortStream{3};

struct Change {
    enum Kind { Started, Ended };
    Kind kind;
    std::string app;
    bool operator==(const Change&) const = default;
};

class Decision {
public:
    using Clock = std::chrono::steady_clock;

    // A stream told again (its properties changed) keeps the time it opened.
    void opened(Clock::time_point now, uint32_t stream, const std::string& app);
    void closed(uint32_t stream);
    // Every stream closed at once: the server went away.
    void closeAll();
    // The meetings that started or ended by now, in that order, each told once.
    std::vector<Change> update(Clock::time_point now);
    // When update() will next have something to say without another event; none when
    // only an event can change anything.
    std::optional<Clock::time_point> nextDue() const;
    // Whether app has a stream open, however young.
    bool holds(const std::string& app) const;

private:
    struct Stream {
        std::string app;
        Clock::time_point since;
    };
    std::map<uint32_t, Stream> streams_;
    std::set<std::string> meetings_;  // programs whose meeting started and has not ended
};

// Whether `app` is on the ignore list; letter case does not matter.
bool isIgnored(const std::vector<std::string>& ignored, const std::string& app);

}  // namespace vesko::meetings
