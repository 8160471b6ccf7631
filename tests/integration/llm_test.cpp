// LLMService against the fake Ollama server and program on loopback: generation,
// models, the server's lifecycle and its verified download.
#include "services/llm/llm.h"
#include "services/llm/replies.h"
#include "services/llm/prompts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include "core/sha256.h"
#include "tests/integration/llm_fakes.h"
#include "tests/unit/archive_builder.h"

using namespace vesko;
using namespace llmtest;
namespace fs = std::filesystem;

namespace {

const std::string kArchivePath = kOllamaArchivePath;
// The checksum list lies in the archive's own directory. The zip and tgz tests build their archive
// paths from the same directory, so this one path serves them as well.
const std::string kSumsPath = dirName(kArchivePath) + "/sha256sum.txt";

// The download site every test sees through VESKO_DOWNLOAD_BASE_URL (nothing reaches
// the real site), and a temporary directory of its own; each Harness points the
// environment at them for its own lifetime.
// Started on first use: a death-test child of another suite runs this environment too,
// and leaves with _exit, past TearDown.
class DownloadSite : public ::testing::Environment {
public:
    static FakeServer* server;
    static std::string tempDir;
    // Every Harness calls this from its constructor, and calls after the first return at once.
    // FakeServer's constructor waits until the server has written its port and throws if it does
    // not, so server stays null unless the start succeeded. The PID in the directory name keeps
    // test processes that run side by side out of each other's downloads.
    static void start() {
        if (server) return;
        server = new FakeServer();
        tempDir = fs::temp_directory_path().string() + strf("/llm-test-tmp-%d", static_cast<int>(::getpid()));
        fs::create_directories(tempDir);
    }
    // Runs once after the whole test program. server is still null when no Harness was made, for
    // example when a filter picked other suites; then there is no directory to remove either.
    void TearDown() override {
        if (!server) return;
        delete server;
        server = nullptr;
        fs::remove_all(tempDir);
    }
};
FakeServer* DownloadSite::server = nullptr;
std::string DownloadSite::tempDir;
// googletest takes ownership of the environment, so nothing here deletes it. The pointer exists so
// that the registration can run as a static initializer, before the tests start; no code reads it,
// hence maybe_unused.
[[maybe_unused]] const auto* const kSite = ::testing::AddGlobalTestEnvironment(new DownloadSite);

// Finds partly downloaded archives by the prefix of their file name; rfind with position 0 is a
// "starts with" test. It sees them because Harness points TMPDIR at tempDir. The directory is
// shared by the whole run, so a file left by one test would also show up in the check of a later
// one.
std::vector<std::string> leftoverDownloads() {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(DownloadSite::tempDir)) {
        if (e.path().filename().string().rfind(".ollama-download.part-", 0) == 0) out.push_back(e.path().string());
    }
    return out;
}

// One service over a fresh configuration; the program "lives" in <tmp>/app, so its
// install directory is <tmp>/app/ollama. No well-known paths or PATH unless a test adds them.
struct Harness {
    ScopedEnv env;  // first: restored after everything else has shut down
    TempDir tmp;
    PreferencesService prefs{tmp.path() + "/config"};
    RecordingSink sink;
    // Tests change these before calling make, which hands them to the service it builds. A test
    // that needs other options after that calls make again.
    LLMOptions options;
    std::unique_ptr<LLMService> llm;

    // The environment has to be in place before a test can call make and start a download. The
    // shared site is started first because its port, and so its address, is known only once it
    // runs.
    Harness() {
        DownloadSite::start();
        env.set("VESKO_DOWNLOAD_BASE_URL", DownloadSite::server->url());
        env.set("TMPDIR", DownloadSite::tempDir);
        // Nothing creates the vesko file: the path serves to derive the install directory beside
        // it. The lambda holds this, so a Harness must stay where it was built while its service
        // is in use.
        options.executablePath = [this]() -> Result<std::string> { return tmp.path() + "/app/vesko"; };
        // With this list and the search path both empty, an ollama that happens to be installed on
        // the machine running the tests is not found, and cannot change what a test sees.
        options.wellKnownPaths = {};
        options.searchPath = "";
        // Short, but leaves a started fake server 6 s to come up under load.
        options.pollInterval = std::chrono::milliseconds(200);
    }
    // The body runs before the members are destroyed, so background work ends while the sink, the
    // preferences and the temporary directory still exist. llm is null if the test never called
    // make. Some tests shut the service down themselves, so it has to accept a second
    // ServiceShutdown.
    ~Harness() {
        if (llm) llm->ServiceShutdown();
    }
    std::string installDir() const { return tmp.path() + "/app/ollama"; }
    // Loads the stored preferences and changes two fields, so whatever else a test saved stays. A
    // failed ASSERT here leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    void setPrefs(const std::string& url, const std::string& model = "llama3.2:latest") {
        Preferences p = prefs.get();
        p.OllamaURL = url;
        p.OllamaModel = model;
        ASSERT_TRUE(prefs.SavePreferences(p));
    }
    // limit is the overall time limit of the HTTP client given to the service. Calling make again
    // destroys the service made before, so references from an earlier call must not be used
    // afterwards.
    LLMService& make(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
        llm = std::make_unique<LLMService>(prefs, HttpClient(limit), &sink, options);
        return *llm;
    }
};

}  // namespace

// ---- generation ----

