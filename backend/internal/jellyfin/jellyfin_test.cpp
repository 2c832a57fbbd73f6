#include "internal/jellyfin/jellyfin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <optional>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <boost/json.hpp>

#include "internal/metrics/counter.hpp"

namespace vandrel::jellyfin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace bj = boost::json;

// --- decoding

struct DecodeCase {
    // Also becomes the test's name through the generator lambda, so it must be unique in the table
    // and hold just letters, digits and underscores.
    std::string name;
    std::string body;
    // Tells success from emptiness: "{}" decodes to an empty result, while "null" and an empty
    // body are errors.
    bool ok;
    // Compared after a successful decode; left at its default, it demands that the three strings
    // be empty.
    AuthResult want{};
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter; without it a
// failure would show the struct as raw bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class Decode : public testing::TestWithParam<DecodeCase> {};

TEST_P(Decode, Answer) {
    const DecodeCase& c = GetParam();
    auto r = DecodeAuthResult(c.body);
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "decoded" : r.error().message);
    // The assertion above has already matched a failed decode with an expected one, and r holds no
    // value to compare.
    if (!r.ok()) return;
    EXPECT_EQ(r->AccessToken, c.want.AccessToken);
    EXPECT_EQ(r->User.Id, c.want.User.Id);
    EXPECT_EQ(r->User.Name, c.want.User.Name);
}

// The table fixes the lookup rules. With "name", "Name" and "NAME" all present the exact "Name"
// wins, though it is neither first nor last; of two members spelled alike the later one wins. A
// null counts as an absent member, but a number, string or boolean of the wrong type fails the
// whole decode. Text after the first complete value is ignored, while a value cut short is an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, Decode,
    testing::Values(
        DecodeCase{"EmptyObject", "{}", true},
        DecodeCase{
            "Full", R"({"AccessToken":"a","User":{"Id":"i","Name":"n"},"ServerId":"s"})", true, {"a", {"i", "n"}}},
        DecodeCase{"AnyLetterCase", R"({"accesstoken":"a","USER":{"id":"i","name":"n"}})", true, {"a", {"i", "n"}}},
        DecodeCase{"ExactNameWins", R"({"User":{"name":"low","Name":"Exact","NAME":"up"}})", true, {"", {"", "Exact"}}},
        DecodeCase{"RepeatedNameLastWins", R"({"AccessToken":"a","AccessToken":"b"})", true, {"b", {}}},
        DecodeCase{"NullsStayEmpty", R"({"AccessToken":null,"User":null})", true},
        DecodeCase{"NullName", R"({"User":{"Id":"i","Name":null}})", true, {"", {"i", ""}}},
        DecodeCase{"OtherMembersIgnored", R"({"Policy":{"IsAdministrator":true},"SessionInfo":[1,2]})", true},
        DecodeCase{"OnlyTheFirstValue", R"(  {"AccessToken":"a"} {"AccessToken":"b"} garbage)", true, {"a", {}}},
        DecodeCase{"TokenNumber", R"({"AccessToken":5})", false}, DecodeCase{"UserString", R"({"User":"bob"})", false},
        DecodeCase{"IdNumber", R"({"User":{"Id":7}})", false},
        DecodeCase{"NameBool", R"({"User":{"name":true}})", false}, DecodeCase{"Array", "[]", false},
        DecodeCase{"String", R"("x")", false}, DecodeCase{"Null", "null", false}, DecodeCase{"Number", "42", false},
        DecodeCase{"EmptyBody", "", false}, DecodeCase{"NotJSON", "this is not json", false},
        DecodeCase{"Truncated", R"({"AccessToken":)", false}),
    [](const auto& tested) { return tested.param.name; });

// --- plain HTTP for the tests' own calls

struct Reply {
    // Stays 0 when no complete answer came, so a comparison with a real status such as 204 fails
    // on a broken call too.
    long code = 0;
    std::string body;
};

// libcurl's write callback: it may run several times for one body, and data is not
// null-terminated, so the length must come from size * n. Returning a different count would make
// libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(data, size * n);
    return size * n;
}

// Uses libcurl directly and not the client under test, so the control calls move none of the
// client's counters.
Reply httpCall(const std::string& method, const std::string& url, const std::string& body = "") {
    Reply r;
    CURL* h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // libcurl keeps this pointer without copying, so body must live until the transfer ends, and
    // it takes the length with strlen, so body must hold no null byte. Setting it even for an
    // empty body makes the POST carry a length of zero.
    if (method == "POST") curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 5000L);
    // Keeps libcurl from using signals for its timeouts, which do not mix with a process that runs
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (curl_easy_perform(h) == CURLE_OK) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.code);
    curl_easy_cleanup(h);
    return r;
}

// --- the stand-in media server, one process for the whole suite

struct Seen {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;  // as the stand-in answered it

    // Gives the values of all headers with this name, in the order received and whatever the
    // letter case. The list lets a test tell a header that was sent once from one that is absent
    // (empty list) or repeated.
    std::vector<std::string> header(std::string_view name) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : headers) {
            if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) out.push_back(v);
        }
        return out;
    }
};

// Owns the child process and speaks to its control paths under /_standin/. start() must succeed
// before the other calls are of use, since they build on url; stop() must run to end and reap the
// child, as there is no destructor to do it.
class Standin {
public:
    static constexpr const char* kUsers = "alice:secret:admin,Bob:pw";

