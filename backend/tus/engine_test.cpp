// The engine through its own entry point, one table of requests per verb, over the real
// store in a temporary folder and without sockets.

#include "tus/engine.hpp"

#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "internal/httpd/testing.hpp"
#include "internal/sys/sys.hpp"
#include "tus/sweeper.hpp"

namespace vandrel::tus {
namespace {

// A request whose body is given whole; what the engine streams is kept.
class BodyExchange : public httpd::testing::FakeExchange {
public:
    explicit BodyExchange(std::string body) : body_(std::move(body)) {}

    // Stands in for the copy from a socket: at most limit bytes reach fd, and a longer body is
    // reported through overrun. With the body "hello!" and a limit of 5, "hello" is written and
    // overrun is true; with no limit the whole body goes out.
    httpd::Task<CopyResult> CopyBodyToFile(int fd, std::optional<std::uint64_t> limit) override {
        CopyResult out;
        std::size_t n = body_.size();
        if (limit && n > *limit) {
            n = static_cast<std::size_t>(*limit);
            out.overrun = true;
        }
        // WriteAll counts into written as it goes, so a write that fails part of the way still
        // reports how many bytes reached the file beside its errno.
        std::size_t written = 0;
        out.writeErrno = sys::WriteAll(fd, body_.data(), n, written);
        out.written = written;
        co_return out;
    }
    // Nothing here suspends or fails. The flag it sets is what later tells Check to compare the
    // streamed bytes instead of the response body.
    httpd::Task<boost::system::error_code> StartStreaming() override {
        streaming_ = true;
        co_return boost::system::error_code{};
    }
    httpd::Task<boost::system::error_code> WriteBody(std::span<const char> data) override {
        streamed.append(data.data(), data.size());
        co_return boost::system::error_code{};
    }
    bool Streaming() const override { return streaming_; }

    std::string streamed;

private:
    std::string body_;
    bool streaming_ = false;
};

// One request and the answer expected of it. The tables fill it by position, so the order of the
// fields matters. Run reads only method, path, headers and body; the expectations count only in
// Check, which is why direct calls to Run can pass 0 as the status.
struct Step {
    std::string method;
    std::string path;  // "{id}" stands for the upload made before the steps
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    int status;
    std::string answer;                                            // the plain-text body, or what was streamed
    // An empty value is how a step says that the header should be absent or empty, as with
    // Upload-Offset after a creation without a body.
    std::vector<std::pair<std::string, std::string>> wantHeaders;  // exact values
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vandrel-engine-XXXXXX";
        // mkdtemp writes the final name into its argument, so the template has to be a writable
        // array, and dir_ may be taken from it only after the call.
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        store_ = std::make_unique<Store>(dir_);
        EngineConfig config;
        config.publicUrl = "http://up.example";
        // With no reserve, the creations of a few bytes made here do not depend on how much room
        // the machine's disk has beyond them.
        config.space.storeReserve = 0;
        engine_ = std::make_unique<Engine>(*store_, locker_, queue_, std::move(config));
        // Plays the completion processor. A request that completes an upload waits until its event
        // is taken, so something must be taking before the first request runs. It only records the
        // ID and leaves the files alone, so a completed upload can still be downloaded or deleted
        // from the store.
        consumer_ = std::thread([this] {
            // Take gives an empty value once the queue is closed, which ends the thread. Each
            // event lives for one pass of the loop, and mu_ is let go before the event is
            // destroyed.
            while (auto event = queue_.Take()) {
                std::lock_guard lock(mu_);
                completed_.push_back(event->Upload.ID);
                taken_.notify_all();
            }
        });
    }
    void TearDown() override {
        // Closing comes first, because the consumer may be blocked in Take and the join would then
        // never return. The folder goes last, when the thread has ended.
        queue_.Close();
        consumer_.join();
        std::filesystem::remove_all(dir_);
    }