TEST(LLMGenerate, CombinedSendsExactRequestAndReturnsTheParsedReply) {
    // The fake lists a name without a tag as name:latest, so this is the model setPrefs stores by
    // default.
    FakeServer server({"--models", "llama3.2"});
    // The think block contains an opening brace ahead of the real JSON. A parser that looked for
    // the first brace in the raw reply would start inside the block, so the block has to go first,
    // and then the code fence around the object.
    server.script({{"chat", {{"content", "<think>let me see {</think>\n```json\n{\"reasoning\":\"r\",\"title\":\"Budget "
                                         "Review\",\"summary\":\"- a\\n- b\",\"tags\":[\"FINANCE\",\"Q3\",\"A\",\"B\",\"C\"]}\n```"}}}});
    Harness h;
    h.setPrefs(server.url());
    // The expected prompts are built further down from the stored preferences, so the service has
    // to work from the level saved here and not from defaults.
    Preferences p = h.prefs.get();
    p.SummaryDetailLevel = "detailed";
    ASSERT_TRUE(h.prefs.SavePreferences(p));
    auto& llm = h.make();
    LogCapture log;
    const std::string transcript = std::string(2500, 'w');
    auto r = llm.GenerateCombined(transcript);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Title, "Budget Review");
    EXPECT_EQ(r->Summary, "- a\n- b");
    EXPECT_EQ(r->Tags, (std::vector<std::string>{"FINANCE", "Q3", "A", "B", "C"}));

    // The service asks the server how much context the model can take, 32768 tokens according to
    // the log line below. The chat request still asks for 4096, since num_ctx follows the size of
    // the prompt and the model's figure is the ceiling.
    EXPECT_EQ(server.requests("/api/show")[0]["body"], Json({{"model", "llama3.2:latest"}}));
    auto reqs = server.requests("/api/chat");
    ASSERT_EQ(reqs.size(), 1u);
    // The expected text comes from the same function and the same preferences the service uses.
    // This test therefore pins how the prompts are sent, not how they are worded.
    PromptPair want = buildPrompts(GenerationKind::Combined, h.prefs.get(), transcript);
    Json expected = {{"model", "llama3.2:latest"},
                     {"messages", Json::array({Json{{"role", "system"}, {"content", want.system}},
                                               Json{{"role", "user"}, {"content", want.user}}})},
                     {"stream", false},
                     {"options", {{"num_ctx", 4096}}}};  // the smallest size that holds it
    EXPECT_EQ(reqs[0]["body"], expected);
    EXPECT_TRUE(server.requests("/v1/chat/completions").empty());
    EXPECT_NE(want.user.find(transcript), std::string::npos);  // combined sends it whole

    std::string text = log.text();
    // The lines are looked up independently, so their order is not checked. The raw response
    // starts with the code fence right after the dashes, which shows that the think block was
    // removed before logging. In the last line the newline of the summary is printed as an escape,
    // while len=7 counts it as one character: three for "- a", one newline, three for "- b".
    for (const std::string& line : std::vector<std::string>{
             "[LLM] GenerateCombined called, transcript length: 2500 chars\n",
             "[LLM] GenerateCombined: generating with model=\"llama3.2:latest\"\n",
             "[LLM] Model \"llama3.2:latest\" takes up to 32768 tokens of context\n",
             "[LLM] ensureOllamaReady: already available\n",
             "[LLM] GenerateCombined: raw LLM response:\n---\n```json\n",
             "[LLM] parseCombinedJSON: strict parse succeeded, title=\"Budget Review\" tags=[FINANCE Q3 A B C]\n",
             "[LLM] GenerateCombined: parsed result: title=\"Budget Review\" summary=\"- a\\n- b\" (len=7) tags=[FINANCE Q3 A B C]\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    }
}

// One service handles three requests in a row, with the reply changed before each. Scripting a new
// reply does not clear the fake's list of requests, so at the end the indexes 0, 1 and 2 are the
// title, the tags and the summary.
TEST(LLMGenerate, SingleItemsArePostProcessedAndSeeTheWholeTranscript) {
    FakeServer server({"--models", "llama3.2"});
    Harness h;
    h.setPrefs(server.url());
    auto& llm = h.make();

    // The think block and the outer blanks are removed, but the quotation marks the model put
    // around the title stay.
    server.script({{"chat", {{"content", "<think>reasoning\n</think>  \"Quarterly Budget\" \n"}}}});
    // 0xC3 opens a two-byte UTF-8 character whose second byte is missing here. JSON has to be
    // valid UTF-8, so the lone byte cannot be sent as it is.
    const std::string over = std::string(5000, 'a') + "\xC3";  // ends inside a character
    auto title = llm.GenerateTitle(over);
    ASSERT_TRUE(title) << title.error().message;
    EXPECT_EQ(*title, "\"Quarterly Budget\"");

    // Three tags come back and two are kept: the list is split at the commas, trimmed, put into
    // lower case and cut after the second, so "Budget" is dropped. The combined reply in the test
    // above keeps five tags in their original case.
    server.script({{"chat", {{"content", " Finance, PLANNING, Budget "}}}});
    auto tags = llm.GenerateTags(std::string(2000, 'b'));
    ASSERT_TRUE(tags);
    EXPECT_EQ(*tags, (std::vector<std::string>{"finance", "planning"}));

    // Blank lines around the summary go, the newline between its two points stays.
    server.script({{"chat", {{"content", "\n- point one\n- point two\n\n"}}}});
    auto summary = llm.GenerateSummary(over);
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, "- point one\n- point two");

    auto reqs = server.requests("/api/chat");
    ASSERT_EQ(reqs.size(), 3u);
    // Message 0 is the system prompt and message 1 the user prompt, which ends with the
    // transcript. Checking the end of the text with ends_with shows that nothing was cut off: 5000
    // letters plus the replacement character arrive in full.
    auto userOf = [&](size_t i) { return reqs[i]["body"]["messages"][1]["content"].get<std::string>(); };
    // The broken byte went out as U+FFFD: the request is valid UTF-8.
    EXPECT_TRUE(userOf(0).ends_with("Transcript:\n" + std::string(5000, 'a') + "\xEF\xBF\xBD"));
    EXPECT_EQ(reqs[0]["body"]["messages"][0]["content"], prompts::kTitleSystemPrompt);
    EXPECT_TRUE(userOf(1).ends_with("Transcript:\n" + std::string(2000, 'b')));
    EXPECT_TRUE(userOf(2).ends_with("Transcript:\n" + std::string(5000, 'a') + "\xEF\xBF\xBD"));
    // The model's context was asked for once.
    EXPECT_EQ(server.requests("/api/show").size(), 1u);
}

TEST(LLMGenerate, FailuresCarryExactTexts) {
    FakeServer server({"--models", "llama3.2"});
    Harness h;
    h.setPrefs(server.url());
    auto& llm = h.make();
    const std::string chatUrl = server.url() + "/api/chat";
    struct Case {
        const char* name;
        Json reply;
        std::string error;  // exact, or a prefix when it ends with "..."
    };
    // A status other than 200 is reported with the body as received, so the unknown model shows
    // the JSON around its message. A 200 reply whose message is absent or null counts as no
    // response. For the body cut in mid-transfer the text after the URL comes from the transport
    // layer, so that case is compared as a prefix.
    const Case cases[] = {
        {"500 with a short body", {{"status", 500}, {"body", "boom"}}, "ollama returned status 500: boom"},
        {"no message", {{"body", "{\"done\": true}"}}, "no response from ollama"},
        {"null message", {{"body", "{\"message\": null}"}}, "no response from ollama"},
        {"cut body", {{"cut", true}, {"content", "a title"}}, "ollama request failed: Post \"" + chatUrl + "\": ..."},
        {"unknown model", {{"error", "model 'x' not found"}, {"status", 404}},
         "ollama returned status 404: {\"error\": \"model 'x' not found\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script({{"chat", c.reply}});
        auto r = llm.GenerateTitle("hello");
        ASSERT_FALSE(r);
        // The three dots mark a prefix and are taken off before comparing; rfind returning 0 means
        // the message starts with the rest.
        if (c.error.ends_with("...")) {
            EXPECT_EQ(r.error().message.rfind(c.error.substr(0, c.error.size() - 3), 0), 0u) << r.error().message;
        } else {
            EXPECT_EQ(r.error().message, c.error);
        }
    }
    // Decoding errors come unchanged from the decoder.
    server.script({{"chat", {{"body", "{\"message\":{\"content\":5}}"}}}});
    // The reply is valid JSON with a number where text belongs. The message names the field and
    // both types, and carries no "ollama request failed" prefix.
    auto wrongType = llm.GenerateSummary("x");
    ASSERT_FALSE(wrongType);
    EXPECT_EQ(wrongType.error().message,
              "json: cannot unmarshal number into Go struct field chatMessage.content of type string");
    server.script({{"chat", {{"body", "not json"}}}});
    EXPECT_FALSE(llm.GenerateTags("x"));

    // A combined reply that is not JSON.
    server.script({{"chat", {{"content", "I can't help with that."}}}});
    auto combined = llm.GenerateCombined("x");
    ASSERT_FALSE(combined);
    EXPECT_EQ(combined.error().message, "failed to parse combined generation response");

    // An empty model name is sent as it is; the server decides.
    Preferences p = h.prefs.get();
    // With the default model replaced by an empty name, the request still goes out. The service
    // does not refuse it, and the recorded body at the end of the test holds the empty string.
    p.OllamaModel = "";
    ASSERT_TRUE(h.prefs.SavePreferences(p));
    // Takes away the scripted text of the case above, so that the fake answers by its own check of
    // the model name and returns 404.
    server.script({{"chat", Json::object()}});
    auto empty = llm.GenerateTitle("x");
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message.rfind("ollama returned status 404: ", 0), 0u) << empty.error().message;
    EXPECT_NE(empty.error().message.find("model '' not found"), std::string::npos);
    EXPECT_EQ(server.requests("/api/chat").back()["body"]["model"], "");
}

