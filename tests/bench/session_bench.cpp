// The session index at scale: 10,000 sessions of 50 segments each. What matters is a search
// per keystroke of the page's search box (goal: under 20 ms median) and the start-up load.
// Searches remember their last answers for the next keystroke; the benchmarks of one
// query asked again and again save a session between calls, so that each call searches.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "core/fsutil.h"
#include "core/log.h"
#include "services/sessions/session.h"

using namespace vesko;

namespace {

// The corpus size sets the cost of every benchmark here: 10,000 files and 500,000 segments are
// generated before the first one runs, so raising either number also lengthens the setup.
constexpr int kSessions = 10000;
constexpr int kSegments = 50;

// Mixes plain, capitalised and non-ASCII words, so generated text exercises case and UTF-8
// handling in the search. "zebra" is left out on purpose of the queries below: a search for it has
// no generated text to find.
const char* kWords[] = {
    "the", "we", "should", "meeting", "budget", "review", "next", "week", "project", "team", "customer",
    "release", "plan", "question", "answer", "design", "problem", "idea", "update", "report", "sales",
    "numbers", "quarter", "hiring", "office", "travel", "schedule", "deadline", "feature", "bug", "test",
    "deploy", "server", "database", "migration", "contract", "invoice", "partner", "launch", "marketing",
    "Überblick", "Straße", "café", "naïve", "résumé", "Zürich", "Ärger", "Öl", "ΣΑΣ", "déjà",
    "and", "or", "but", "so", "then", "also", "maybe", "really", "think", "know", "agree", "discuss",
};
// "work" and "Work" differ only in case, and the tag benchmark asks for "WORK", which is spelled
// like neither.
const char* kTags[] = {"work", "Work", "planning", "1:1", "Sales", "hiring", "roadmap", "Finance", "standup",
                       "retro", "customer", "Überblick", "travel", "legal", "design"};

// Draws one random number per word, so changing a word count shifts all text generated after it.
// Zero words give an empty string.
std::string sentence(std::mt19937& rng, int words) {
    std::string out;
    for (int i = 0; i < words; ++i) {
        if (i) out += ' ';
        out += kWords[rng() % std::size(kWords)];
    }
    return out;
}

// A configuration directory with the sessions on disk, made once for all benchmarks.
struct Corpus {
    std::string dir;
    Corpus() {
        // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/vesko-bench-XXXXXX";
        dir = mkdtemp(tmpl);
        // The fixed seed makes the corpus the same on each run, which keeps timings and hit counts
        // comparable. Plain % on the generator is used below because the standard fixes mt19937's
        // output but not that of its distributions.
        std::mt19937 rng(42);
        Timestamp t = *parseRFC3339("2024-01-01T09:00:00+01:00");
        for (int i = 0; i < kSessions; ++i) {
            Session s;
            // Each session starts 3,600 to 10,799 seconds after the one before, so creation times
            // strictly increase and no two are equal.
            t.seconds += 3600 + static_cast<int64_t>(rng() % 7200);
            s.ID = "s" + std::to_string(i);
            s.Title = sentence(rng, 4);
            s.Summary = sentence(rng, 40);
            // The two draws are independent, so a session can carry the same tag twice.
            s.Tags = std::vector<std::string>{kTags[rng() % std::size(kTags)], kTags[rng() % std::size(kTags)]};
            s.Language = "en";
            s.CreatedAt = s.UpdatedAt = t;
            s.Duration = 1800;
            std::vector<TranscriptSegment> segs;
            for (int k = 0; k < kSegments; ++k) {
                // Segments hold 8 to 17 words and last 3.5 s with a 0.5 s gap: k = 2 runs from 8.0
                // to 11.5.
                segs.push_back({sentence(rng, 8 + static_cast<int>(rng() % 10)), k * 4.0, k * 4.0 + 3.5,
                                "speaker-" + std::to_string(rng() % 3)});
            }
            s.Segments = std::move(segs);
            s.Speakers = {{"speaker-0", "Speaker 1"}, {"speaker-1", "Speaker 2"}, {"speaker-2", "Speaker 3"}};
            std::string d = dir + "/sessions/" + s.ID;
            std::filesystem::create_directories(d);
            // The temporary stream is closed at the end of this statement, so each file is
            // complete before the next session is made.
            std::ofstream(d + "/session.json", std::ios::binary) << *encodeSession(s);
        }
    }
    ~Corpus() { std::filesystem::remove_all(dir); }
};

// Built on the first call and removed from disk when statics are destroyed, after main has
// returned.
Corpus& corpus() {
    static Corpus c;
    return c;
}

struct Loaded {
    PreferencesService prefs{corpus().dir};
    SessionService svc{prefs};
    Session saved;
    Loaded() {
        (void)svc.ServiceStartup(std::stop_token{});
        svc.waitUntilIndexed();
        saved = *svc.GetSession("s0");
    }
    // Outside the timing: a change of the sessions forgets the remembered searches.
    void forget(benchmark::State& state) {
        state.PauseTiming();
        (void)svc.SaveSession(saved);
        state.ResumeTiming();
    }
};

// Shared by the query benchmarks, which fetch it before their timed loops so that the load isn't
// measured. The corpus is finished before this object is, so it is destroyed later and its
// directory outlives the service.
Loaded& loaded() {
    static Loaded l;
    return l;
}

// Until the service answers: the window waits for this much of the start.
void BM_ServiceStartup(benchmark::State& state) {
    PreferencesService prefs(corpus().dir);
    for (auto _ : state) {
        auto svc = std::make_unique<SessionService>(prefs);
        (void)svc->ServiceStartup(std::stop_token{});
        state.PauseTiming();
        svc->waitUntilIndexed();
        svc.reset();  // freeing ten thousand records is no part of the start
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ServiceStartup)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

// Until every session is indexed (in the background).
void BM_LoadSessionIndex(benchmark::State& state) {
    PreferencesService prefs(corpus().dir);
    for (auto _ : state) {
        auto svc = std::make_unique<SessionService>(prefs);
        (void)svc->ServiceStartup(std::stop_token{});
        svc->waitUntilIndexed();
        state.PauseTiming();
        svc.reset();
        state.ResumeTiming();
    }
    state.counters["sessions"] = kSessions;
}
BENCHMARK(BM_LoadSessionIndex)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A query typed key by key and taken back, one page of 100 lines per keystroke as the
// page asks: the median is the median per keystroke.
void BM_ListSessionPageTyped(benchmark::State& state) {
    static const char* queries[] = {"budget review", "deadline", "zebra", "Überblick"};
    const std::string q = queries[state.range(0)];
    std::vector<std::string> keys;
    for (size_t n = 1; n <= q.size(); ++n) {
        if ((q[n - 1] & 0xC0) != 0x80 && (n == q.size() || (q[n] & 0xC0) != 0x80)) keys.push_back(q.substr(0, n));
    }
    for (size_t i = keys.size() - 1; i-- > 0;) keys.push_back(keys[i]);
    keys.push_back("");
    auto& l = loaded();
    size_t key = 0;
    for (auto _ : state) {
        if (key == 0) l.forget(state);
        benchmark::DoNotOptimize(l.svc.ListSessionPage(keys[key], "", 0, 100));
        key = (key + 1) % keys.size();
    }
    state.SetLabel("query=\"" + q + "\" keystrokes=" + std::to_string(keys.size()));
}
BENCHMARK(BM_ListSessionPageTyped)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(60)->ReportAggregatesOnly(true);

// One page for a query asked afresh (pasted, not typed).
void BM_ListSessionPage(benchmark::State& state) {
    static const char* queries[] = {"", "deadline", "budget review", "zebra crossing", "b"};
    const char* q = queries[state.range(0)];
    auto& l = loaded();
    size_t total = 0;
    for (auto _ : state) {
        l.forget(state);
        auto r = l.svc.ListSessionPage(q, "", 0, 100);
        total = r ? r->total : 0;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::string("query=\"") + q + "\" hits=" + std::to_string(total));
}
BENCHMARK(BM_ListSessionPage)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(15)->ReportAggregatesOnly(true);

// One call per repetition, so the median aggregate is the median per call.
void BM_ListSessionsQuery(benchmark::State& state) {
    static const char* queries[] = {"deadline", "Budget Review", "zebra crossing", "Überblick", "m"};
    const char* q = queries[state.range(0)];
    auto& svc = loaded().svc;
    size_t hits = 0;
    for (auto _ : state) {
        loaded().forget(state);
        auto r = svc.ListSessions(q, "");
        hits = r && *r ? (*r)->size() : 0;
        benchmark::DoNotOptimize(r);
    }
    state.SetLabel(std::string("query=\"") + q + "\" hits=" + std::to_string(hits));
}
BENCHMARK(BM_ListSessionsQuery)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(25)->ReportAggregatesOnly(true);

void BM_ListSessionsTag(benchmark::State& state) {
    auto& svc = loaded().svc;
    for (auto _ : state) benchmark::DoNotOptimize(svc.ListSessions("", "WORK"));
}
BENCHMARK(BM_ListSessionsTag)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(25)
    ->ReportAggregatesOnly(true);

void BM_ListSessionsAll(benchmark::State& state) {
    auto& svc = loaded().svc;
    for (auto _ : state) benchmark::DoNotOptimize(svc.ListSessions("", ""));
}
BENCHMARK(BM_ListSessionsAll)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(10)
    ->ReportAggregatesOnly(true);

// What the page waits for: the call plus the JSON text of its result, for a query that
// matches every session.
void BM_ListSessionsAllAsJson(benchmark::State& state) {
    auto& svc = loaded().svc;
    size_t bytes = 0;
    for (auto _ : state) {
        auto r = svc.ListSessions("", "");
        // Encoding happens inside the loop, so the time covers the search, the conversion to JSON
        // and the writing of the text.
        std::string text = encodeJson(codec::Codec<std::optional<SessionList>>::encode(*r), -1);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_ListSessionsAllAsJson)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The list lines the page asks for per keystroke, as the JSON text it receives.
void BM_ListSessionSummariesAsJson(benchmark::State& state) {
    static const char* queries[] = {"", "deadline", "budget review", "zebra crossing", "b"};
    const char* q = queries[state.range(0)];
    auto& svc = loaded().svc;
    size_t bytes = 0, hits = 0;
    for (auto _ : state) {
        loaded().forget(state);
        auto r = svc.ListSessionSummaries(q, "");
        std::string text = encodeJson(codec::Codec<SessionSummaryList>::encode(*r), -1);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    hits = svc.ListSessionSummaries(q, "")->items()->size();
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.SetLabel(std::string("query=\"") + q + "\" hits=" + std::to_string(hits));
}
BENCHMARK(BM_ListSessionSummariesAsJson)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(15)->ReportAggregatesOnly(true);

// The same without the JSON text: the search and the lines alone.
void BM_ListSessionSummaries(benchmark::State& state) {
    static const char* queries[] = {"", "deadline", "b"};
    const char* q = queries[state.range(0)];
    auto& svc = loaded().svc;
    for (auto _ : state) {
        loaded().forget(state);
        benchmark::DoNotOptimize(svc.ListSessionSummaries(q, ""));
    }
    state.SetLabel(std::string("query=\"") + q + "\"");
}
BENCHMARK(BM_ListSessionSummaries)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1)
    ->Repetitions(15)->ReportAggregatesOnly(true);

void BM_GetAllTags(benchmark::State& state) {
    auto& svc = loaded().svc;
    for (auto _ : state) benchmark::DoNotOptimize(svc.GetAllTags());
}
BENCHMARK(BM_GetAllTags)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(25)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
    // Set before any service exists, so log output neither mixes with the results nor adds
    // terminal writes to the timings.
    logging::setStderrSink(std::fopen("/dev/null", "w"));
    benchmark::Initialize(&argc, argv);
    // Writes the corpus up front; otherwise the first benchmark to need it would do so.
    corpus();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