    // Runs one request as owner; the answer stays in the exchange.
    std::unique_ptr<BodyExchange> Run(const Step& s, const std::string& id, const std::string& owner = "alice") {
        // Serve is called directly, without SpeaksVersion before it, so no test that goes through
        // here depends on Tus-Resumable; that check has its own test at the end.
        auto ex = std::make_unique<BodyExchange>(s.body);
        std::string path = s.path;
        // Only the first "{id}" is replaced, 4 being its length. A path without it is used as it
        // stands, whatever id is.
        if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, id);
        ex->req.method = s.method;
        ex->req.path = path;
        ex->req.target = path;
        // An engine without a publicUrl builds Location from the connection and this header. The
        // hooks test runs such an engine and still creates an upload through Made.
        ex->req.headers.Add("Host", "h");
        for (const auto& [name, value] : s.headers) ex->req.headers.Add(name, value);
        // A request without a body declares no length at all, rather than a length of zero.
        if (!s.body.empty()) ex->req.contentLength = s.body.size();
        // Drives the coroutine to its end, so the status, headers and streamed bytes are final
        // when the exchange is returned.
        httpd::testing::RunTask(engine_->Serve(*ex, owner));
        return ex;
    }

    // Makes an upload of length bytes with no data yet, and gives its ID.
    std::string Made(const std::string& length = "5") {
        auto ex = Run({"POST", "/tus/", {{"Upload-Length", length}}, "", 201, "", {}}, "");
        const std::string location(ex->res.headers.Get("Location"));
        return location.substr(location.rfind('/') + 1);
    }

    // Runs the steps in order against the same store, always as alice, so a step may build on what
    // the ones before it left. A failed expectation does not stop the table, and later failures
    // may only follow from the first.
    void Check(const std::vector<Step>& steps, const std::string& id) {
        for (const Step& s : steps) {
            auto ex = Run(s, id);
            const std::string what = s.method + " " + s.path;
            EXPECT_EQ(ex->res.status, s.status) << what << ": " << ex->res.body;
            EXPECT_EQ(ex->Streaming() ? ex->streamed : ex->res.body, s.answer) << what;
            for (const auto& [name, value] : s.wantHeaders) EXPECT_EQ(ex->res.headers.Get(name), value) << what;
        }
    }

    std::string dir_;
    std::unique_ptr<Store> store_;
    Locker locker_;
    CompletionQueue queue_;
    // Declared after the store, locker and queue because it holds references to them: members are
    // destroyed in reverse order, so the engine goes first.
    std::unique_ptr<Engine> engine_;
    std::thread consumer_;
    // The IDs handed over so far, once there are n (the taking ends the request's wait,
    // the recording may come a moment later).
    std::vector<std::string> Completed(std::size_t n) {
        // Gives up after ten seconds and returns what there is, so an upload that was not handed
        // over fails the caller's comparison instead of hanging the test. The list is copied under
        // the lock, since the consumer may still be adding to it.
        std::unique_lock lock(mu_);
        taken_.wait_for(lock, std::chrono::seconds(10), [&] { return completed_.size() >= n; });
        return completed_;
    }

    std::mutex mu_;
    std::condition_variable taken_;
    std::vector<std::string> completed_;  // under mu_
};

using H = std::vector<std::pair<std::string, std::string>>;
const std::string kOctet = "application/offset+octet-stream";

TEST_F(EngineTest, Post) {
    // No step names "{id}", so the ID passed is empty. The two concatenations of unknown parts
    // differ on purpose: "final;a /" has an entry with nothing after its slash and gets 404, while
    // "final;nope" names a part that is not there and gets 400.
    Check(
        {
            {"POST", "/tus/", {}, "", 400, "missing or invalid Upload-Length header\n", {}},
            {"POST", "/tus/", {{"Upload-Length", "-1"}}, "", 400, "missing or invalid Upload-Length header\n", {}},
            {"POST",
             "/tus/",
             {{"Upload-Length", "5"}, {"Upload-Defer-Length", "1"}},
             "",
             400,
             "provided both Upload-Length and Upload-Defer-Length\n",
             {}},
            {"POST", "/tus/", {{"Upload-Defer-Length", "2"}}, "", 400, "invalid Upload-Defer-Length header\n", {}},
            {"POST", "/tus/", {{"Upload-Concat", "final;"}}, "", 400, "invalid Upload-Concat header\n", {}},
            {"POST", "/tus/", {{"Upload-Concat", "final;a /"}}, "", 404, "upload not found\n", {}},
            {"POST",
             "/tus/",
             {{"Upload-Concat", "final;nope"}},
             "",
             400,
             "one of the partial uploads does not exist\n",
             {}},
            {"POST",
             "/tus/",
             {{"Upload-Concat", "final;a"}, {"Content-Type", kOctet}},
             "x",
             403,
             "modifying a final upload is not allowed\n",
             {}},
            {"POST", "/tus/", {{"Upload-Length", "5"}}, "", 201, "", {{"Upload-Offset", ""}}},
            {"POST",
             "/tus/",
             {{"Upload-Length", "5"}, {"Content-Type", kOctet}},
             "hello",
             201,
             "",
             {{"Upload-Offset", "5"}}},
            {"POST",
             "/tus/",
             {{"Upload-Length", "3"}, {"Content-Type", kOctet}},
             "hello",
             413,
             "resource's size exceeded\n",
             {}},
        },
        "");
    // Of the creations in the table, only the one with length 5 and body "hello" fills its upload.
    // The others are refused or bring no bytes.
    EXPECT_EQ(Completed(1).size(), 1u) << "the upload created whole was handed over";
}

