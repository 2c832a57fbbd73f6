// The whole request path: the input is what a client sends on one connection, read by
// the real connection code and served by the real route table (CORS, static assets,
// account and library endpoints, the upload engine and the completion processor) over
// a scratch media root. No media server is configured, so its calls fail at once.
//
// Each "$TOKEN" in the input is replaced by a valid session token of user alice, so
// that inputs get past the session checks, and each "$BIG" by 64 KiB of "a", so that a
// short input can carry a field, trailer, chunk line or target over the header limit. Upload IDs come from a counter
// restarted for every input: the first upload an input creates is 00000000000000000000000000000000, the second ...01,
// so that later requests of the same input can name them.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "check.hpp"
#include "filing/filer.hpp"
#include "filing/outcomes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/httpd/connection.hpp"
#include "internal/httpd/router.hpp"
#include "internal/jellyfin/jellyfin.hpp"
#include "internal/session/session.hpp"
#include "internal/session/token.hpp"
#include "main/app.hpp"
#include "main/routes.hpp"
#include "main/uploads.hpp"
#include "tus/completion_queue.hpp"
#include "tus/engine.hpp"
#include "tus/locker.hpp"
#include "tus/store.hpp"

using namespace vandrel;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

constexpr std::string_view kTokenMark = "$TOKEN";
constexpr std::string_view kBigMark = "$BIG";
constexpr std::size_t kBigSize = 64 * 1024;
constexpr auto kAwait = net::as_tuple(net::use_awaitable);
// Never a real upload ID: tells the processor's thread to take the event and do nothing.
constexpr std::string_view kSentinelId = "sentinel";

std::atomic<unsigned> uploadsCreated{0};

Result<void> CountingRandom(std::span<unsigned char> buf) {
    const unsigned n = uploadsCreated++;
    std::fill(buf.begin(), buf.end(), 0);
    for (std::size_t i = 0; i < sizeof n; ++i) buf[buf.size() - 1 - i] = static_cast<unsigned char>(n >> (8 * i));
    return {};
}

std::string ScratchDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vandrel-fuzz-request-XXXXXX";
    FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    return dir;
}

// The server as main() builds it, over a scratch directory.
constexpr std::string_view kSessionKey = "fuzz-session-key";

// The service's engine settings: the session cookie goes with each completion, and the
// filer's outcome records answer for the uploads it took.
tus::EngineConfig EngineConfig(const filing::Outcomes& outcomes) {
    tus::EngineConfig config;
    config.sessionOf = [](const httpd::Request& req) {
        return auth::SessionCookie(req.headers.Values("Cookie")).value_or(std::string());
    };
    config.loadHandedOver = [&outcomes](std::string_view id) { return outcomes.LoadFiled(id); };
    config.recordCancel = [&outcomes](const tus::UploadInfo& upload) { return outcomes.RecordCancelled(upload); };
    return config;
}

struct Fixture {
    static session::Sessions Sessions() { return session::Sessions(std::string(kSessionKey), false); }

    // Files into media as the service would, without a media server to tell.
    static filing::Config FilerConfig(const std::string& media, const usermap::UserMap& users) {
        filing::Config config;
        config.mediaRoot = media;
        config.absMediaRoot = media;
        config.users = &users;
        config.sessions = Sessions();
        return config;
    }

    Fixture()
        : dir(ScratchDir()),
          media(dir + "/media"),
          userDir(media + "/photos/alice"),
          store(media + "/.vandrel-tus", {std::string(filing::kOutcomeSuffix)}, CountingRandom),
          outcomes(store),
          engine(store, locker, completions, EngineConfig(outcomes)),
          filer(FilerConfig(media, app.users), store, nullptr) {
        app.sessions = Sessions();
        app.settings.mediaRoot = media;
        app.settings.tusDir = store.dir();
        app.settings.corsOrigins = {"http://allowed.example"};
        app.users.Map = {{"alice", "photos/alice"}};
        app.absMediaRoot = media;
        app.jellyfinMediaRoot = "/jellyfin/media";
        app.engine = &engine;
        app.store = &store;
        app.outcomes = &outcomes;
        app::RegisterRoutes(router, app);
        handler = router.Build();

        session::Claims alice;
        alice.Username = "alice";
        alice.JFToken = "jf-token";
        alice.ExpiresAt = session::Seconds(std::chrono::seconds(4'000'000'000));
        token = session::SignToken(alice, kSessionKey);

        events = ::open((dir + "/events.log").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
        FUZZ_CHECK(events >= 0 && ::dup2(events, STDOUT_FILENO) == STDOUT_FILENO);

        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(net::ip::address_v4::loopback(), 0));
        acceptor.listen();

        std::thread([this] {
            while (auto event = completions.Take())
                if (event->Upload.ID != kSentinelId) filer.Process(*event);
        }).detach();
    }

    // Every input starts from the same files.
    void ResetFiles() const {
        std::error_code ec;
        std::filesystem::remove_all(media, ec);
        std::filesystem::create_directories(store.dir(), ec);
        std::filesystem::create_directories(userDir + "/sub", ec);
        std::ofstream(userDir + "/2024.01.02.Trip.jpg") << "\xFF\xD8\xFF\xE0 not really a picture";
        std::ofstream(userDir + "/sub/2024.01.03.Notes.txt") << "notes\n";
    }

    std::string dir, media, userDir;
    app::App app;
    tus::Locker locker;
    tus::CompletionQueue completions;
    tus::Store store;
    filing::Outcomes outcomes;
    tus::Engine engine;
    filing::Filer filer;
    httpd::Router router;
    httpd::Handler handler;
    std::string token;
    int events = -1;  // standard output, where the engine writes its event lines
    net::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
};

Fixture* fixture = nullptr;

std::string Expand(std::string_view input, std::string_view mark, std::string_view with) {
    std::string out;
    for (std::size_t at; (at = input.find(mark)) != std::string_view::npos;) {
        out.append(input.substr(0, at)).append(with);
        input.remove_prefix(at + mark.size());
    }
    return out.append(input);
}

std::string WithMarks(std::string_view input, const std::string& token) {
    static const std::string big(kBigSize, 'a');
    return Expand(Expand(input, kTokenMark, token), kBigMark, big);
}

void RethrowFailure(std::exception_ptr e) {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        std::fprintf(stderr, "exception escaped the connection: %s\n", x.what());
    }
    std::abort();
}

httpd::Task<void> Send(tcp::socket& sock, const std::string& bytes) {
    co_await net::async_write(sock, net::buffer(bytes), kAwait);
    boost::system::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_send, ignored);
}

