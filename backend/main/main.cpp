// Vandrel: puts files from a browser into a Jellyfin media library.

#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "filing/filer.hpp"
#include "filing/outcomes.hpp"
#include "filing/rescans.hpp"
#include "internal/auth/auth.hpp"
#include "internal/capture/capture.hpp"
#include "internal/debuglog/debuglog.hpp"
#include "internal/fs/fs.hpp"
#include "internal/httpd/server.hpp"
#include "internal/jellyfin/jellyfin.hpp"
#include "internal/session/session.hpp"
#include "internal/text/text.hpp"
#include "internal/usermap/usermap.hpp"
#include "main/app.hpp"
#include "main/routes.hpp"
#include "main/startup_checks.hpp"
#include "main/trace.hpp"
#include "main/uploads.hpp"
#include "tus/engine.hpp"
#include "tus/events.hpp"
#include "tus/sweeper.hpp"

namespace {

using namespace vandrel;

// Thousands of open connections need thousands of descriptors.
void RaiseOpenFileLimit() {
    rlimit lim{};
    if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// Sweeps the store now and then for the life of the process.
void StartSweeper(const debuglog::Log& log, const tus::Store& store, tus::Locker& locker, tus::Engine& engine,
                  tus::SweepPolicy policy) {
    const auto every = policy.Interval();
    std::thread([log, &store, &locker, &engine, policy, every] {
        for (;;) {
            tus::Sweep(
                store, locker, policy, [&log](const std::string& line) { log.WriteLine(line); }, &engine.States(),
                &engine.Reserved());
            std::this_thread::sleep_for(every);
        }
    }).detach();
}

// Asks the media server what it is, off the start-up path, and says what it found: a
// Jellyfin that is down now may be up by the first login, so nothing stops for it.
void ProbeMediaServer(const app::App& a) {
    std::thread([&a] {
        const jellyfin::Jellyfin& jf = a.jf;
        // Not set at all is a choice the settings allow (a test, a look at the page); nothing to ask.
        if (jf.BaseURL.empty()) return;
        const auto info = jf.ProbePublicInfo();
        if (!info) {
            const std::string& why = info.error().message;
            if (info.error().code == Code::Misconfigured) return app::OperatorWarning(a, why);
            return app::OperatorWarning(
                a, fmt::format("JELLYFIN_URL {} does not answer now ({}): logins fail until it does",
                               text::Quote(jf.BaseURL), why));
        }
        a.log.WriteLine(fmt::format("media server at {}: {} {} ({})", text::Quote(jf.BaseURL),
                                    text::Quote(info->ProductName), text::Quote(info->Version),
                                    text::Quote(info->ServerName)));
    }).detach();
}

}  // namespace

int main() {
    // SIGTERM and SIGINT are taken by the stop thread below; every thread made from here
    // on inherits the mask, so none of them is interrupted by one.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    jellyfin::GlobalInit();

    app::App application;
    app::App& a = application;
    // The environment is read here, once; the shared units get their part of it.
    a.settings = app::LoadSettings();
    const app::Settings& s = a.settings;
    a.log = debuglog::Log(app::LogFlags(s));
    const debuglog::Log& log = a.log;
    a.sessions = session::Sessions(s.sessionKey, s.cookieSecure);
    a.jf = jellyfin::Jellyfin(s.jellyfinUrl);
    log.Logf("VANDREL_DEBUG={}, DRY_RUN={}, TUS_DIR={}, MEDIA_ROOT={}", log.Debug(), log.DryRun(), s.tusDir,
             s.mediaRoot);

    auto users = usermap::LoadUserMap(s.userMapFile);
    app::must(log, users ? Result<void>{} : Result<void>{users.error()}, "load user map");
    a.users = std::move(users.value());
    app::must(log, app::CheckSessionKey(s.sessionKey), "refusing to start");
    app::must(log, app::CheckStoreApart(s.tusDir, s.mediaRoot, a.users), "refusing to start");
    const auto absRoot = fs::SafeJoin(s.mediaRoot, "");
    a.absMediaRoot = absRoot ? *absRoot : s.mediaRoot;
    a.jellyfinMediaRoot = s.jellyfinMediaRoot.empty() ? a.absMediaRoot : s.jellyfinMediaRoot;

    // Writes past a file-size limit must fail with an error, not end the process.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    RaiseOpenFileLimit();

    // The engine takes its store as it is: a missing directory is reported by each creation,
    // so building it cannot fail and needs no "init tus handler" exit.
    tus::Store store(s.tusDir, {std::string(filing::kOutcomeSuffix)});
    tus::Locker locker;
    tus::CompletionQueue completions;
    tus::EngineConfig config;
    config.basePath = "/tus/";
    config.publicUrl = s.publicUrl;
    config.space.storeReserve = s.storeReserve;
    config.space.userBytes = s.userUploadBytes;
    config.space.userUploads = s.userUploads;
    config.space.userCreationsPerMinute = s.userUploadsPerMinute;
    config.expiry = s.uploadExpiry;
    config.log = [log](std::string_view line) { log.Logf("{}", line); };
    if (s.stderrIsJournal && debuglog::IsJournal(STDOUT_FILENO, s.journalStream))
        config.events = tus::EventForm::Journal;
    // Started by the first file dated "auto", on the thread that files it: the start-up
    // recovery's (main's) or the processor's, both of which live as long as the process,
    // as the reader's PR_SET_PDEATHSIG needs. Never used on an I/O thread.
    capture::ReaderConfig readerConfig;
    readerConfig.exiftool = s.exiftool;
    readerConfig.timeout = s.captureTimeout;
    readerConfig.memoryLimit = s.captureMemory;
    capture::Reader captureReader(std::move(readerConfig));
    filing::Config filingConfig{s.mediaRoot, a.absMediaRoot, &a.users, app::FolderMode(a), s.fileMode,
                                s.dryRun,    a.sessions,     log,      &captureReader};
    // The media server is told of each filing beside the filing, never in its way.
    filing::Rescans rescans(
        [&a](const std::string& token, const std::vector<filing::Rescans::Change>& changed) {
            std::vector<app::Change> changes;
            for (const auto& c : changed) changes.push_back({c.absPath, c.type});
            // The changes that carry a client share it; a recovered filing's carries none.
            const auto from =
                std::find_if(changed.begin(), changed.end(), [](const auto& c) { return !c.client.empty(); });
            const auto told =
                app::RefreshLibrary(a, token, changes, from == changed.end() ? std::string_view() : from->client);
            if (!told)
                a.log.Warnf("rescan",
                            "Jellyfin at {} was not told of {} changed paths (such as {}): {}; it finds them at "
                            "its next library scan. Check that it runs and that JELLYFIN_URL is right.",
                            a.settings.jellyfinUrl, changes.size(), changes.front().absPath, told.error());
        },
        {}, [](std::size_t n) { jellyfin::CountRefreshesNotMade(n); });
    const filing::Filer filer(std::move(filingConfig), store,
                              [&rescans](const std::string& token, const std::string& client, const std::string& path) {
                                  rescans.Add(token, {path, "Created", client});
                              });
    config.creationCheck = [&filer](const tus::UploadInfo& upload) { return filer.CheckCreation(upload); };
    const filing::Outcomes& outcomes = filer.outcomes();
    config.loadHandedOver = [&outcomes](std::string_view id) { return outcomes.LoadFiled(id); };
    config.recordCancel = [&outcomes](const tus::UploadInfo& upload) { return outcomes.RecordCancelled(upload); };
    config.clientOf = [](const httpd::Request& req) { return app::ClientOf(req); };
    config.sessionOf = [](const httpd::Request& req) {
        return auth::SessionCookie(req.headers.Values("Cookie")).value_or(std::string());
    };
    tus::Engine engine(store, locker, completions, std::move(config));
    a.engine = &engine;
    a.rescans = &rescans;
    a.store = &store;
    a.outcomes = &outcomes;
    {
        // What the last stop left complete but not filed is filed before anything is served.
        filing::FolderFlusher flusher(256, std::chrono::milliseconds{10});
        const auto recovered = filer.Recover(&flusher);
        if (recovered.filed + recovered.refound > 0)
            log.WriteLine(fmt::format("recovered {} completed uploads not yet filed, {} filings cut short",
                                      recovered.filed, recovered.refound));
    }
    std::thread processor = filing::completionProcessor(completions, filer);
    // What the store has promised survives a restart: it is read back from the uploads.
    engine.Reserved().Rebuild(store.LoadAll());
    // Unless both are turned off, the store is swept: what filed uploads leave goes after
    // its retention, whether or not unfinished uploads expire. It starts after the recovery
    // above, which files what an upload's files say was completed.
    const tus::SweepPolicy sweep{s.uploadExpiry, s.filedRetention};
    if (sweep.Interval().count() > 0) StartSweeper(log, store, locker, engine, sweep);

    httpd::Router router;
    app::RegisterRoutes(router, a);
    httpd::Handler handler = router.Build();
    if (log.Debug()) handler = app::requestTrace(log, std::move(handler));

    httpd::ServerOptions options;
    options.address = s.bind;
    options.limits = {s.headerTimeout, s.idleTimeout, s.bodyTimeout};
    options.limits.bodyMinRate = s.bodyMinRate;
    options.maxConnections = s.maxConnections;
    options.maxConnectionsPerClient = s.maxConnectionsPerClient;
    options.log = [log](const std::string& line) { log.WriteLine(line); };
    httpd::Stopper stopper;
    options.stopper = &stopper;
    std::thread([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        const auto deadline = std::chrono::steady_clock::now() + s.stopTimeout;
        log.WriteLine(fmt::format("stopping on {}: finishing requests in flight and filings (at most {}s)",
                                  sig == SIGINT ? "SIGINT" : "SIGTERM", s.stopTimeout.count()));
        // New connections are refused, idle ones closed; requests in flight are answered
        // with "Connection: close", or cut at the deadline (an upload resumes from what it
        // stored, and one that completed is filed at the next start).
        stopper.Stop();
        const bool drained = stopper.WaitDrained(deadline);
        // The processor files what was handed over, and its records are written.
        completions.Close();
        std::promise<void> processorEnded;
        auto ended = processorEnded.get_future();
        std::thread([&] {
            processor.join();
            processorEnded.set_value();
        }).detach();
        const bool filed = ended.wait_until(deadline) == std::future_status::ready;
        rescans.Close(deadline);
        log.WriteLine(fmt::format("stopped{}{}", drained ? "" : "; requests still in flight were cut",
                                  filed ? "" : "; the filing under way is finished at the next start"));
        std::fflush(nullptr);
        std::_Exit(0);
    }).detach();

    // Said once the port is ours: a port taken by another process gives only the failure.
    options.onListening = [&options, &a] {
        a.log.WriteLine("Vandrel listening on " + options.address);
        ProbeMediaServer(a);
    };
    const Result<void> served = httpd::Serve(options, std::move(handler));
    log.Fatal(served.error().message);
}