TEST_F(EngineTest, Head) {
    const std::string id = Made();
    // A refused HEAD carries no text, only a status and a Content-Length of 0, where the other
    // methods answer "upload not found".
    Check(
        {
            {"HEAD",
             "/tus/{id}",
             {},
             "",
             200,
             "",
             {{"Upload-Offset", "0"}, {"Upload-Length", "5"}, {"Cache-Control", "no-store"}}},
            {"HEAD", "/tus/unknown", {}, "", 404, "", {{"Content-Length", "0"}}},
            {"HEAD", "/tus/", {}, "", 404, "", {}},
        },
        id);
    // Another user's upload is one that does not exist.
    auto other = Run({"HEAD", "/tus/{id}", {}, "", 0, "", {}}, id, "bob");
    // Run is used because Check has no way to name another owner. The answer is the same 404 as
    // for an unknown ID, so bob does not learn that the upload exists.
    EXPECT_EQ(other->res.status, 404);
}

TEST_F(EngineTest, Patch) {
    const std::string id = Made();
    // The refused requests come first, and the order matters: the upload must still be at offset 0
    // when "hel" is accepted there, which shows that none of them left bytes behind, not even the
    // six-byte "hello!" sent to a five-byte upload. Then 0 + 3 = 3 and 3 + 2 = 5 complete it.
    Check(
        {
            {"PATCH",
             "/tus/{id}",
             {{"Upload-Offset", "0"}},
             "hel",
             400,
             "missing or invalid Content-Type header\n",
             {}},
            {"PATCH",
             "/tus/{id}",
             {{"Content-Type", kOctet}},
             "hel",
             400,
             "missing or invalid Upload-Offset header\n",
             {}},
            {"PATCH",
             "/tus/{id}",
             {{"Content-Type", kOctet}, {"Upload-Offset", "3"}},
             "hel",
             409,
             "mismatched offset\n",
             {}},
            {"PATCH",
             "/tus/{id}",
             {{"Content-Type", kOctet}, {"Upload-Offset", "0"}},
             "hello!",
             413,
             "resource's size exceeded\n",
             {}},
            {"PATCH",
             "/tus/unknown",
             {{"Content-Type", kOctet}, {"Upload-Offset", "0"}},
             "x",
             404,
             "upload not found\n",
             {}},
            {"PATCH",
             "/tus/{id}",
             {{"Content-Type", kOctet}, {"Upload-Offset", "0"}},
             "hel",
             204,
             "",
             {{"Upload-Offset", "3"}}},
            {"PATCH",
             "/tus/{id}",
             {{"Content-Type", kOctet}, {"Upload-Offset", "3"}},
             "lo",
             204,
             "",
             {{"Upload-Offset", "5"}}},
            // Complete: asked again, the answer is the same, nothing is written.
            {"PATCH",
             "/tus/{id}",
             {{"Content-Type", kOctet}, {"Upload-Offset", "5"}},
             "",
             204,
             "",
             {{"Upload-Offset", "5"}}},
        },
        id);
    // The whole list is compared, so a second hand-over already recorded for the closing empty
    // PATCH would fail here as well.
    EXPECT_EQ(Completed(1), std::vector<std::string>{id});
}

TEST_F(EngineTest, PatchOfALockedUpload) {
    const std::string id = Made();
    // Taken straight from the locker the engine uses, by a holder that does not let go when asked.
    // The PATCH therefore waits out lockWait, three seconds by default, before its 423. The guard
    // has to stay alive until Check returns.
    auto held = locker_.Acquire(id);
    ASSERT_TRUE(held.ok());
    Check({{"PATCH",
            "/tus/{id}",
            {{"Content-Type", kOctet}, {"Upload-Offset", "0"}},
            "x",
            423,
            "file currently locked\n",
            {}}},
          id);
}