// With FUZZ_ECHO set, the answers and event lines also go to stderr: handy when writing
// corpus files.
const bool echo = std::getenv("FUZZ_ECHO") != nullptr;
constexpr std::size_t kKeep = 64 * 1024;

httpd::Task<void> Receive(tcp::socket& sock, std::string& kept) {
    char buf[16 * 1024];
    for (;;) {
        auto [ec, n] = co_await sock.async_read_some(net::buffer(buf), kAwait);
        kept.append(buf, std::min(n, kKeep - std::min(kKeep, kept.size())));
        if (echo) std::fwrite(buf, 1, n, stderr);
        if (ec) co_return;
    }
}

bool TokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool FieldText(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// The first answer's head: a status line, then "Name: value" lines in which nothing from
// the request has smuggled a line break or another control character.
void CheckFirstHead(std::string_view out) {
    const std::size_t end = out.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        constexpr std::string_view kStatusLine = "HTTP/1.1 ";
        FUZZ_CHECK(out.substr(0, kStatusLine.size()) == kStatusLine.substr(0, out.size()));
        return;
    }
    std::string_view head = out.substr(0, end + 2);
    bool first = true;
    while (!head.empty()) {
        const std::size_t eol = head.find("\r\n");
        const std::string_view line = head.substr(0, eol);
        head.remove_prefix(eol + 2);
        FUZZ_CHECK(FieldText(line));
        if (first) {
            FUZZ_CHECK(line.starts_with("HTTP/1.1 "));
            first = false;
            continue;
        }
        const std::size_t colon = line.find(": ");
        FUZZ_CHECK(colon != std::string_view::npos && colon > 0);
        for (char c : line.substr(0, colon)) FUZZ_CHECK(TokenChar(c));
    }
}

// The engine's event lines go to standard output, which the fixture points at a file:
// each line must stay one line, with every control character from the request escaped.
void CheckEventLines(int fd) {
    std::string text;
    char buf[16 * 1024];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, buf, sizeof buf, at);
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
        at += n;
    }
    FUZZ_CHECK(::ftruncate(fd, 0) == 0);
    if (echo) std::fwrite(text.data(), 1, text.size(), stderr);
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        FUZZ_CHECK(nl != std::string_view::npos);
        const std::string_view line = rest.substr(0, nl);
        FUZZ_CHECK(line.starts_with("[tus] ") && FieldText(line) && line.find('\t') == std::string_view::npos);
        rest.remove_prefix(nl + 1);
    }
}

// Waits until the completion processor has filed everything handed to it so far: it
// takes events in order, so it reaches this one only after them.
void WaitForProcessor(Fixture& f) {
    tus::UploadEvent sentinel;
    sentinel.Upload.ID = kSentinelId;
    net::co_spawn(f.ioc, f.completions.Offer(std::move(sentinel)), RethrowFailure);
    f.ioc.run();
    f.ioc.restart();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // As the server does: a peer that went away is an error, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
    jellyfin::GlobalInit();
    fixture = new Fixture();  // lives as long as the process, like the server's own
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(fixture->dir, ec);
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Fixture& f = *fixture;
    f.ResetFiles();
    uploadsCreated = 0;
    const std::string bytes = WithMarks(std::string_view(reinterpret_cast<const char*>(data), size), f.token);

    // Asynchronous, so that libFuzzer's timer signal cannot fail a blocking connect.
    tcp::socket client(f.ioc), server(f.ioc);
    f.acceptor.async_accept(server, [](boost::system::error_code ec) { FUZZ_CHECK(!ec); });
    client.async_connect(f.acceptor.local_endpoint(), [](boost::system::error_code ec) { FUZZ_CHECK(!ec); });
    f.ioc.run();
    f.ioc.restart();

    std::string answers;
    net::co_spawn(f.ioc, httpd::ServeConnection(std::move(server), f.handler), RethrowFailure);
    net::co_spawn(f.ioc, Send(client, bytes), RethrowFailure);
    net::co_spawn(f.ioc, Receive(client, answers), RethrowFailure);
    f.ioc.run();
    f.ioc.restart();
    WaitForProcessor(f);

    CheckFirstHead(answers);
    CheckEventLines(f.events);
    return 0;
}