    // Starts the script with its standard output on a pipe and waits for the line that names its
    // address. Returns false when the pipe, the fork, the launch or that line fails.
    bool start() {
        int fds[2];
        // Close-on-exec drops both pipe ends in the child once python3 starts. The copy that dup2
        // makes on standard output does not inherit the flag and stays open.
        if (pipe2(fds, O_CLOEXEC) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            // Dies with the test, whatever ends it, so no server outlives the suite.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            // The announcement line travels through this: what the script prints goes to the pipe
            // the parent reads.
            dup2(fds[1], STDOUT_FILENO);
            // The client connects from loopback: trusted as a proxy, its X-Forwarded-For names the client.
            execlp("python3", "python3", VANDREL_STANDIN_SCRIPT, "--port", "0", "--quiet", "--users", kUsers,
                   "--known-proxies", "127.0.0.1", static_cast<char*>(nullptr));
            // Reached when python3 could not be launched. _exit skips the exit handlers and
            // buffered output copied from the parent, and the child's end closes the pipe, so the
            // parent's read finishes at once.
            _exit(127);
        }
        // While the parent held a write end, the pipe would not report its end after the child
        // died, and readLine would wait out its ten seconds.
        close(fds[1]);
        if (pid_ < 0) {
            close(fds[0]);
            return false;
        }
        // Port 0 lets the system choose a free port, so this line is how the test learns it.
        // Waiting for the line also keeps the tests from connecting before the server listens.
        const std::string line = readLine(fds[0]);
        close(fds[0]);
        const std::string prefix = "standin listening on ";
        // An empty line, from a child that died or stayed silent, ends here too. pid_ remains set,
        // so stop() can still end and reap the child.
        if (!line.starts_with(prefix)) return false;
        url = "http://" + line.substr(prefix.size());
        return true;
    }

    void stop() {
        // Makes a second call, or one after a failed fork, do nothing. The check matters: kill
        // with -1 signals every process the user may signal, and with 0 the test's own process
        // group.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waits until the child is gone, so that it is not left as a zombie.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Empties the request list and drops the configured behaviour. Tokens already handed out stay
    // valid, and tests rely on that: they log in, reset, and then use the token with an empty
    // list.
    void reset() { httpCall("POST", url + "/_standin/reset"); }
    void config(std::string_view json) {
        // A failed ASSERT leaves this helper, not the test that called it; the test goes on with
        // the failure recorded.
        ASSERT_EQ(httpCall("POST", url + "/_standin/config", std::string(json)).code, 204);
    }

    // Returns the recorded requests in order of arrival. Control calls are not among them, so a
    // test can expect an exact count. A body that is not JSON, or an entry without a required
    // member, throws and so fails the test.
    std::vector<Seen> requests() const {
        std::vector<Seen> out;
        const Reply r = httpCall("GET", url + "/_standin/requests");
        const bj::value all = bj::parse(r.body);
        for (const bj::value& v : all.as_array()) {
            const bj::object& o = v.as_object();
            // The initialiser leaves out status, which therefore starts at its default of 0 and is
            // filled in below when the entry has one.
            Seen s{bj::value_to<std::string>(o.at("method")),
                   bj::value_to<std::string>(o.at("path")),
                   bj::value_to<std::string>(o.at("body")),
                   {}};
            if (const bj::value* st = o.if_contains("status")) s.status = st->to_number<int>();
            // Headers arrive as an array of [name, value] pairs, which keeps their order and any
            // repeats that an object keyed by name would lose.
            for (const bj::value& h : o.at("headers").as_array()) {
                s.headers.emplace_back(bj::value_to<std::string>(h.as_array()[0]),
                                       bj::value_to<std::string>(h.as_array()[1]));
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    std::string url;

private:
    // The first line of fd, waiting at most ten seconds in all.
    static std::string readLine(int fd) {
        std::string line;
        const auto deadline = Clock::now() + 10s;
        char c;
        while (Clock::now() < deadline) {
            // Waits in steps of 100 ms so that the deadline is looked at again even when nothing
            // arrives; an interrupted poll takes the same path.
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            // The end of the pipe, a read error and the newline all end the line, and the newline
            // itself is not kept. The caller judges from the text whether it is the announcement.
            if (read(fd, &c, 1) != 1 || c == '\n') break;
            line.push_back(c);
        }
        return line;
    }

    // Positive while a child may need to be stopped; -1 before the start, after a failed fork and
    // after stop().
    pid_t pid_ = -1;
};

class AgainstStandin : public testing::Test {
protected:
    static void SetUpTestSuite() {
        // Stored before the start is checked, so that the teardown has an object to stop and
        // delete when the assertion fails.
        standin_ = new Standin;
        ASSERT_TRUE(standin_->start()) << "cannot start " VANDREL_STANDIN_SCRIPT;
    }
    static void TearDownTestSuite() {
        standin_->stop();
        delete standin_;
    }
    // Resetting on both sides gives the test an empty request list and keeps a mode such as "hang"
    // from outlasting the test that set it.
    void SetUp() override { standin_->reset(); }
    void TearDown() override { standin_->reset(); }

    Standin& standin() { return *standin_; }
    // Builds a new client for each call, so tests that call it repeatedly also show that a token
    // works from another client object than the one that obtained it.
    Jellyfin client(std::chrono::milliseconds limit = kTimeLimit) { return Jellyfin(standin_->url, limit); }

    // Static because GoogleTest builds a new fixture object for every test, while the process has
    // to last for the whole suite.
    static Standin* standin_;
};

Standin* AgainstStandin::standin_ = nullptr;

// The whole Authorization value expected of a login with the default device id; the comparison is
// by exact text, so spacing and the order of the parts count.
constexpr std::string_view kClientAuth =
    R"(MediaBrowser Client="Vandrel", Device="Vandrel Web", DeviceId="vandrel-web", Version="1.0.0")";

TEST_F(AgainstStandin, LoginSendsTheExactRequest) {
    auto r = client().AuthenticateByName("ALICE", "secret", "vandrel-web");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->User.Name, "alice");  // the server's own spelling
    EXPECT_FALSE(r->AccessToken.empty());
    EXPECT_FALSE(r->User.Id.empty());

    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/Users/AuthenticateByName");
    // Comparing with a list of one value also proves that the header was sent exactly once.
    EXPECT_EQ(seen[0].header("Authorization"), std::vector<std::string>{std::string(kClientAuth)});
    EXPECT_EQ(seen[0].header("Content-Type"), std::vector<std::string>{"application/json"});
    // libcurl can add "Expect: 100-continue" to a POST by itself and then wait for an interim
    // answer, so its absence is checked explicitly.
    EXPECT_TRUE(seen[0].header("Expect").empty());
    EXPECT_TRUE(seen[0].header("Cookie").empty());
    // Compared as text, which fixes the member order (Pw before Username) and the lack of spaces
    // as well as the values.
    EXPECT_EQ(seen[0].body, R"({"Pw":"secret","Username":"ALICE"})");
}

TEST_F(AgainstStandin, WrongPasswordSentEscaped) {
    auto r = client().AuthenticateByName("Bob", "a<b&c>\"d\"");
    ASSERT_FALSE(r.ok());
    // The text after the colon is the status code and reason phrase of the answer.
    EXPECT_EQ(r.error().message, "login failed: 401 Unauthorized");
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"Pw":"a\u003cb\u0026c\u003e\"d\"","Username":"Bob"})");
}

// Blank credentials are not stopped on the client's side: the request goes out and the server is
// the one to refuse it.
TEST_F(AgainstStandin, EmptyValuesSentAsEmptyStrings) {
    EXPECT_FALSE(client().AuthenticateByName("", "").ok());
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].body, R"({"Pw":"","Username":""})");
}