// ---- models ----

TEST(LLMModels, ListModelsReadsTheServersList) {
    FakeServer server({"--models", "llama3.2,qwen2.5:3b-instruct-q4_K_M"});
    Harness h;
    h.setPrefs(server.url());
    auto& llm = h.make();
    auto models = llm.ListModels();
    ASSERT_TRUE(models) << models.error().message;
    ASSERT_EQ(models->size(), 2u);
    // The entry given second in --models comes first in the result, so callers must not count on
    // the order of the command line. The 26 in the size is the length of this model's name.
    EXPECT_EQ(toJson((*models)[0]), Json({{"id", "qwen2.5:3b-instruct-q4_K_M"},
                                          {"name", "qwen2.5:3b-instruct-q4_K_M"},
                                          {"description", ""},
                                          {"size", 1000 + 26},
                                          {"installed", true}}));
    EXPECT_EQ((*models)[1].Name, "llama3.2:latest");

    // The status is not looked at: a 500 still decodes; availability says no.
    server.script({{"tags", {{"status", 500}, {"body", "{\"models\":[{\"name\":\"x\",\"size\":5}]}"}}}});
    // Not being available is a value, not an error: the Result holds false both for this 500 and,
    // at the end of the test, for a port where nothing listens. That is why it can be dereferenced
    // without a check.
    EXPECT_FALSE(*llm.IsOllamaAvailable());
    models = llm.ListModels();
    ASSERT_TRUE(models);
    ASSERT_EQ(models->size(), 1u);
    EXPECT_EQ((*models)[0].Size, 5);
    // A reply without a models field is an empty list, whereas a size of the wrong type in the
    // next step is an error.
    server.script({{"tags", {{"body", "{}"}}}});
    EXPECT_TRUE(llm.ListModels()->empty());
    server.script({{"tags", {{"body", "{\"models\":[{\"name\":\"x\",\"size\":\"big\"}]}"}}}});
    EXPECT_EQ(llm.ListModels().error().message,
              "json: cannot unmarshal string into field ollamaModel.size of type int64");

    // The service was made before this change and still goes to the new address, so the URL is
    // read from the preferences at the time of the call. The port and the system's own wording
    // vary, hence the prefix comparison.
    h.setPrefs(strf("http://127.0.0.1:%d", freePort()));
    auto refused = llm.ListModels();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("failed to connect to ollama: Get \"http://127.0.0.1:", 0), 0u)
        << refused.error().message;
    EXPECT_FALSE(*llm.IsOllamaAvailable());
}

// Follows one pull through its nine events. The first has no byte counts yet, so all its numbers
// are 0. Events 1 to 5 run from 0 to the full 4000 bytes; event 3 with 2000 of 4000 gives a
// progress of 0.5. The last one carries the status "success".
TEST(LLMModels, PullModelEmitsEveryStreamedObject) {
    FakeServer server;
    Harness h;
    h.setPrefs(server.url());
    auto& llm = h.make();
    LogCapture log;
    ASSERT_TRUE(llm.PullModel("qwen2.5:3b"));
    EXPECT_EQ(server.requests("/api/pull")[0]["body"], Json({{"name", "qwen2.5:3b"}}));
    auto events = h.sink.of("llm:pull-progress");
    ASSERT_EQ(events.size(), 9u);
    EXPECT_EQ(events[0], Json({{"modelId", "qwen2.5:3b"}, {"progress", 0}, {"bytesDone", 0}, {"bytesTotal", 0},
                               {"status", "pulling manifest"}}));
    EXPECT_EQ(events[1]["bytesTotal"], 4000);
    EXPECT_EQ(events[1]["progress"], 0);
    EXPECT_EQ(events[3]["progress"], 0.5);
    EXPECT_EQ(events[3]["bytesDone"], 2000);
    EXPECT_EQ(events[5]["progress"], 1);
    EXPECT_EQ(events[8]["status"], "success");
    EXPECT_NE(log.text().find("[LLM] Model pulled: qwen2.5:3b\n"), std::string::npos);
    // The fake was started without models, so the single entry can only come from the pull.
    EXPECT_EQ(llm.ListModels()->size(), 1u);  // the fake now lists it
}

// A pull is a long stream: the chat client's overall limit does not cut it, a server
// that stops sending does.
TEST(LLMModels, PullOutlastsTheOverallLimitButNotAStall) {
    FakeServer server;
    Harness h;
    h.setPrefs(server.url());
    // Two limits are set against each other: 500 ms for a whole request of the client and 1 s
    // without data for a pull. Lines a quarter of a second apart stay inside the second limit,
    // while eleven of them take well over the first.
    h.options.stallLimit = std::chrono::seconds(1);
    auto& llm = h.make(std::chrono::milliseconds(500));
    server.script({{"pull", {{"steps", 6}, {"lineDelay", 0.25}}}});
    auto slow = llm.PullModel("qwen2.5:3b");
    EXPECT_TRUE(slow) << slow.error().message;
    EXPECT_EQ(h.sink.of("llm:pull-progress").size(), 11u);

    // Three lines arrive and then nothing for 20 s. The pull has to end after about 1 s; the bound
    // of 10 s leaves room for a busy machine and still fails if the service waits the stall out.
    // The sink is not cleared between the pulls, so the three new events are added to the eleven.
    server.script({{"pull", {{"stallAt", 3}, {"stallFor", 20}}}});
    auto started = std::chrono::steady_clock::now();
    auto stalled = llm.PullModel("llama3.2");
    ASSERT_FALSE(stalled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(stalled.error().message, "Post \"" + server.url() + "/api/pull\": no data received for 1 s");
    EXPECT_EQ(h.sink.of("llm:pull-progress").size(), 11u + 3u);
}

TEST(LLMModels, PullFailures) {
    FakeServer server;
    Harness h;
    h.setPrefs(server.url());
    auto& llm = h.make();
    struct Case {
        const char* name;
        Json pull;
        size_t events;
        std::string error;  // exact; "" = any error that is not wrapped
    };
    // Errors the server reports, in the stream or instead of it, get the prefix "failed to pull
    // model". A stream that breaks off or cannot be parsed returns its error without that prefix.
    // The object that carries an error is emitted like any other, which is why a refusal before
    // streaming still counts one event.
    const Case cases[] = {
        {"unknown model", {{"unknownModels", {"nope"}}}, 2, "failed to pull model: pull model manifest: file does not exist"},
        {"refused before streaming", {{"status", 500}, {"error", "disk full"}}, 1, "failed to pull model: disk full"},
        {"stream cut mid-line", {{"cutAfter", 3}}, 3, ""},
        {"malformed line", {{"malformedAt", 2}}, 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Returns the fake to its defaults, so that an option of the case before, such as
        // unknownModels, does not carry over. The sink keeps its events, so the count is taken as
        // a difference.
        server.reset();
        server.script({{"pull", c.pull}});
        size_t before = h.sink.count("llm:pull-progress");
        auto r = llm.PullModel("nope");
        ASSERT_FALSE(r);
        EXPECT_EQ(h.sink.count("llm:pull-progress") - before, c.events);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message, c.error);
        } else {
            EXPECT_NE(r.error().message.rfind("failed to pull model", 0), 0u) << r.error().message;
        }
    }
    h.setPrefs(strf("http://127.0.0.1:%d", freePort()));
    auto refused = llm.PullModel("x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("failed to pull model: Post \"http://127.0.0.1:", 0), 0u);
}