TEST_F(EngineTest, Get) {
    const std::string empty = Made();
    // An upload with no bytes yet is answered 204 with a length of 0, not 200 with an empty body.
    Check({{"GET", "/tus/{id}", {}, "", 204, "", {{"Content-Length", "0"}}}}, empty);
    const std::string id = Made();
    Check(
        {
            {"PATCH", "/tus/{id}", {{"Content-Type", kOctet}, {"Upload-Offset", "0"}}, "hello", 204, "", {}},
            {"GET",
             "/tus/{id}",
             {},
             "",
             200,
             "hello",
             {{"Content-Length", "5"},
              {"Content-Type", "application/octet-stream"},
              {"Content-Disposition", "attachment"},
              {"X-Content-Type-Options", "nosniff"}}},
            {"GET", "/tus/unknown", {}, "", 404, "upload not found\n", {}},
        },
        id);
}

// HEAD answers from the state it remembered; whatever changes the upload makes it
// read the store again.
TEST_F(EngineTest, HeadFromMemoryFollowsEveryChange) {
    const std::vector<std::pair<std::string, std::string>> patch = {
        {"Content-Type", "application/offset+octet-stream"}};
    // Works on a copy of the shared headers, so each step carries exactly one Upload-Offset.
    auto withOffset = [&](const char* offset) {
        auto h = patch;
        h.emplace_back("Upload-Offset", offset);
        return h;
    };
    const std::string id = Made();
    // A HEAD follows each change, so a remembered offset that was not brought up to date would
    // show at once: 0, then 2 after "ab", 5 after "cde", and 404 after the DELETE. The repeated
    // HEAD at 2 checks that asking does not alter the answer.
    Check(
        {
            {"HEAD", "/tus/{id}", {}, "", 200, "", {{"Upload-Offset", "0"}}},
            {"PATCH", "/tus/{id}", withOffset("0"), "ab", 204, "", {{"Upload-Offset", "2"}}},
            {"HEAD", "/tus/{id}", {}, "", 200, "", {{"Upload-Offset", "2"}}},
            {"HEAD", "/tus/{id}", {}, "", 200, "", {{"Upload-Offset", "2"}}},
            {"PATCH", "/tus/{id}", withOffset("2"), "cde", 204, "", {{"Upload-Offset", "5"}}},
            {"HEAD", "/tus/{id}", {}, "", 200, "", {{"Upload-Offset", "5"}}},
            {"DELETE", "/tus/{id}", {}, "", 204, "", {}},
            {"HEAD", "/tus/{id}", {}, "", 404, "", {}},
        },
        id);
    EXPECT_EQ(Completed(1), std::vector<std::string>{id});

    // A remembered upload is still another user's.
    const std::string second = Made();
    // This HEAD makes the engine remember the upload under alice, so the next one, from bob, tests
    // the owner check on a remembered state and not only on one read from the store.
    EXPECT_EQ(Run({"HEAD", "/tus/{id}", {}, "", 0, "", {}}, second)->res.status, 200);
    EXPECT_EQ(Run({"HEAD", "/tus/{id}", {}, "", 0, "", {}}, second, "bob")->res.status, 404);

    // The sweeper forgets what it removes.
    const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::hours(2);
    // Both files are set back two hours, past the one-hour limits given to the sweep below; one
    // recently touched file could make the upload count as still in use.
    for (const std::string& path : {store_->InfoPath(second), store_->DataPath(second)})
        std::filesystem::last_write_time(path, old);
    // The sweep shares the engine's locker and is given its states. Without the states, the engine
    // could go on answering HEAD with 200 from memory for an upload whose files are gone.
    const SweepReport swept = Sweep(
        *store_, locker_, SweepPolicy{std::chrono::hours(1), std::chrono::hours(1)}, [](const std::string&) {},
        &engine_->States());
    // The first upload was deleted above, so the second is the only one left to remove.
    EXPECT_EQ(swept.removedUploads, 1);
    EXPECT_EQ(Run({"HEAD", "/tus/{id}", {}, "", 0, "", {}}, second)->res.status, 404);
}