TEST_F(AgainstStandin, TrailingSlashDoublesTheSlash) {
    auto r = Jellyfin(standin().url + "/").AuthenticateByName("alice", "secret");
    EXPECT_FALSE(r.ok());
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].path, "//Users/AuthenticateByName");
}

TEST_F(AgainstStandin, NotJSONFails) {
    standin().config(R"({"mode":"badjson"})");
    auto r = client().AuthenticateByName("alice", "secret");
    ASSERT_FALSE(r.ok());
    // The prefix "login failed" goes with a status the client does not accept. Here the status is
    // fine and the body is not, so the message must be of another kind.
    EXPECT_FALSE(r.error().message.starts_with("login failed")) << r.error().message;
}

TEST_F(AgainstStandin, ServerErrorFails) {
    standin().config(R"({"mode":"status500"})");
    auto r = client().AuthenticateByName("alice", "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, "login failed: 500 Internal Server Error");
    EXPECT_EQ(r.failure(), AuthFailure::Unavailable);
}

// The hostile answers a media server can give to a good password: no login, and no
// verdict on the password either.
TEST_F(AgainstStandin, HostileAnswersAreRefused) {
    // Each mode replaces the one before without a reset, and the credentials are right throughout,
    // so the answer alone causes the failure.
    for (const char* mode : {"huge", "hugetoken", "nouser", "emptyname", "oddname", "badjson"}) {
        standin().config(std::string(R"({"mode":")") + mode + R"("})");
        auto r = client().AuthenticateByName("alice", "secret");
        ASSERT_FALSE(r.ok()) << mode;
        EXPECT_EQ(r.failure(), AuthFailure::Unavailable) << mode << ": " << r.error().message;
    }
}

TEST_F(AgainstStandin, SilentServerFailsAfterTheLimit) {
    standin().config(R"({"mode":"hang"})");
    const auto start = Clock::now();
    auto r = client(400ms).AuthenticateByName("alice", "secret");
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), AuthFailure::Unavailable);
    // The lower bound shows that the limit ended the call and not some early error; it leaves 50
    // ms below the 400 ms limit for timing differences. The upper bound lies well under the
    // default of ten seconds, so a client that ignored its own limit would fail.
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
}

TEST_F(AgainstStandin, SlowServerWithinTheLimit) {
    standin().config(R"({"delay":0.3})");
    EXPECT_TRUE(client(3s).AuthenticateByName("alice", "secret").ok());
}