// ---- lifecycle ----

TEST(LLMLifecycle, ServerAlreadyRunningIsUsedAndLeftAlone) {
    // This server is started by the test and not by the service, which therefore has to use it,
    // and at shutdown must leave it running.
    FakeServer server({"--models", "qwen2.5:7b"});
    Harness h;
    h.setPrefs(server.url(), "qwen2.5");  // the same model under another tag: names differ
    auto& llm = h.make();
    LogCapture log;
    ASSERT_TRUE(llm.ServiceStartup({}));
    ASSERT_TRUE(h.sink.waitFor("llm:ready"));
    // llm:ready does not say that the pull is over, so the test waits for the pull's own log line
    // too before it shuts the service down and counts requests.
    ASSERT_TRUE(eventually([&] { return log.text().find("[LLM] Model pulled: qwen2.5") != std::string::npos; }));
    ASSERT_TRUE(llm.ServiceShutdown());
    EXPECT_EQ(h.sink.count("llm:ready"), 1u);
    EXPECT_EQ(h.sink.of("llm:ready")[0], Json(nullptr));
    EXPECT_EQ(server.requests("/api/pull").size(), 1u);
    std::string text = log.text();
    EXPECT_NE(text.find("[LLM] Background: ollama already running externally\n"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Auto-pulling model qwen2.5...\n"), std::string::npos);
    // The service neither started a program nor killed one. Together with the server still
    // answering after the shutdown, this shows that it ends no process it did not start.
    EXPECT_EQ(text.find("Starting ollama serve"), std::string::npos);
    EXPECT_EQ(text.find("Killing"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Service stopped\n"), std::string::npos);
    EXPECT_TRUE(answers(server.url()));

    // With the model listed under its exact name nothing is pulled.
    Harness h2;
    h2.setPrefs(server.url(), "qwen2.5:7b");
    auto& llm2 = h2.make();
    ASSERT_TRUE(llm2.ServiceStartup({}));
    // The capture opened for the first service also receives the lines of the second. The fake's
    // request list likewise spans both, so a count that is still 1 means the second service pulled
    // nothing.
    ASSERT_TRUE(eventually([&] { return log.text().find("[LLM] Model qwen2.5:7b already installed\n") != std::string::npos; }));
    ASSERT_TRUE(llm2.ServiceShutdown());
    EXPECT_EQ(server.requests("/api/pull").size(), 1u);
}

// Walks the search backwards. A program is put first into PATH, then at a well-known path, then
// into the install directory, and the earlier copies stay in place. A hit at the newest spot
// therefore proves that this spot is looked at before the ones already filled.
TEST(LLMLifecycle, ProgramIsFoundInOrder) {
    Harness h;
    const std::string wellKnown = h.tmp.path() + "/usr/bin/ollama";
    const std::string pathDir = h.tmp.path() + "/path-bin";
    h.options.wellKnownPaths = {h.tmp.path() + "/usr/local/bin/ollama", wellKnown, h.tmp.path() + "/snap/bin/ollama"};
    // Split at the colons this gives a relative entry, an empty one, which by PATH convention
    // means the working directory, and pathDir. The hit below has to come from the last.
    h.options.searchPath = "relative/dir::" + pathDir;
    auto& llm = h.make();
    // Returns whether the program counts as installed and whether the expected line was logged. A
    // capture of its own for each call keeps a line from an earlier search from passing for a new
    // one. It refers to the service made above, so it must not be called once make has replaced
    // that service.
    auto found = [&](const char* line) {
        LogCapture log;
        bool installed = *llm.IsOllamaInstalled();
        return std::make_pair(installed, log.text().find(line) != std::string::npos);
    };

    LogCapture log;
    auto start = llm.StartOllama();
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().message,
              "ollama not found: ollama binary not found (checked next to executable, well-known paths, and PATH)");
    EXPECT_NE(log.text().find("[LLM] Checking for ollama at: " + h.installDir() + "/bin/ollama\n"), std::string::npos);
    EXPECT_NE(log.text().find("[LLM] Ollama binary not found anywhere\n"), std::string::npos);

    // PATH wants an executable file; relative entries are not searched.
    writeText(pathDir + "/ollama", "x");
    EXPECT_EQ(found("Found ollama in PATH"), std::make_pair(false, false));
    fs::permissions(pathDir + "/ollama", fs::perms(0755));
    EXPECT_EQ(found(("[LLM] Found ollama in PATH: " + pathDir + "/ollama\n").c_str()), std::make_pair(true, true));

    // A directory does not count; a plain file at a well-known path does, executable or not.
    fs::create_directories(h.tmp.path() + "/usr/local/bin/ollama");
    // The first well-known path is now a directory, so the search has to pass over it and take
    // this second one. It also wins over the executable still lying in PATH.
    writeText(wellKnown, "x");
    EXPECT_EQ(found(("[LLM] Found ollama at well-known path: " + wellKnown + "\n").c_str()), std::make_pair(true, true));

    writeText(h.installDir() + "/bin/ollama", "x");
    EXPECT_EQ(found(("[LLM] Found ollama binary at: " + h.installDir() + "/bin/ollama\n").c_str()),
              std::make_pair(true, true));

    // Without the program's own path the search goes on.
    h.options.executablePath = []() -> Result<std::string> { return fail("readlink /proc/self/exe: gone"); };
    // The copy in the install directory still exists, but without the program's own path that
    // directory is unknown. The hit therefore comes from the well-known path.
    auto& blind = h.make();
    LogCapture log2;
    EXPECT_TRUE(*blind.IsOllamaInstalled());
    EXPECT_NE(log2.text().find("[LLM] Could not determine ollama install dir: cannot determine executable path: "
                               "readlink /proc/self/exe: gone\n"),
              std::string::npos);
    // With both other copies gone nothing is found, so DownloadOllama does not stop at "already
    // installed" and fails because it has no place to install to.
    fs::remove(wellKnown);
    fs::remove(pathDir + "/ollama");
    auto dl = blind.DownloadOllama();
    ASSERT_FALSE(dl);
    EXPECT_EQ(dl.error().message, "cannot determine executable path: readlink /proc/self/exe: gone");
    EXPECT_NE(log2.text().find("[LLM] Cannot determine install dir: cannot determine executable path: "),
              std::string::npos);
}

TEST(LLMLifecycle, StartsWatchesAndKillsItsOwnServer) {
    Harness h;
    const int port = freePort();
    const std::string runs = h.tmp.path() + "/runs";
    const std::string program = h.tmp.path() + "/usr/bin/ollama";
    // The program and the preferences share one port, so the service's polls reach the server it
    // started. The script adds a line to runs at every start, which makes the number of starts
    // countable.
    writeFakeOllama(program, port, "--models llama3.2", runs);
    h.options.wellKnownPaths = {h.tmp.path() + "/usr/local/bin/ollama", program};
    h.setPrefs(strf("http://127.0.0.1:%d", port));
    auto& llm = h.make();
    LogCapture log;
    ASSERT_TRUE(llm.ServiceStartup({}));
    ASSERT_TRUE(h.sink.waitFor("llm:ready"));
    // The whole file is compared: one start so far, with "serve" as the single argument.
    EXPECT_EQ(*readFile(runs), "serve\n");
    EXPECT_TRUE(answers(strf("http://127.0.0.1:%d", port)));

    ASSERT_TRUE(llm.StartOllama());  // a second start: nothing new
    EXPECT_EQ(countLines(runs), 1);
    // The check for the model runs in the background, so its line has to be waited for before the
    // log is read.
    ASSERT_TRUE(eventually([&] { return log.text().find("[LLM] Model llama3.2:latest already installed") != std::string::npos; }));
    std::string text = log.text();
    EXPECT_NE(text.find("[LLM] Background: ollama binary found, starting it...\n"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Starting ollama serve: " + program + "\n"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Ollama is ready\n"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Ollama process already running, skipping start\n"), std::string::npos);

    ASSERT_TRUE(llm.ServiceShutdown());
    // text is a copy from before the shutdown and has to be read again to hold the new lines.
    text = log.text();
    EXPECT_NE(text.find("[LLM] Killing ollama process...\n"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Stopped ollama\n"), std::string::npos);
    // Asked once and without waiting: when ServiceShutdown returns, the server must already have
    // ended.
    EXPECT_FALSE(answers(strf("http://127.0.0.1:%d", port)));
    EXPECT_EQ(h.sink.count("llm:ready"), 1u);

    // A call that comes in after shutdown starts nothing.
    auto late = llm.StartOllama();
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "ollama not started: the application is shutting down");
    EXPECT_EQ(countLines(runs), 1);
}

TEST(LLMLifecycle, SlowServerIsStartedOnceAndGenerationWaits) {
    Harness h;
    const int port = freePort();
    const std::string runs = h.tmp.path() + "/runs";
    const std::string go = h.tmp.path() + "/go";
    // The server answers only once the test lets it: after the watcher's 30 polls, within
    // the generation's 60.
    writeFakeOllama(h.installDir() + "/bin/ollama", port, "--models llama3.2 --wait-for " + go, runs);
    h.setPrefs(strf("http://127.0.0.1:%d", port));
    h.options.pollInterval = std::chrono::milliseconds(100);
    auto& llm = h.make();
    LogCapture log;
    ASSERT_TRUE(llm.ServiceStartup({}));
    // GenerateTitle blocks until the server answers, so it runs on a thread of its own while the
    // test holds the server back and later lets it go.
    auto title = std::async(std::launch::async, [&] { return llm.GenerateTitle("a short meeting"); });
    // At 100 ms per poll the watcher gives up after about 3 s and the generation after about 6 s,
    // and the file go has to appear between the two. The warning says 15 seconds whatever interval
    // is set, because its text is fixed.
    ASSERT_TRUE(eventually([&] {
        return log.text().find("[LLM] WARNING: Ollama did not become ready within 15 seconds\n") != std::string::npos;
    }));
    writeText(go, "");
    auto r = title.get();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "Fake Meeting Title");
    // Start-up and the generation both needed a server, yet the program ran once. No llm:ready
    // follows below, since the watcher had given up before the server answered.
    EXPECT_EQ(countLines(runs), 1);
    EXPECT_NE(log.text().find("[LLM] ensureOllamaReady: ollama is ready\n"), std::string::npos);
    EXPECT_EQ(h.sink.count("llm:ready"), 0u);
}

TEST(LLMLifecycle, ServerThatNeverAnswersFailsTheGeneration) {
    Harness h;
    // The program listens elsewhere than the configured address.
    writeFakeOllama(h.installDir() + "/bin/ollama", freePort(), "", h.tmp.path() + "/runs");
    h.setPrefs(strf("http://127.0.0.1:%d", freePort()));
    // Sixty polls of 10 ms end the wait after well under a second. The message still speaks of 30
    // seconds, as its text does not follow the interval.
    h.options.pollInterval = std::chrono::milliseconds(10);
    auto& llm = h.make();
    auto r = llm.GenerateCombined("x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ollama did not become ready within 30 seconds");
}

TEST(LLMLifecycle, ServerThatDiedIsStartedAgain) {
    Harness h;
    const std::string runs = h.tmp.path() + "/runs";
    writeText(h.installDir() + "/bin/ollama", "#!/bin/sh\necho \"$@\" >> '" + runs + "'\nexit 1\n");
    fs::permissions(h.installDir() + "/bin/ollama", fs::perms(0755));
    h.setPrefs(strf("http://127.0.0.1:%d", freePort()));
    auto& llm = h.make();
    LogCapture log;
    // Starting does not wait for the server to answer, so this succeeds although the program exits
    // at once with status 1.
    ASSERT_TRUE(llm.StartOllama());
    ASSERT_TRUE(eventually([&] { return countLines(runs) == 1; }));
    // A call made before the exit has been noticed finds a running process and skips the start.
    // The call is therefore repeated until a second line in runs shows that a new process was
    // started.
    ASSERT_TRUE(eventually([&] {
        llm.StartOllama();
        return countLines(runs) >= 2;
    }));
    EXPECT_NE(log.text().find("has exited, starting a new one\n"), std::string::npos);
    // The newest process may have exited by itself already; stopping must succeed and log its line
    // in that case too.
    ASSERT_TRUE(llm.StopOllama());
    EXPECT_NE(log.text().find("[LLM] Stopped ollama\n"), std::string::npos);
}

TEST(LLMLifecycle, StopEndsTheServerAndEveryRunnerItStarted) {
    Harness h;
    const std::string server = h.tmp.path() + "/server", runner = h.tmp.path() + "/runner";
    // A server that starts a model runner of its own, as the real one does.
    writeText(h.installDir() + "/bin/ollama", "#!/bin/sh\nsleep 60 &\necho $! > '" + runner + ".tmp'\nmv '" + runner +
                                                  ".tmp' '" + runner + "'\necho $$ > '" + server + "'\nwait\n");
    fs::permissions(h.installDir() + "/bin/ollama", fs::perms(0755));
    h.setPrefs(strf("http://127.0.0.1:%d", freePort()));
    auto& llm = h.make();
    ASSERT_TRUE(llm.StartOllama());
    ASSERT_TRUE(eventually([&] { return fileExists(runner) && fileExists(server); }));
    pid_t serverPid = std::stoi(*readFile(server)), runnerPid = std::stoi(*readFile(runner));
    // A process whose group ID equals its own PID leads that group. The runner, a child of a shell
    // without job control, inherits the group, so one signal to the group reaches both processes.
    EXPECT_EQ(getpgid(serverPid), serverPid) << "the server leads a group of its own";
    EXPECT_EQ(getpgid(runnerPid), serverPid);
    ASSERT_TRUE(llm.StopOllama());
    // In /proc/<pid>/stat the state follows the command name in parentheses, so a zombie sleep
    // reads "(sleep) Z". The test is not the runner's parent and cannot wait for it, which is why
    // it reads the state from there.
    auto ended = [](pid_t pid) {  // gone, or a zombie left to whoever adopted it
        auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
        return !stat || stat->find(") Z") != std::string::npos;
    };
    EXPECT_TRUE(eventually([&] { return ended(runnerPid); })) << "the runner outlived the stop";
}

// ---- download ----

namespace {

// Handed back by publish so that a test can serve the same archive under other conditions, or name
// its checksum in an expected message.
struct Site {
    std::string archiveFile;  // what the site serves
    std::string sha;
};

// Builds the release archive, puts it and sha256sum.txt on the download site.
Site publish(const std::string& dir, const std::vector<TestEntry>& entries, Json archiveSpec = Json::object(),
             ArchiveKind kind = ArchiveKind::TarZst, const std::string& path = kArchivePath) {
    Site s;
    s.archiveFile = dir + "/release-archive";
    writeTestArchive(s.archiveFile, entries, kind);
    s.sha = *sha256File(s.archiveFile);
    // The caller's spec holds options for the transfer, such as chunkSize, delay or noLength; the
    // file to send is added here.
    archiveSpec["file"] = s.archiveFile;
    std::string name = baseName(path);
    // The site is shared by the whole run. Without the reset, replies scripted by an earlier test
    // and its recorded requests would remain, and checks that count requests for the archive would
    // be wrong.
    DownloadSite::server->reset();
    // The list starts with an entry for another file and a checksum of zeros. The service has to
    // pick the line by file name; taking the first line would fail the verification.
    DownloadSite::server->script(
        {{"files", {{path, archiveSpec}, {kSumsPath, {{"text", std::string(64, '0') + "  other.tgz\n" + s.sha + "  " + name + "\n"}}}}}});
    return s;
}

// Bytes that do not compress, so the archive arrives in many pieces.
std::string noise(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 12345;
    for (auto& c : out) {
        // A linear congruential step in which the unsigned arithmetic wraps modulo 2^32. The top
        // byte is used because the low bits of such a sequence repeat quickly; the lowest one
        // merely alternates. The fixed start value gives the same bytes in each run.
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

// A small install tree with what unpacking has to preserve: an executable mode, nested directories
// and a symbolic link with a relative target. The 300000 bytes of noise make up nearly the whole
// archive and keep it large after compression.
std::vector<TestEntry> releaseEntries() {
    return {dirEntry("bin/"), fileEntry("bin/ollama", "#!/bin/sh\nexit 0\n", 0755), dirEntry("lib/ollama/"),
            fileEntry("lib/ollama/libggml-cpu.so", noise(300000)),
            linkEntry("lib/ollama/libggml.so", "libggml-cpu.so")};
}

}  // namespace

TEST(LLMDownload, InstallsWithProgressEvents) {
    Harness h;
    // In pieces of 8192 bytes the 300000 bytes of noise alone need 37, so there is a series of
    // progress events to check.
    auto site = publish(h.tmp.path(), releaseEntries(), {{"chunkSize", 8192}});
    auto& llm = h.make();
    LogCapture log;
    auto r = llm.DownloadOllama();
    ASSERT_TRUE(r) << r.error().message;
    const int64_t size = static_cast<int64_t>(fs::file_size(site.archiveFile));

    auto events = h.sink.of("ollama:download-progress");
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), Json({{"modelId", "ollama"}, {"progress", 0}, {"bytesDone", 0}, {"bytesTotal", 0},
                                    {"status", "downloading"}}));
    double last = 0;
    // Skips the first event and the last two, which have forms of their own. With four events just
    // index 1 is looked at. Writing i + 2 < size avoids a subtraction that would wrap around for a
    // short list.
    for (size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_EQ(events[i]["status"], "downloading");
        EXPECT_EQ(events[i]["bytesTotal"], size);
        // Strictly greater: no event repeats the progress of the one before. After the loop last
        // has to be 1, so the final piece is reported before unpacking begins.
        EXPECT_GT(events[i]["progress"].get<double>(), last);
        last = events[i]["progress"].get<double>();
        EXPECT_EQ(events[i]["progress"].get<double>(), events[i]["bytesDone"].get<double>() / size);
    }
    EXPECT_EQ(last, 1);
    EXPECT_EQ(events[events.size() - 2], Json({{"modelId", "ollama"}, {"progress", 1}, {"bytesDone", size},
                                               {"bytesTotal", size}, {"status", "extracting"}}));
    EXPECT_EQ(events.back()["status"], "complete");

    struct stat st{};
    // The mode stored in the archive must survive unpacking, or the server could not be started.
    ASSERT_EQ(::stat((h.installDir() + "/bin/ollama").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    // read_symlink returns the target as stored, so the link has to be kept relative and not
    // resolved while unpacking.
    EXPECT_EQ(fs::read_symlink(h.installDir() + "/lib/ollama/libggml.so"), "libggml-cpu.so");
    EXPECT_TRUE(leftoverDownloads().empty());
    EXPECT_TRUE(*llm.IsOllamaInstalled());

    std::string text = log.text();
    const std::string url = DownloadSite::server->url() + kArchivePath;
    for (const std::string& line : std::vector<std::string>{
             "[LLM] DownloadOllama called\n",
             "[LLM] Cleaning previous install at " + h.installDir() + "\n",
             "[LLM] Downloading Ollama from " + url + " to " + h.installDir() + "\n",
             "[LLM] Starting HTTP GET for ollama archive...\n",
             strf("[LLM] Download started, total size: %lld bytes (%.1f MB)\n", static_cast<long long>(size),
                  size / 1024.0 / 1024.0),
             "[LLM] Download complete, starting extraction...\n",
             "[LLM] Extracting tar.zst archive...\n",
             "[LLM] Verifying binary at: " + h.installDir() + "/bin/ollama\n",
             "[LLM] Ollama successfully installed to " + h.installDir() + "\n",
         }) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }

    // Found now: a second call downloads nothing.
    size_t gets = DownloadSite::server->requests(kArchivePath).size();
    ASSERT_TRUE(llm.DownloadOllama());
    EXPECT_EQ(DownloadSite::server->requests(kArchivePath).size(), gets);
    EXPECT_NE(log.text().find("[LLM] Ollama already installed, skipping download\n"), std::string::npos);
}

TEST(LLMDownload, WithoutLengthOnlyTheFirstAndLastEvents) {
    Harness h;
    // Without a length there is no total to divide by, so no progress can be reported while the
    // data arrives. What remains is the first event and the two after the transfer, which show -1
    // for both byte counts and a progress of 1.
    publish(h.tmp.path(), releaseEntries(), {{"noLength", true}, {"chunkSize", 8192}});
    auto& llm = h.make();
    ASSERT_TRUE(llm.DownloadOllama());
    auto events = h.sink.of("ollama:download-progress");
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0]["status"], "downloading");
    EXPECT_EQ(events[1], Json({{"modelId", "ollama"}, {"progress", 1}, {"bytesDone", -1}, {"bytesTotal", -1},
                               {"status", "extracting"}}));
    EXPECT_EQ(events[2], Json({{"modelId", "ollama"}, {"progress", 1}, {"bytesDone", -1}, {"bytesTotal", -1},
                               {"status", "complete"}}));
}

TEST(LLMDownload, ChecksumProblemsUnpackNothing) {
    struct Case {
        const char* name;
        Json sums;  // the sha256sum.txt file spec; null: as published
        std::string error;
    };
    const std::string asset = "ollama-linux-amd64.tar.zst";
    // The %s in the first error is filled in later with the real checksum of the archive, which is
    // known only after publish. The other texts have no placeholder, and printf-style formatting
    // ignores an argument left over.
    const Case cases[] = {
        {"different", {{"text", std::string(64, 'f') + "  " + asset + "\n"}},
         "checksum verification failed: " + asset + " has SHA-256 %s, the published checksum is " + std::string(64, 'f')},
        {"not published", {{"status", 404}, {"text", "Not Found"}},
         "checksum verification failed: could not get sha256sum.txt: HTTP 404"},
        {"no entry", {{"text", std::string(64, 'f') + "  ollama-linux-arm64.tar.zst\n"}},
         "checksum verification failed: sha256sum.txt lists no checksum for " + asset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        auto site = publish(h.tmp.path(), releaseEntries());
        DownloadSite::server->script({{"files", {{kArchivePath, {{"file", site.archiveFile}}}, {kSumsPath, c.sums}}}});
        auto& llm = h.make();
        auto r = llm.DownloadOllama();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, strf(c.error.c_str(), site.sha.c_str()));
        // A failed verification leaves neither an install directory nor a partial file. The loop
        // after it finds no "extracting" event, so the checksum is compared before anything is
        // unpacked.
        EXPECT_FALSE(fs::exists(h.installDir()));
        EXPECT_TRUE(leftoverDownloads().empty());
        for (const auto& e : h.sink.of("ollama:download-progress")) EXPECT_EQ(e["status"], "downloading");
    }
}

TEST(LLMDownload, TransferFailures) {
    Harness h;
    auto site = publish(h.tmp.path(), releaseEntries());
    // One service goes through three failing downloads, so a failure must not keep a later call
    // from trying again.
    auto& llm = h.make();
    const std::string url = DownloadSite::server->url() + kArchivePath;

    DownloadSite::server->script({{"files", {{kArchivePath, {{"status", 404}, {"text", "Not Found"}}}}}});
    auto notFound = llm.DownloadOllama();
    ASSERT_FALSE(notFound);
    EXPECT_EQ(notFound.error().message, "download failed with HTTP 404");
    // Unlike a wrong checksum, a failed transfer leaves the install directory behind, but empty.
    EXPECT_TRUE(fs::is_directory(h.installDir()));
    EXPECT_TRUE(fs::is_empty(h.installDir()));

    // Half of the archive arrives and the connection ends. This gives "download interrupted",
    // whereas a connection that never comes about gives "failed to download ollama" in the last
    // step.
    DownloadSite::server->script({{"files", {{kArchivePath, {{"file", site.archiveFile}, {"cutAfter", fs::file_size(site.archiveFile) / 2}}}}}});
    auto cut = llm.DownloadOllama();
    ASSERT_FALSE(cut);
    EXPECT_EQ(cut.error().message.rfind("download interrupted: Get \"" + url + "\": ", 0), 0u) << cut.error().message;
    EXPECT_TRUE(fs::is_empty(h.installDir()));
    EXPECT_TRUE(leftoverDownloads().empty());

    const std::string dead = strf("http://127.0.0.1:%d", freePort());
    // The service exists already and still uses the new address, so the base URL is read from the
    // environment when a download starts.
    h.env.set("VESKO_DOWNLOAD_BASE_URL", dead);
    auto refused = llm.DownloadOllama();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message.rfind("failed to download ollama: Get \"" + dead + kArchivePath + "\": ", 0), 0u)
        << refused.error().message;
}

TEST(LLMDownload, ArchiveWithoutTheProgramLeavesNoInstallDir) {
    Harness h;
    // The archive is intact and its checksum matches, so the download gets as far as unpacking.
    // The missing program is noticed after that, and the whole install directory goes, with the
    // files already unpacked into it.
    publish(h.tmp.path(), {fileEntry("README", "hello"), fileEntry("lib/ollama/x.so", "x")});
    auto& llm = h.make();
    LogCapture log;
    auto r = llm.DownloadOllama();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "ollama binary not found after extraction at " + h.installDir() + "/bin/ollama");
    EXPECT_FALSE(fs::exists(h.installDir()));
    EXPECT_NE(log.text().find("[LLM] Binary not found after extraction: stat " + h.installDir() +
                              "/bin/ollama: no such file or directory\n"),
              std::string::npos);
    EXPECT_EQ(h.sink.of("ollama:download-progress").back()["status"], "extracting");
}

TEST(LLMDownload, ZipVariantAndUnsupportedFormat) {
    {
        Harness h;
        const std::string zipPath = dirName(kArchivePath) + "/ollama-linux-amd64.zip";
        h.options.archivePath = zipPath;
        // The checksum entry is written under the name of the zip file, since publish takes it
        // from the path it is given.
        publish(h.tmp.path(), releaseEntries(), Json::object(), ArchiveKind::Zip, zipPath);
        auto& llm = h.make();
        LogCapture log;
        auto r = llm.DownloadOllama();
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(fs::is_regular_file(h.installDir() + "/bin/ollama"));
        EXPECT_NE(log.text().find("[LLM] Extracting zip archive...\n"), std::string::npos);
    }
    {
        Harness h;
        const std::string tgzPath = dirName(kArchivePath) + "/ollama-linux-amd64.tgz";
        h.options.archivePath = tgzPath;
        // The bytes are a sound tar.zst archive under a .tgz name. The refusal shows that the
        // format is chosen by the name in the URL and not by the contents.
        publish(h.tmp.path(), releaseEntries(), Json::object(), ArchiveKind::TarZst, tgzPath);
        auto& llm = h.make();
        auto r = llm.DownloadOllama();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message,
                  "extraction failed: unsupported archive format: " + DownloadSite::server->url() + tgzPath);
        EXPECT_FALSE(fs::exists(h.installDir()));
        EXPECT_TRUE(leftoverDownloads().empty());
    }
}

TEST(LLMDownload, AlreadyInstalledElsewhereTouchesNothing) {
    Harness h;
    writeText(h.tmp.path() + "/usr/bin/ollama", "x");
    h.options.wellKnownPaths = {h.tmp.path() + "/usr/bin/ollama"};
    // Stands for files of the user's in the install directory. A real download begins by cleaning
    // that directory, so the file survives only if the call returns before that step.
    writeText(h.installDir() + "/keep", "mine");
    DownloadSite::server->reset();
    auto& llm = h.make();
    ASSERT_TRUE(llm.DownloadOllama());
    EXPECT_EQ(*readFile(h.installDir() + "/keep"), "mine");
    EXPECT_EQ(h.sink.total(), 0u);
    EXPECT_TRUE(DownloadSite::server->requests().empty());
}

// An installed program lies where the user cannot write: the server goes to
// $XDG_DATA_HOME/vesko/ollama, and is found there afterwards. Root writes through any
// mode bits, so root's read-only program folder is procfs.
TEST(LLMDownload, ReadOnlyProgramFolderInstallsIntoTheDataDirectory) {
    Harness h;
    std::string folder = "/proc";
    if (::geteuid() != 0) {
        folder = h.tmp.path() + "/app";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0555));
    }
    // folder is captured by value, so the callback does not depend on a local variable of the
    // test.
    h.options.executablePath = [folder]() -> Result<std::string> { return folder + "/vesko"; };
    const std::string data = h.tmp.path() + "/data";
    // The value is copied because setenv may invalidate the pointer getenv returned; afterwards
    // old only tells whether the variable was set. The checks from here on are EXPECT, as a
    // failing ASSERT would leave the test before XDG_DATA_HOME is restored.
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    publish(h.tmp.path(), releaseEntries());
    auto& llm = h.make();
    LogCapture log;
    EXPECT_FALSE(*llm.IsOllamaInstalled());
    auto r = llm.DownloadOllama();
    EXPECT_TRUE(r) << r.error().message;
    const std::string installed = data + "/vesko/ollama/bin/ollama";
    EXPECT_TRUE(fileExists(installed));
    EXPECT_FALSE(fs::exists(folder + "/ollama"));
    EXPECT_NE(log.text().find("[LLM] Ollama successfully installed to " + data + "/vesko/ollama\n"), std::string::npos);
    EXPECT_TRUE(*llm.IsOllamaInstalled());
    EXPECT_NE(log.text().find("[LLM] Found ollama binary at: " + installed + "\n"), std::string::npos);

    // A program folder that is writable again still finds the server in the data directory.
    Harness writable;
    auto& other = writable.make();
    // Nothing is installed beside this second program, so the hit comes from the data directory,
    // to which XDG_DATA_HOME still points.
    EXPECT_TRUE(*other.IsOllamaInstalled());

    if (::geteuid() != 0) fs::permissions(folder, fs::perms(0755));
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
}

