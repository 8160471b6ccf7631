// Vesko: the entry point. Sets up the log, builds the services in their order, hands
// them to the shell in registration order, and runs until the user quits.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>

#include "core/http.h"
#include "core/log.h"
#include "core/panic.h"
#include "services/speech/asr.h"
#include "services/audio/audio.h"
#include "services/audio/audio_slice.h"
#include "services/speakers/diarization.h"
#include "services/hotkeys/hotkeys.h"
#include "services/import/import.h"
#include "services/llm/llm.h"
#include "services/meetings/meeting_service.h"
#include "services/models/model_manager.h"
#include "services/notes/notes_writer.h"
#include "services/preferences/preferences.h"
#include "services/recording/recording_service.h"
#include "services/screen/screen.h"
#include "services/sessions/session.h"
#include "services/toggles/command_line.h"
#include "services/toggles/toggles.h"
#include "services/updater/updater.h"
#include "shell/app.h"
#include "shell/automation_service.h"
#include "shell/event_relay.h"
#include "shell/gtk_file_chooser.h"

using namespace vesko;

namespace {

constexpr const char* kAppId = "app.vesko.Vesko";

// Lets the window holder drive a shell::Window through the ToggleableWindow interface. The window
// is borrowed, so it must stay alive for as long as this object is used.
class MainWindow : public ToggleableWindow {
public:
    explicit MainWindow(shell::Window* w) : w_(w) {}
    bool isVisible() override { return w_->isVisible(); }
    void showAndFocus() override {
        w_->show();
        w_->focus();
    }
    void hide() override { w_->hide(); }

private:
    shell::Window* w_;
};

}  // namespace