TEST_F(AgainstStandin, ConcurrentCalls) {
    standin().config(R"({"delay":0.5})");
    // One const client serves all eight threads, which is the sharing the class promises.
    const Jellyfin jf = client(5s);
    std::atomic<int> ok{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        // The lambda refers to the test's locals, so the threads must be joined before the test
        // ends. The counter is atomic because they add to it at the same time.
        threads.emplace_back([&] { ok += jf.AuthenticateByName("alice", "secret").ok() ? 1 : 0; });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(ok, 8);
    // Eight calls of at least 0.5 s would need 4 s one after another, so finishing within 3 s
    // proves that they overlapped.
    EXPECT_LT(Clock::now() - start, 3s);
}

TEST_F(AgainstStandin, RefreshNamesTheChangedPaths) {
    auto login = client().AuthenticateByName("bob", "pw");
    ASSERT_TRUE(login.ok()) << login.error().message;
    // Removes the login from the request list, so the refresh is the one entry left; the token
    // survives the reset.
    standin().reset();

    EXPECT_TRUE(client()
                    .RefreshLibrary(login->AccessToken, {{"/srv/media/bob/2024.01.02.Trip.mp4", "Created"},
                                                         {"/srv/media/bob/a<b&c>.jpg", "Deleted"}})
                    .ok());
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/Library/Media/Updated");
    // Once a token exists, the header carries that alone, without the client and device parts of a
    // login.
    EXPECT_EQ(seen[0].header("Authorization"),
              std::vector<std::string>{"MediaBrowser Token=\"" + login->AccessToken + "\""});
    EXPECT_EQ(seen[0].header("Content-Type"), std::vector<std::string>{"application/json"});
    EXPECT_TRUE(seen[0].header("Expect").empty());
    // Updates keep the caller's order, and paths are escaped as the login's values are.
    EXPECT_EQ(seen[0].body, R"({"Updates":[{"Path":"/srv/media/bob/2024.01.02.Trip.mp4","UpdateType":"Created"},)"
                            R"({"Path":"/srv/media/bob/a\u003cb\u0026c\u003e.jpg","UpdateType":"Deleted"}]})");
}

// Reads one counter of the process. Other tests move the same counters, so callers take a value
// first and check the difference.
int Calls(const char* call, const char* result) { return static_cast<int>(MediaServerCalls().Value(call, result)); }

// Jellyfin ends a user's earlier token when the same device id logs in again.
TEST_F(AgainstStandin, EachDeviceIdKeepsItsOwnToken) {
    const auto first = client().AuthenticateByName("alice", "secret", "vandrel-one");
    const auto second = client().AuthenticateByName("alice", "secret", "vandrel-two");
    ASSERT_TRUE(first.ok() && second.ok());
    // Ends the token held in first, because it names the same device id; second belongs to another
    // id and must keep working.
    const auto again = client().AuthenticateByName("alice", "secret", "vandrel-one");
    ASSERT_TRUE(again.ok());
    standin().reset();
    // Taken after the logins and just before the two refreshes, whose effect is measured: one
    // refused with 401, one accepted.
    const int refused = Calls("refresh", "refused"), requested = Calls("refresh", "requested");
    const auto ended = client().RefreshLibrary(first->AccessToken, {{"/m/x", "Created"}});
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message, "the user's token was refused (401)");
    // A true result means that the server took the request, which is why the counter is called
    // "requested".
    EXPECT_TRUE(client().RefreshLibrary(second->AccessToken, {{"/m/x", "Created"}}).ok());
    EXPECT_EQ(Calls("refresh", "refused"), refused + 1);
    EXPECT_EQ(Calls("refresh", "requested"), requested + 1);
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, 401);
    EXPECT_EQ(seen[1].status, 204);
}

TEST_F(AgainstStandin, LogoutEndsTheToken) {
    const auto login = client().AuthenticateByName("Bob", "pw", NewDeviceId());
    ASSERT_TRUE(login.ok()) << login.error().message;
    standin().reset();
    // Logout returns nothing, so the counters and the recorded statuses are the only way to see
    // how the two calls ended.
    const int ok = Calls("logout", "ok"), failed = Calls("logout", "failed");
    client().Logout(login->AccessToken);
    client().Logout(login->AccessToken);  // already ended
    EXPECT_EQ(Calls("logout", "ok"), ok + 1);
    EXPECT_EQ(Calls("logout", "failed"), failed + 1);
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/Sessions/Logout");
    EXPECT_EQ(seen[0].header("Authorization"),
              std::vector<std::string>{"MediaBrowser Token=\"" + login->AccessToken + "\""});
    EXPECT_EQ(seen[0].status, 204);
    // The second call is still sent: the client does not remember that the token has ended, and
    // the server's 401 is counted as "failed".
    EXPECT_EQ(seen[1].status, 401);
}

TEST_F(AgainstStandin, LoginOutcomesAreCounted) {
    const int ok = Calls("authenticate", "ok"), refused = Calls("authenticate", "refused"),
              accountRefused = Calls("authenticate", "account_refused"),
              misconfigured = Calls("authenticate", "misconfigured"),
              unavailable = Calls("authenticate", "unavailable");
    (void)client().AuthenticateByName("alice", "secret");
    (void)client().AuthenticateByName("alice", "wrong");
    // Applies to Bob's account alone; his correct password then yields "account_refused" and not
    // "refused".
    standin().config(R"({"users":{"bob":{"disabled":true}}})");
    (void)client().AuthenticateByName("Bob", "pw");
    (void)Jellyfin(standin().url + "/wrong").AuthenticateByName("alice", "secret");
    standin().config(R"({"mode":"status500"})");
    (void)client().AuthenticateByName("alice", "secret");
    // Five calls, one for each result: the right password, a wrong one, a disabled account, a base
    // URL with a wrong path, and a 500. A rise of exactly one in each counter shows that no call
    // was counted twice or under another result.
    EXPECT_EQ(Calls("authenticate", "ok"), ok + 1);
    EXPECT_EQ(Calls("authenticate", "refused"), refused + 1);
    EXPECT_EQ(Calls("authenticate", "account_refused"), accountRefused + 1);
    EXPECT_EQ(Calls("authenticate", "misconfigured"), misconfigured + 1);
    EXPECT_EQ(Calls("authenticate", "unavailable"), unavailable + 1);
}