TEST_F(EngineTest, Delete) {
    const std::string id = Made();
    Check(
        {
            {"DELETE", "/tus/{id}", {}, "", 204, "", {}},
            {"HEAD", "/tus/{id}", {}, "", 404, "", {}},
            {"DELETE", "/tus/{id}", {}, "", 404, "upload not found\n", {}},
        },
        id);
}

// The engine reaches what the completion processor keeps only through its hooks: an upload
// whose data has left the store is found through loadHandedOver, and a DELETE of a complete
// upload still in the store keeps its info file when recordCancel recorded the cancellation.
TEST_F(EngineTest, HandedOverUploadsAreFoundAndCancelledThroughTheHooks) {
    UploadInfo info;
    info.Size = 3;
    info.Owner = "alice";
    // Writes to the store behind the engine's back, so no completion event is sent and the engine
    // remembers nothing of the upload. With data, the three bytes match Size and the upload loads
    // as complete; without, only the info file is left. The temporary stream closes at the end of
    // its statement, so the bytes are in the file before any request reads it.
    const auto make = [&](bool withData) {
        const std::string id = store_->Create(info)->ID;
        if (withData) std::ofstream(store_->DataPath(id), std::ios::binary) << "abc";
        else std::filesystem::remove(store_->DataPath(id));  // as the filer moves it
        return id;
    };
    const std::string filed = make(false);
    // Without the hook, nothing is found of it.
    Check({{"HEAD", "/tus/{id}", {}, "", 404, "", {}}}, filed);

    std::vector<std::string> asked;
    // The hook below captures this by reference, so the loop further down can change its answer
    // without building another engine.
    Result<bool> cancel = true;
    EngineConfig config;
    config.space.storeReserve = 0;
    config.loadHandedOver = [&](std::string_view id) -> Result<UploadInfo> {
        asked.emplace_back(id);
        auto left = store_->LoadInfo(id);
        // The hook's contract asks for a complete upload, with Offset equal to Size, here 3 of 3.
        // A failed load is passed on as it is.
        if (left) left->Offset = left->Size;
        return left;
    };
    config.recordCancel = [&](const UploadInfo& upload) {
        asked.push_back("cancel " + upload.ID);
        return cancel;
    };
    // The new engine starts with no remembered states but works on the same store, locker and
    // queue, so the upload made above and the consumer thread carry over.
    engine_ = std::make_unique<Engine>(*store_, locker_, queue_, std::move(config));
    // Each of the two requests asks loadHandedOver once, which is why the filed ID is expected
    // twice in asked.
    Check({{"HEAD", "/tus/{id}", {}, "", 200, "", {{"Upload-Offset", "3"}, {"Upload-Length", "3"}}},
           {"DELETE", "/tus/{id}", {}, "", 204, "", {}}},
          filed);
    // The filed upload's DELETE forgets it whole, without a record of a cancellation.
    EXPECT_EQ(asked, (std::vector<std::string>{filed, filed}));
    EXPECT_FALSE(std::filesystem::exists(store_->InfoPath(filed)));

    struct CancelCase {
        Result<bool> answer;
        int status;
        bool dataStays, infoStays;
    };
    // A recorded cancellation removes the data and keeps the info file; an unrecorded one removes
    // both. When the hook fails, the answer is 500 and both files remain, which holds only if the
    // hook is asked before anything is removed.
    for (const CancelCase& c : std::vector<CancelCase>{
             {true, 204, false, true}, {false, 204, false, false}, {UnknownError("disk full"), 500, true, true}}) {
        cancel = c.answer;
        asked.clear();
        const std::string waiting = make(true);
        // The first test asks whether the Result holds a value, the second what that value is;
        // "not recorded" is a successful answer of false, not an error.
        const std::string what = c.answer ? (*c.answer ? "recorded" : "not recorded") : "failed";
        EXPECT_EQ(Run({"DELETE", "/tus/{id}", {}, "", 0, "", {}}, waiting)->res.status, c.status) << what;
        // A single entry means that the hook was asked once, and that loadHandedOver was not asked
        // while the data was still in the store.
        EXPECT_EQ(asked, std::vector<std::string>{"cancel " + waiting}) << what;
        EXPECT_EQ(std::filesystem::exists(store_->DataPath(waiting)), c.dataStays) << what;
        EXPECT_EQ(std::filesystem::exists(store_->InfoPath(waiting)), c.infoStays) << what;
    }
    // An incomplete upload goes whole, without a word to the hook.
    asked.clear();
    const std::string incomplete = Made();
    Check({{"DELETE", "/tus/{id}", {}, "", 204, "", {}}}, incomplete);
    EXPECT_TRUE(asked.empty());
    EXPECT_FALSE(std::filesystem::exists(store_->InfoPath(incomplete)));
}