TEST(LLMDownload, ConcurrentCallsShareOneRun) {
    for (bool succeed : {true, false}) {
        SCOPED_TRACE(succeed);
        Harness h;
        // Slow enough that the later calls arrive while the first one runs.
        auto site = publish(h.tmp.path(), releaseEntries(), {{"delay", 1.0}});
        if (!succeed) {
            DownloadSite::server->script({{"files", {{kArchivePath, {{"status", 503}, {"text", "busy"}, {"delay", 1.0}}}}}});
        }
        auto& llm = h.make();
        LogCapture log;
        std::vector<std::future<Result<void>>> calls;
        for (int i = 0; i < 3; ++i) {
            // The calls start 30 ms apart, so the third comes about 60 ms after the first, well
            // within the 1 s the site holds back its reply.
            calls.push_back(std::async(std::launch::async, [&] { return llm.DownloadOllama(); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        // The callers that waited get the outcome of the one run, down to the error text.
        for (auto& c : calls) {
            auto r = c.get();
            EXPECT_EQ(r.has_value(), succeed);
            if (!succeed) {
                EXPECT_EQ(r.error().message, "download failed with HTTP 503");
            }
        }
        EXPECT_EQ(DownloadSite::server->requests(kArchivePath).size(), 1u);
        std::string text = log.text();
        size_t waits = 0;
        // Counts the occurrences by searching again from one position past the last hit. Of three
        // calls one does the download, so two lines are expected.
        for (size_t p = 0; (p = text.find("a download is already running, waiting for its outcome", p)) != std::string::npos; ++p) {
            ++waits;
        }
        EXPECT_EQ(waits, 2u);
    }
}

TEST(LLMDownload, StartupDownloadsStartsAndAnnouncesReady) {
    Harness h;
    const int port = freePort();
    const std::string runs = h.tmp.path() + "/runs";
    // The downloaded program is itself the starter of the fake server, so the test covers the
    // whole chain: download, unpack, start, ready. It notes its arguments in runs, as the program
    // from writeFakeOllama does.
    std::string program = strf("#!/bin/sh\necho \"$@\" >> '%s'\nOLLAMA_HOST=127.0.0.1:%d FAKE_OLLAMA_ARGS='--models llama3.2' exec '%s/ollama' \"$@\"\n",
                               runs.c_str(), port, fakesDir().c_str());
    publish(h.tmp.path(), {fileEntry("bin/ollama", program, 0755), fileEntry("lib/ollama/libggml.so", "x")});
    h.setPrefs(strf("http://127.0.0.1:%d", port));
    auto& llm = h.make();
    LogCapture log;
    ASSERT_TRUE(llm.ServiceStartup({}));
    // Twice the usual wait, because the download and the unpacking come before the server's own
    // start. The log is printed if the event does not arrive.
    ASSERT_TRUE(h.sink.waitFor("llm:ready", 1, std::chrono::seconds(20))) << log.text();
    EXPECT_EQ(h.sink.of("ollama:download-progress").back()["status"], "complete");
    EXPECT_EQ(*readFile(runs), "serve\n");
    std::string text = log.text();
    EXPECT_NE(text.find("[LLM] Background: ollama binary not found, starting download...\n"), std::string::npos);
    EXPECT_NE(text.find("[LLM] Background: ollama download completed successfully\n"), std::string::npos);
    ASSERT_TRUE(llm.ServiceShutdown());
    EXPECT_FALSE(answers(strf("http://127.0.0.1:%d", port)));
}

// ---- figures (run with --gtest_also_run_disabled_tests) ----

TEST(LLMFigures, DISABLED_ReadyTimeAndCombinedRoundTrip) {
    // googletest skips tests whose name starts with DISABLED_ unless asked to run them. This one
    // prints timings and sets no limits on them.
    FakeServer server({"--models", "llama3.2"});
    Harness h;
    h.setPrefs(server.url());
    auto t0 = std::chrono::steady_clock::now();
    auto& llm = h.make();
    ASSERT_TRUE(llm.ServiceStartup({}));
    ASSERT_TRUE(h.sink.waitFor("llm:ready"));
    auto ready = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();

    const int n = 200;
    const std::string transcript(3000, 't');
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) ASSERT_TRUE(llm.GenerateCombined(transcript));
    auto combined = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t1).count() / n;

    // The fake's own share: the same two exchanges (availability check and chat) sent raw;
    // the model's context is asked once, in the first round.
    HttpClient raw(std::chrono::seconds(10));
    HttpRequest tags;
    tags.url = server.url() + "/api/tags";
    HttpRequest chat;
    chat.method = "POST";
    chat.url = server.url() + "/api/chat";
    // Sends the same JSON the service sent last, so the raw exchange gives the fake the same work
    // and the difference printed at the end is the program's own time.
    chat.body = server.requests("/api/chat").back()["body"].dump();
    auto t2 = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
        ASSERT_TRUE(raw.send(tags));
        ASSERT_TRUE(raw.send(chat));
    }
    auto bare = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t2).count() / n;
    std::printf("start-up to llm:ready (server answering): %.1f ms\n", ready);
    std::printf("GenerateCombined round trip: %.2f ms; raw exchanges: %.2f ms; program's own share: %.2f ms\n",
                combined, bare, combined - bare);
}