// Each policy Jellyfin refuses a login for, and what the client makes of it.
TEST_F(AgainstStandin, EachRefusalHasItsKind) {
    struct Case {
        const char* why;
        const char* policy;  // Bob's, as /_standin/config takes it
        const char* password;
        const char* client;
        std::optional<AuthFailure> want;  // nullopt: the login is accepted
    };
    const Case cases[] = {
        {"wrong password", "{}", "nope", "", AuthFailure::Refused},
        {"disabled, right password", R"({"disabled":true})", "pw", "", AuthFailure::AccountRefused},
        {"disabled, wrong password", R"({"disabled":true})", "nope", "", AuthFailure::AccountRefused},
        {"no remote access, from outside", R"({"remote":false})", "pw", "203.0.113.7", AuthFailure::AccountRefused},
        {"no remote access, from the LAN", R"({"remote":false})", "pw", "192.168.1.5", std::nullopt},
        {"no remote access, no address given", R"({"remote":false})", "pw", "", std::nullopt},
        {"outside the schedule", R"({"onSchedule":false})", "pw", "", AuthFailure::AccountRefused},
        {"no device allowed", R"({"devices":[]})", "pw", "", AuthFailure::AccountRefused},
        {"this device allowed", R"({"devices":["VANDREL-WEB"]})", "pw", "", std::nullopt},
        {"at the session limit", R"({"maxSessions":1})", "pw", "", AuthFailure::AccountRefused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        // Clears the previous case's policy, which could otherwise refuse the preparatory login
        // that follows.
        standin().reset();
        // One session of Bob's on another device, for the session limit.
        ASSERT_TRUE(client().AuthenticateByName("Bob", "pw", "vandrel-other").ok());
        // Must come after that login, since a policy such as an empty device list would refuse it
        // as well. For the second case the text sent is {"users":{"bob":{"disabled":true}}}.
        standin().config(std::string(R"({"users":{"bob":)") + c.policy + "}}");
        const auto r = client().AuthenticateByName("Bob", c.password, "vandrel-web", c.client);
        if (!c.want) {
            EXPECT_TRUE(r.ok()) << r.error().message;
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.failure(), *c.want) << r.error().message;
    }
}

// The stand-in locks an account at its third failed login, as a Jellyfin whose
// administrator saved the user's policy does; the right password is then refused too.
TEST_F(AgainstStandin, LockedAfterFailedLogins) {
    // The third failure, which sets the lock, is still reported as a wrong password; the lock
    // shows from the next attempt on.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(client().AuthenticateByName("Bob", "nope").failure(), AuthFailure::Refused);
    const auto r = client().AuthenticateByName("Bob", "pw");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), AuthFailure::AccountRefused);
}

// Only an address reaches the header: anything else could forge header lines or lie.
TEST_F(AgainstStandin, ForwardedForCarriesOnlyAnAddress) {
    // An IPv6 address is accepted as well as an IPv4 one, and is passed on without brackets.
    const auto login = client().AuthenticateByName("alice", "secret", "vandrel-web", "2001:db8::5");
    ASSERT_TRUE(login.ok()) << login.error().message;
    EXPECT_TRUE(client().RefreshLibrary(login->AccessToken, {{"/m/x", "Created"}}, "198.51.100.4").ok());
    // A bad address does not stop the login; the request goes out without the header. The line
    // break would start a header line of its own, and a list of two addresses or a bracketed one
    // is not a single plain address.
    for (const char* bad : {"", "not an address", "1.2.3.4\r\nX-Injected: 1", "1.2.3.4, 5.6.7.8", "[::1]"})
        (void)client().AuthenticateByName("alice", "secret", "vandrel-web", bad);
    client().Logout(login->AccessToken, "192.0.2.9");
    const auto seen = standin().requests();
    // One login, one refresh, five logins with unusable addresses and one logout make eight; the
    // five sit at indexes 2 to 6.
    ASSERT_EQ(seen.size(), 8u);
    EXPECT_EQ(seen[0].header("X-Forwarded-For"), std::vector<std::string>{"2001:db8::5"});
    EXPECT_EQ(seen[1].header("X-Forwarded-For"), std::vector<std::string>{"198.51.100.4"});
    for (int i = 2; i < 7; ++i) {
        EXPECT_TRUE(seen[i].header("X-Forwarded-For").empty()) << i;
        EXPECT_TRUE(seen[i].header("X-Injected").empty()) << i;
    }
    EXPECT_EQ(seen[7].header("X-Forwarded-For"), std::vector<std::string>{"192.0.2.9"});
}

TEST_F(AgainstStandin, ProbeTellsWhatAnswers) {
    const auto info = client().ProbePublicInfo();
    ASSERT_TRUE(info.ok()) << info.error().message;
    EXPECT_EQ(info->ProductName, "Jellyfin Server");
    EXPECT_EQ(info->ServerName, "standin");
    EXPECT_FALSE(info->Version.empty());
    const auto seen = standin().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/System/Info/Public");

    const auto missing = Jellyfin(standin().url + "/jellyfin").ProbePublicInfo();
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().message.find("with 404 Not Found"), std::string::npos) << missing.error().message;
    EXPECT_EQ(missing.error().code, Code::Misconfigured);

    // The answer's status is 200, so the content has to give it away as a web page.
    standin().config(R"({"mode":"html"})");
    const auto page = client().ProbePublicInfo();
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.error().message,
              "JELLYFIN_URL answers GET /System/Info/Public with a web page (200 OK): set it to the URL Jellyfin is "
              "served at");
    EXPECT_EQ(page.error().code, Code::Misconfigured);
    // The same mode is still set: the login reaches the same verdict as the probe.
    EXPECT_EQ(client().AuthenticateByName("alice", "secret").failure(), AuthFailure::Misconfigured);
}

TEST_F(AgainstStandin, RefreshReturnsAfterTheLimit) {
    standin().config(R"({"mode":"hang"})");
    const auto start = Clock::now();
    EXPECT_FALSE(client(400ms).RefreshLibrary("tok", {{"/m/x", "Created"}}).ok());
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 350ms);
    EXPECT_LT(took, 3s);
    // The request did arrive, so the failure comes from the missing answer and not from a
    // connection that was never made.
    EXPECT_EQ(standin().requests().size(), 1u);
}