int main(int argc, char** argv) {
    auto commandLine = parseCommandLine(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
    if (!commandLine) {
        std::fprintf(stderr, "vesko: %s\n\n%s", commandLine.error().message.c_str(), usageText().c_str());
        return 2;
    }
    if (commandLine->help) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    logging::initLogging();
    installPanicHandler();

    VLOGT(App, "============================================");
    VLOGT(App, "Vesko starting (OS=%s, Arch=%s, PID=%d)", "linux", "amd64", static_cast<int>(getpid()));
    VLOGT(App, "============================================");

    // Construction order: each service gets what it needs. Events reach the page once
    // the application exists.
    shell::EventRelay events;
    auto preferences = std::make_unique<PreferencesService>();
    auto notes = std::make_unique<NotesWriter>(*preferences);  // before sessions: outlives every save that calls it
    auto sessions = std::make_unique<SessionService>(*preferences);
    sessions->setOnSessionWritten([n = notes.get()](const Session& s) { n->write(s); });
    auto audio = std::make_unique<AudioService>(*preferences);
    auto llm = std::make_unique<LLMService>(*preferences, HttpClient(std::chrono::seconds(120)), &events);
    auto models = std::make_unique<ModelManager>(*preferences, &events);
    auto diarization = std::make_unique<DiarizationService>(*preferences, *models, *sessions);
    auto asr = std::make_unique<ASRService>(*preferences, *models);
    RecordingService::Parts recordingParts;
    recordingParts.diarizer = diarization.get();
    recordingParts.generate = [l = llm.get()](const std::string& transcript, const GenerationProgress& progress) {
        return l->GenerateCombined(transcript, progress);
    };
    recordingParts.events = &events;
    auto recording = std::make_unique<RecordingService>(*preferences, *audio, *sessions, *asr, std::move(recordingParts));
    asr->setRecordingOwner(recording.get());
    sessions->setRecordingSession([r = recording.get()] { return r->recordingSessionID(); });
    MeetingService::Options meetingOptions;
    meetingOptions.events = &events;
    meetingOptions.lastSound = [a = audio.get()] { return a->lastSoundAt(); };
    meetingOptions.grace = meetingGrace();
    auto meetings = std::make_unique<MeetingService>(*preferences, *recording, std::move(meetingOptions));
    auto screen = std::make_unique<ScreenService>(*preferences);
    auto importer = std::make_unique<ImportService>(
        *preferences, *sessions,
        [a = asr.get()](std::vector<float> samples, std::string language) {
            return a->TranscribeAudio(std::move(samples), std::move(language));
        },
        diarization.get(), &events);
    importer->setAfterImport([r = recording.get()](const std::string& id) { r->generateAfterImport(id); });

    WindowHolder windowHolder;
    auto showWindow = makeShowWindow(windowHolder);
    auto toggleRecord = makeToggleRecord(recording.get(), *preferences);
    HotkeyOptions hotkeyOptions;
    hotkeyOptions.appId = kAppId;
    hotkeyOptions.events = &events;
    auto hotkeys = std::make_unique<HotkeyService>(*preferences, showWindow, toggleRecord, hotkeyOptions);
    preferences->setSaveHooks(checkShortcuts, [h = hotkeys.get()](const Preferences&) { h->preferencesChanged(); });
    ToggleRunner trayToggle(toggleRecord);
    // The command line's actions, from this launch or a later one; off the calling thread
    // like the tray's, since a start may take seconds.
    ToggleRunner launchShow(makeRaiseWindow(windowHolder));
    ToggleRunner launchToggle(toggleRecord);
    ToggleRunner launchStart(makeStartRecord(recording.get(), *preferences));
    ToggleRunner launchStop(makeStopRecord(recording.get()));
    LaunchActions launchActions{[&launchShow] { launchShow.press(); }, [&launchToggle] { launchToggle.press(); },
                                [&launchStart] { launchStart.press(); }, [&launchStop] { launchStop.press(); }};
    std::unique_ptr<shell::Application> app;
    UpdaterOptions updaterOptions;
    updaterOptions.releaseInstance = [&app] {
        if (app) app->releaseSingleInstance();
    };
    updaterOptions.reacquireInstance = [&app] {
        if (app) app->reacquireSingleInstance();
    };
    updaterOptions.recordingActive = [r = recording.get(), s = screen.get()] {
        return r->isRecording() || s->IsRecording().value_or(false);
    };
    auto updater = std::make_unique<UpdaterService>(&events, updaterOptions);
    VLOGT(App, "All services initialized");

    if (!shell::Application::readAssetExists()) {
        VLOG("Failed to create sub filesystem: %s", "frontend/dist/index.html is not built into the program");
        return 1;
    }
    VLOGT(App, "Asset handler created");

    std::unique_ptr<shell::AutomationService> automation;
    shell::AppOptions options;
    options.name = "Vesko";
    options.description = "Local AI Speech-to-Text & Note Taking";
    options.appId = kAppId;
    // The recording comes after what it uses, so it stops and saves before any of them
    // shuts down.
    // The meeting watch comes after the recording it starts and stops, so it ends first.
    options.services = {preferences.get(), sessions.get(), audio.get(),   asr.get(),     diarization.get(),
                        llm.get(),         recording.get(), meetings.get(), models.get(), screen.get(),
                        hotkeys.get(),     updater.get(),  importer.get()};
    options.onSecondInstance = [&launchActions](const shell::SecondLaunch& launch) {
        VLOGT(App, "Second instance launch detected");
        std::vector<std::string> args(launch.args.begin() + (launch.args.empty() ? 0 : 1), launch.args.end());
        auto line = parseCommandLine(args);
        if (line) runLaunchAction(line->action, launchActions);
    };
    options.secondInstanceExitCode = 0;
    // Started with an action and no Vesko running: it runs once the services are up (a
    // start needs the installed models known).
    options.onStarted = [&launchActions, action = commandLine->action] { runLaunchAction(action, launchActions); };
    options.sessionAudio = [s = sessions.get()](const std::string& id, double from,
                                                double seconds) -> Result<std::pair<std::string, double>> {
        auto path = s->GetSessionAudioPath(id);
        if (!path) return std::unexpected(path.error());
        auto slice = readWAVSlice(*path, from, seconds);
        if (!slice) return std::unexpected(slice.error());
        return std::pair{std::move(slice->wav), slice->totalSeconds};
    };

    VLOGT(App, "Creating application...");
    app = shell::Application::create(options, argc, argv);
    events.attach(app.get());
    // Quit: the 5-second forced exit is armed and never disarmed; a clean exit comes first.
    auto quit = [&app] {
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(5));
            VLOGT(App, "Shutdown timed out after 5s, forcing exit");
            _exit(0);
        }).detach();
        app->quit();
    };
    updater->setQuit(quit);  // after an update, leave through the same quit
    if (const char* a = std::getenv("VESKO_AUTOMATION"); a && std::string(a) == "1") {
        automation = std::make_unique<shell::AutomationService>(app.get(), quit);
        app->addService(automation.get());
    }
    VLOGT(App, "Application created successfully");

    VLOGT(App, "Creating main window...");
    shell::WindowOptions win;
    win.name = "main";
    win.title = "Vesko";
    win.width = 900;
    win.height = 700;
    win.alwaysOnTop = true;
    win.frameless = true;
    win.resizable = true;
    win.url = "/";
    win.background[0] = 24;
    win.background[1] = 24;
    win.background[2] = 27;
    win.background[3] = 255;
    shell::Window* window = app->createWindow(win);
    MainWindow mainWindow(window);
    shell::DesktopFileChooser fileChooser(*app, *window);
    importer->setFileChooser(&fileChooser);
    sessions->setFileChooser(&fileChooser);
    windowHolder.window.store(&mainWindow);
    VLOGT(App, "Main window created");

    shell::TrayOptions tray;
    tray.label = "🎙";
    tray.tooltip = "Vesko - AI Speech-to-Text";
    tray.menu = {
        {"Show Vesko", [window] {
             window->show();
             window->focus();
         }},
        {"Start Recording", [&trayToggle] { trayToggle.press(); }},
        {"", nullptr},
        {"Quit", quit},
    };
    app->createTray(tray);
    // The recording item says what a click on it will do, whoever started the recording.
    constexpr size_t kRecordItem = 1;
    recording->setStateListener([&app](bool recording) {
        if (app) app->setTrayItemLabel(kRecordItem, recording ? "Stop Recording" : "Start Recording");
    });
    VLOGT(App, "System tray created and window attached");

    confirmUpdatedStart();  // started by an update: tell the old process, wait for it to end
    VLOGT(App, "Starting Vesko event loop (app.Run)...");
    auto result = app->run();
    events.attach(nullptr);
    windowHolder.window.store(nullptr);
    if (!result) {
        VLOGT(App, "app.Run() returned error: %s", result.error().message.c_str());
        return 1;
    }
    VLOGT(App, "Vesko exited cleanly");
    logging::closeLog();
    return 0;
}