// A POST naming PATCH, HEAD or DELETE goes through that method's checks; its answer is
// framed as a POST's: an overridden HEAD promises no body, a refused one has its text.
TEST_F(EngineTest, MethodOverride) {
    const std::string id = Made();
    // The steps pick from this by index: patch[0] is the override and patch[1] the content type.
    // The real PATCH further down takes patch[1] alone, beside an override naming DELETE.
    const H patch = {{"X-HTTP-Method-Override", "PATCH"}, {"Content-Type", kOctet}};
    // The offsets show which method was really served: the overridden PATCH moves 0 to 2, and the
    // real PATCH ignores its DELETE override and moves 2 to 3, so the upload is still there for
    // the overridden DELETE. An empty override is refused like an unknown one, even on an
    // otherwise valid creation.
    Check(
        {
            {"POST",
             "/tus/{id}",
             {{"X-HTTP-Method-Override", "PATCH"}, {"Upload-Offset", "0"}},
             "ab",
             400,
             "missing or invalid Content-Type header\n",
             {}},
            {"POST", "/tus/{id}", H{patch[0], patch[1], {"Upload-Offset", "1"}}, "ab", 409, "mismatched offset\n", {}},
            {"POST",
             "/tus/{id}",
             H{patch[0], patch[1], {"Upload-Offset", "0"}},
             "ab",
             204,
             "",
             {{"Upload-Offset", "2"}}},
            {"POST",
             "/tus/{id}",
             {{"X-HTTP-Method-Override", "HEAD"}},
             "",
             200,
             "",
             {{"Upload-Offset", "2"}, {"Upload-Length", "5"}, {"Content-Length", ""}}},
            {"HEAD", "/tus/{id}", {}, "", 200, "", {{"Content-Length", "5"}}},
            {"POST", "/tus/nope", {{"X-HTTP-Method-Override", "HEAD"}}, "", 404, "upload not found\n", {}},
            {"POST",
             "/tus/{id}",
             {{"X-HTTP-Method-Override", "GET"}},
             "",
             400,
             "invalid X-HTTP-Method-Override header\n",
             {}},
            {"POST",
             "/tus/",
             {{"X-HTTP-Method-Override", ""}, {"Upload-Length", "1"}},
             "",
             400,
             "invalid X-HTTP-Method-Override header\n",
             {}},
            // Only a POST stands for another method.
            {"PATCH",
             "/tus/{id}",
             H{{"X-HTTP-Method-Override", "DELETE"}, patch[1], {"Upload-Offset", "2"}},
             "c",
             204,
             "",
             {{"Upload-Offset", "3"}}},
            {"POST", "/tus/{id}", {{"X-HTTP-Method-Override", "DELETE"}}, "", 204, "", {}},
            {"HEAD", "/tus/{id}", {}, "", 404, "", {}},
        },
        id);
}

TEST_F(EngineTest, SpeaksVersion) {
    struct Case {
        std::optional<std::string> version;
        bool served;
    };
    // The match is exact: an empty value and "1.0.0 " with a trailing space are both refused. Only
    // nullopt, a header not sent at all, passes without naming the version.
    const Case cases[] = {{std::nullopt, true}, {"1.0.0", true}, {"0.2.2", false}, {"", false}, {"1.0.0 ", false}};
    for (const Case& c : cases) {
        httpd::testing::FakeExchange ex;
        ex.req.method = "PATCH";
        if (c.version) ex.req.headers.Add("Tus-Resumable", *c.version);
        EXPECT_EQ(engine_->SpeaksVersion(ex), c.served) << c.version.value_or("(none)");
        if (c.served) {
            // A status of 0 means that the answer has not been started: an accepted request is
            // left untouched for Serve to answer.
            EXPECT_EQ(ex.res.status, 0);
            EXPECT_FALSE(ex.res.headers.Has("Tus-Version"));
        } else {
            EXPECT_EQ(ex.res.status, 412);
            EXPECT_EQ(ex.res.headers.Get("Tus-Version"), kTusVersion);
            EXPECT_EQ(ex.res.body, "unsupported version\n");
        }
    }
}

}  // namespace
}  // namespace vandrel::tus