TEST_F(AgainstStandin, RefreshSendsNothingWithATokenThatBreaksTheHead) {
    // Placed in the Authorization line, the line break in this token would end the header and
    // begin another, so the client has to refuse it before sending.
    EXPECT_FALSE(client().RefreshLibrary("tok\r\nX-Injected: 1", {{"/m/x", "Created"}}).ok());
    // Proves that nothing at all was sent, not even a request with a cleaned token.
    EXPECT_TRUE(standin().requests().empty());
}

TEST(UnusableURL, FailsWithoutSending) {
    // In turn: empty, without a scheme, not a URL, without a host, a scheme other than HTTP, and
    // an unclosed IPv6 bracket.
    for (std::string url : {"", "127.0.0.1:8096", "not a url", "http://", "ftp://127.0.0.1:1", "http://[::1"}) {
        const Jellyfin jf(url, 2s);
        auto r = jf.AuthenticateByName("alice", "secret");
        EXPECT_FALSE(r.ok()) << url;
        EXPECT_FALSE(jf.RefreshLibrary("tok", {{"/m/x", "Created"}}).ok()) << url;  // at once
        // Nothing answered: no answer that shows the URL leads elsewhere.
        const auto probe = jf.ProbePublicInfo();
        ASSERT_FALSE(probe.ok()) << url;
        // Misconfigured is kept for a server that did answer; here there was no answer to judge
        // by.
        EXPECT_NE(probe.error().code, Code::Misconfigured) << url << ": " << probe.error().message;
    }
}

TEST(UnusableURL, RefusedConnectionFails) {
    // Relies on nothing listening on port 1 of the loopback address, so that the connection is
    // refused.
    auto r = Jellyfin("http://127.0.0.1:1", 2s).AuthenticateByName("alice", "secret");
    ASSERT_FALSE(r.ok());
    // With no status line to quote, the message must not take the form used for an answer's
    // status.
    EXPECT_FALSE(r.error().message.starts_with("login failed")) << r.error().message;
    EXPECT_EQ(r.failure(), AuthFailure::Unavailable);
    EXPECT_EQ(r.error().code, Code::Unavailable);
    EXPECT_EQ(Jellyfin("http://127.0.0.1:1", 2s).ProbePublicInfo().error().code, Code::Unavailable);
}

TEST(DeviceId, RandomPerLogin) {
    const std::string a = NewDeviceId(), b = NewDeviceId();
    EXPECT_NE(a, b);
    // 8 characters for "vandrel-" and 32 for the hexadecimal digits, 40 in all.
    ASSERT_EQ(a.size(), 8u + 32u);
    EXPECT_TRUE(a.starts_with("vandrel-"));
    // The search starts at index 8, after the prefix, whose letters are not all hexadecimal
    // digits. Upper-case digits would fail as well.
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef", 8), std::string::npos) << a;
}

// --- answers the stand-in does not give: a socket server that replies with fixed bytes

class RawServer {
public:
    // Binds to port 0 on loopback, so the system chooses a free port, and reads that port back
    // with getsockname. The socket listens before the constructor returns, so a client may connect
    // at once: its connection waits in the queue until the thread accepts it.
    explicit RawServer(std::string reply) : reply_(std::move(reply)) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd_, 8);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        // Started last, since the thread uses fd_ and reply_ as soon as it runs.
        thread_ = std::thread([this] { serve(); });
    }
    // The order matters: the flag makes the thread leave its waits, the join waits until it has,
    // and only then may the socket be closed. Closing earlier would leave the thread polling a
    // descriptor that could already belong to something else.
    ~RawServer() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

private:
    // Returns false once the server is being stopped. The 50 ms steps bound how long the
    // destructor waits for that. A hang-up also counts as readable, and the read or accept that
    // follows then reports it.
    bool waitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 50) > 0) return true;
        }
        return false;
    }

    // Reads the request head and a body of its Content-Length, answers, then holds the
    // connection until the client closes it.
    void serveOne(int c) {
        std::string in;
        char buf[4096];
        // npos means that the end of the request head has not been seen; afterwards this is the
        // full length of the request in bytes.
        std::size_t want = std::string::npos;
        while (want == std::string::npos || in.size() < want) {
            if (!waitReadable(c)) return;
            const ssize_t n = read(c, buf, sizeof buf);
            if (n <= 0) return;
            in.append(buf, n);
            const std::size_t end = in.find("\r\n\r\n");
            // Done once, when the blank line first appears. If it starts at index 100 and the head
            // declares 37 body bytes, want is 100 + 4 + 37 = 141. A head without the header gives
            // npos for cl, which is not less than end, so the body counts as empty. The 16 is the
            // length of "Content-Length: ", and stoul stops at the line's end.
            if (want == std::string::npos && end != std::string::npos) {
                const std::size_t cl = in.find("Content-Length: ");
                want = end + 4 + (cl < end ? std::stoul(in.substr(cl + 16)) : 0);
            }
        }
        (void)!write(c, reply_.data(), reply_.size());
        // Reads and drops whatever else arrives, without a second answer. Keeping the connection
        // open is deliberate for the tests: a client that waited for the server to close would run
        // into its time limit.
        while (waitReadable(c) && read(c, buf, sizeof buf) > 0) {}
    }

    void serve() {
        // Serves one connection at a time: a second client stays in the queue until the first one
        // closes its connection.
        while (waitReadable(fd_)) {
            const int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            serveOne(c);
            close(c);
        }
    }

    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
    // Set by the thread that destroys the server and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// length = 0 declares the body's own length.
std::string answer200(std::string_view body, std::size_t length = 0) {
    // The length counts bytes, not characters, so names outside ASCII come out right. A larger
    // value promises more than is sent, as one case does with 1000.
    if (length == 0) length = body.size();
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n" + std::string(body);
}

// One fixed reply and the outcome the login must have; want matters for a success and failure for
// an error, so most rows can leave one of them at its default.
struct RawCase {
    std::string name;
    std::string reply;
    std::string wantError;  // "" for success, "*" for any error
    AuthResult want{};
    AuthFailure failure = AuthFailure::Unavailable;  // for an answer that cannot be a login
};

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.name; }

class RawAnswer : public testing::TestWithParam<RawCase> {};

TEST_P(RawAnswer, Outcome) {
    const RawCase& c = GetParam();
    RawServer server(c.reply);
    // The client may take 3 s but must finish within 2 s. As the server holds the connection open,
    // this shows that the client stops by itself when it has enough, or sees enough to refuse.
    const auto start = Clock::now();
    auto r = Jellyfin(server.url(), 3s).AuthenticateByName("alice", "secret");
    EXPECT_LT(Clock::now() - start, 2s);
    if (!c.wantError.empty()) {
        ASSERT_FALSE(r.ok());
        // "*" leaves the wording open, but the kind and the code are still checked below.
        if (c.wantError != "*") {
            EXPECT_EQ(r.error().message, c.wantError);
        }
        EXPECT_EQ(r.failure(), c.failure) << r.error().message;
        // The code says as much as the kind, where a code can.
        const bool refused = c.failure == AuthFailure::Refused || c.failure == AuthFailure::AccountRefused;
        // Compares two booleans, so it works in both directions: a refusal must carry Denied, and
        // any other kind must not.
        EXPECT_EQ(r.error().code == Code::Denied, refused) << r.error().message;
        EXPECT_EQ(r.error().code == Code::Misconfigured, c.failure == AuthFailure::Misconfigured) << r.error().message;
        return;
    }
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r->AccessToken, c.want.AccessToken);
    EXPECT_EQ(r->User.Id, c.want.User.Id);
    EXPECT_EQ(r->User.Name, c.want.User.Name);
}

// Rows give the name, the reply, the error text, the expected result and the kind; rows without a
// kind expect Unavailable when they fail. A token of 4096 characters passes and one of 4097 fails.
// A web page is recognised by its content type in any letter case or, without one, by a body that
// starts with "<html" after spaces, even under a 401. A reason phrase is quoted as sent, and an
// interim 100 is skipped in favour of the final status.
INSTANTIATE_TEST_SUITE_P(
    Cases, RawAnswer,
    testing::Values(
        RawCase{"Full",
                answer200(R"({"AccessToken":"t0k","User":{"Id":"i","Name":"Alice"}})"),
                "",
                {"t0k", {"i", "Alice"}}},
        RawCase{"LowerCaseName", answer200(R"({"AccessToken":"t","User":{"name":"Alice"}})"), "", {"t", {"", "Alice"}}},
        RawCase{
            "NonASCIIName", answer200(R"({"AccessToken":"t","User":{"Name":"Zoë <&>"}})"), "", {"t", {"", "Zoë <&>"}}},
        // A login must name a user and carry a token the service can send back.
        RawCase{"EmptyObject", answer200("{}"), "*"},
        RawCase{"NoUser", answer200(R"({"AccessToken":"t"})"), "the answer names no user"},
        RawCase{"NullUser", answer200(R"({"AccessToken":"t","User":null})"), "the answer names no user"},
        RawCase{"EmptyName", answer200(R"({"AccessToken":"t","User":{"Name":""}})"), "the answer's user name is empty"},
        RawCase{"NoName", answer200(R"({"AccessToken":"t","User":{"Id":"i"}})"), "the answer's user name is empty"},
        RawCase{"ControlInName", answer200(R"({"AccessToken":"t","User":{"Name":"al\nice"}})"),
                "the answer's user name holds a control character"},
        RawCase{"DelInName", answer200("{\"AccessToken\":\"t\",\"User\":{\"Name\":\"a\x7f\"}}"),
                "the answer's user name holds a control character"},
        RawCase{"C1InName", answer200(R"({"AccessToken":"t","User":{"Name":"a\u0085b"}})"),
                "the answer's user name holds a control character"},
        RawCase{"EmptyToken", answer200(R"({"AccessToken":"","User":{"Name":"a"}})"), "*"},
        RawCase{"QuoteInToken", answer200(R"({"AccessToken":"a\"b","User":{"Name":"a"}})"), "*"},
        RawCase{"SpaceInToken", answer200(R"({"AccessToken":"a b","User":{"Name":"a"}})"), "*"},
        RawCase{"LongToken",
                answer200(R"({"AccessToken":")" + std::string(kTokenLimit + 1, 'a') + R"(","User":{"Name":"a"}})"),
                "*"},
        RawCase{"TokenAtTheLimit",
                answer200(R"({"AccessToken":")" + std::string(kTokenLimit, 'a') + R"(","User":{"Name":"a"}})"),
                "",
                {std::string(kTokenLimit, 'a'), {"", "a"}}},
        // Past the answer limit nothing more is read, whatever the rest would be.
        RawCase{
            "HugeAnswer",
            answer200(R"({"Pad":")" + std::string(kAnswerLimit, 'x') + R"(","AccessToken":"t","User":{"Name":"a"}})"),
            "*"},
        RawCase{"HugeHeaders",
                "HTTP/1.1 200 OK\r\n" +
                    [] {
                        std::string h;
                        // 200 lines of more than 8,000 bytes exceed 1.6 million bytes, past the
                        // limit of 1,048,576, so the headers alone must end the call before the
                        // small body is reached.
                        for (int i = 0; i < 200; ++i)
                            h += "X-Pad-" + std::to_string(i) + ": " + std::string(8000, 'p') + "\r\n";
                        return h;
                    }() +
                    "Content-Length: 2\r\n\r\n{}",
                "*"},
        RawCase{"ServerError",
                "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n",
                "login failed: 500 Internal Server Error",
                {},
                AuthFailure::Unavailable},
        RawCase{"Unavailable503",
                "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n",
                "login failed: 503 Service Unavailable",
                {},
                AuthFailure::Unavailable},
        RawCase{"WrongType", answer200(R"({"AccessToken":1})"), "*"}, RawCase{"NotAnObject", answer200("[1]"), "*"},
        RawCase{"EmptyBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "*"},
        // The value is complete long before the declared length: nothing more is waited for.
        RawCase{"FirstValueOnly", answer200(R"({"AccessToken":"x","User":{"Name":"a"}})", 1000), "", {"x", {"", "a"}}},
        RawCase{"ReasonAsSent",
                "HTTP/1.1 401 Go Away\r\nContent-Length: 0\r\n\r\n",
                "login failed: 401 Go Away",
                {},
                AuthFailure::Refused},
        RawCase{"NoReason",
                "HTTP/1.1 403\r\nContent-Length: 0\r\n\r\n",
                "login failed: 403",
                {},
                AuthFailure::AccountRefused},
        // Jellyfin's answers to a blank name and to a wrong password.
        RawCase{"BadRequest",
                "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n\r\n"
                "Error processing request.",
                "login failed: 400 Bad Request",
                {},
                AuthFailure::Refused},
        RawCase{"Forbidden",
                "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain\r\nContent-Length: 25\r\n\r\n"
                "Error processing request.",
                "login failed: 403 Forbidden",
                {},
                AuthFailure::AccountRefused},
        // What answers is not Jellyfin's API.
        RawCase{"Redirect",
                "HTTP/1.1 302 Found\r\nLocation: ../jellyfin/web/\r\nContent-Length: 0\r\n\r\n",
                "JELLYFIN_URL answers the login call with a redirect to \"../jellyfin/web/\": set it to the URL "
                "Jellyfin is served at",
                {},
                AuthFailure::Misconfigured},
        RawCase{"RedirectWithoutLocation",
                "HTTP/1.1 301 Moved Permanently\r\nContent-Length: 0\r\n\r\n",
                "JELLYFIN_URL answers the login call with a redirect to (no Location): set it to the URL Jellyfin "
                "is served at",
                {},
                AuthFailure::Misconfigured},
        RawCase{"NotFound",
                "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
                "JELLYFIN_URL answers the login call with 404 Not Found: set it to the URL Jellyfin is served at",
                {},
                AuthFailure::Misconfigured},
        RawCase{"WebPage",
                "HTTP/1.1 200 OK\r\nContent-Type: Text/HTML; charset=utf-8\r\nContent-Length: 15\r\n\r\n"
                "<html>hi</html>",
                "JELLYFIN_URL answers the login call with a web page (200 OK): set it to the URL "
                "Jellyfin is served at",
                {},
                AuthFailure::Misconfigured},
        RawCase{"UnlabelledWebPage",
                "HTTP/1.1 401 Unauthorized\r\nContent-Length: 16\r\n\r\n  <html>no</html>",
                "JELLYFIN_URL answers the login call with a web page (401 Unauthorized): set it to the URL Jellyfin "
                "is served at",
                {},
                AuthFailure::Misconfigured},
        RawCase{"Other2xx", "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\n{}", "login failed: 201 Created"},
        RawCase{"InterimAnswer",
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
                "login failed: 401 Unauthorized",
                {},
                AuthFailure::Refused}),
    [](const auto& tested) { return tested.param.name; });

// A redirect is never followed: it names where it leads, and the target hears nothing.
TEST(RawRedirect, NotFollowed) {
    // Offers an answer that would pass as a login, so a client that followed the redirect would
    // succeed and fail the test.
    RawServer target(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 44\r\n\r\n"
        R"({"AccessToken":"t","User":{"Name":"alice"}})");
    const std::string location = target.url() + "/Users/AuthenticateByName";
    // A 307 asks for the same method and body at the new place, so following it would hand the
    // password to the target.
    RawServer first("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    auto r = Jellyfin(first.url(), 3s).AuthenticateByName("alice", "secret");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.failure(), AuthFailure::Misconfigured);
    // The Location is quoted as the server sent it, so the operator can see where the URL leads.
    EXPECT_EQ(r.error().message, "JELLYFIN_URL answers the login call with a redirect to \"" + location +
                                     "\": set it to the URL Jellyfin is served at");
    // (The first server keeps its connection to this thread's client; the probe gets one of its own.)
    RawServer again("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + location + "\r\nContent-Length: 0\r\n\r\n");
    const auto probe = Jellyfin(again.url(), 3s).ProbePublicInfo();
    ASSERT_FALSE(probe.ok());
    // Just the part about the redirect is compared, since the probe's message names its own call
    // and not the login.
    EXPECT_NE(probe.error().message.find("with a redirect to \"" + location + "\""), std::string::npos)
        << probe.error().message;
    EXPECT_EQ(probe.error().code, Code::Misconfigured);
}

}  // namespace
}  // namespace vandrel::jellyfin
