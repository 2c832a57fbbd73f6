/*
 * Drives a Filer against a temporary media root and upload store, and checks what it returns, what
 * it records and what it leaves on disk. The fixture builds the store, user map and filer, and
 * makes completed uploads by writing a data file and forging the event that the upload engine
 * would hand over. Most tests pass that event to Process and compare the returned Filing with the
 * stored outcome or the files themselves. The creation test skips the store and gives bare upload
 * info to CheckCreation.
 */
#include "filing/filer.hpp"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "filing/folder_flusher.hpp"
#include "internal/session/session.hpp"
#include "tus/store.hpp"

namespace vandrel::filing {
namespace {

namespace stdfs = std::filesystem;
using State = Outcome::State;

// A media root with alice's folder mapped, an upload store inside it, and a session key.
class FilerTest : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/vandrel-uploads-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        stdfs::create_directories(top_ + "/media/.tus");
        store_ = std::make_unique<tus::Store>(top_ + "/media/.tus", std::vector{std::string(kOutcomeSuffix)});
        // The two mappings and one absent name give three cases: alice resolves inside the media
        // root, carol's "../outside" is refused when joined to it, and dave, who is not listed,
        // has no folder.
        users_.Map = {{"alice", "photos/alice"}, {"carol", "../outside"}};
        Config config;
        config.mediaRoot = config.absMediaRoot = top_ + "/media";
        config.users = &users_;
        // The filer must check cookies with the same key that Completed signs them with, or its
        // uploads would end as "no_session" before their metadata is looked at.
        config.sessions = sessions_;
        // A null refresh is skipped by File, so filings run without a media server.
        filer_ = std::make_unique<Filer>(config, *store_, nullptr);
    }
    void TearDown() override { stdfs::remove_all(top_); }

    // Repeats the folder that SetUp maps for alice, so the two must change together.
    std::string Alice(const std::string& rel = "") const {
        return top_ + "/media/photos/alice" + (rel.empty() ? "" : "/" + rel);
    }

    // A complete upload of alice's in the store, and the event of the request that completed it.
    tus::UploadEvent Completed(std::map<std::string, std::string> meta, const std::string& data = "bytes",
                               const std::string& user = "alice") {
        tus::UploadInfo info;
        info.Size = static_cast<std::int64_t>(data.size());
        info.MetaData = std::move(meta);
        info.Owner = user;
        auto made = store_->Create(info);
        EXPECT_TRUE(made.ok());
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before Process compares or moves it.
        std::ofstream(store_->DataPath(made->ID), std::ios::binary) << data;
        made->Offset = made->Size;
        tus::UploadEvent event{*made, {}, {}};
        auto cookie = sessions_.SetSession(user, "jf-token");
        EXPECT_TRUE(cookie.ok());
        // Cuts "name=value; attributes" down to the value, because claimsFromHook puts the cookie
        // name back in front. Only the first "=" splits, so one inside the value survives.
        const std::string pair = cookie->substr(0, cookie->find(';'));
        event.Request.Session = pair.substr(pair.find('=') + 1);
        return event;
    }

    // Gives an empty string for a file that cannot be opened, so comparing with non-empty content
    // also proves that the file exists.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    const session::Sessions sessions_{"unit-test-key", true};
    std::string top_;
    std::unique_ptr<tus::Store> store_;
    usermap::UserMap users_;
    // Declared last and so destroyed first: the filer keeps a reference to the store and a pointer
    // to the user map.
    std::unique_ptr<Filer> filer_;
};

const std::map<std::string, std::string> kPhoto = {
    {"desc", "Summer at the beach"}, {"date", "2023-07-15"}, {"filename", "IMG_1.JPG"}, {"subdir", "/Holidays/2023/"}};

TEST_F(FilerTest, FiledPathIsRelativeToTheUserRootAndSaysWhenItWasRenamed) {
    auto first = Completed(kPhoto, "first");
    // The bytes must differ from the first upload's. With equal bytes the filer would find the
    // first file under the same name and answer "already_in_library" instead of trying the "_2"
    // name.
    auto second = Completed(kPhoto, "second");
    // Without a flusher the record is written before Process returns, so it can be read at once.
    const Filing a = filer_->Process(first);
    const Filing b = filer_->Process(second);
    EXPECT_EQ(a.kind, "filed");
    EXPECT_EQ(a.outcome.state, State::Filed);
    EXPECT_EQ(a.outcome.path, "Holidays/2023/2023.07.15.Summer_at_the_beach.jpg");
    EXPECT_FALSE(a.outcome.renamed);
    EXPECT_EQ(b.outcome.path, "Holidays/2023/2023.07.15.Summer_at_the_beach_2.jpg");
    EXPECT_TRUE(b.outcome.renamed);
    EXPECT_EQ(Read(Alice(b.outcome.path)), "second");
    // The record beside the info file says the same.
    EXPECT_EQ(*filer_->outcomes().Read(second.Upload.ID), b.outcome);
    EXPECT_TRUE(filer_->outcomes().LoadFiled(second.Upload.ID).ok());
}

TEST_F(FilerTest, AFolderFlushTheDiskRefusesIsToldInTheRecord) {
    // The first flush succeeds, the second fails.
    int flushes = 0;
    FolderFlusher flusher(4, std::chrono::milliseconds{0}, [&flushes](int) { return ++flushes == 1 ? 0 : EIO; });
    auto good = Completed(kPhoto, "good");
    // No subdir, so this one lands in alice's root while the first went to Holidays/2023.
    auto bad = Completed({{"desc", "Scan"}, {"date", "2023-07-15"}, {"filename", "a_.jpg"}}, "bad");
    filer_->Process(good, &flusher);
    flusher.Close();  // the first round is over before the second filing
    filer_->Process(bad, &flusher);
    // Nothing waits here for the second record: the test relies on a filing handed to a closed
    // flusher being recorded by the time Process returns.
    const auto ok = filer_->outcomes().Read(good.Upload.ID);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->state, State::Filed);
    EXPECT_EQ(ok->warning, "");
    // Filed (its owner sees it in the folder), and told that it may not survive a power cut,
    // beside what the name's own warning says.
    const auto told = filer_->outcomes().Read(bad.Upload.ID);
    ASSERT_TRUE(told.ok());
    EXPECT_EQ(told->state, State::Filed);
    EXPECT_EQ(Read(Alice(told->path)), "bad");
    // Searches instead of comparing the whole text, since File appends the flush error after "; "
    // when the name already has a warning.
    EXPECT_NE(told->warning.find("the disk reported an error while its folder was saved (input/output error): the "
                                 "file may not survive a power cut"),
              std::string::npos)
        << told->warning;
}

TEST_F(FilerTest, EachSkipHasItsReasonAndKind) {
    stdfs::create_directories(Alice());
    std::ofstream(Alice("file")) << "in the way";
    // Exactly the name the "Dir" case composes. A file here would lead to a "_2" name, but a
    // folder makes the move fail.
    stdfs::create_directories(Alice("2024.01.01.Dir.jpg"));
    struct Case {
        std::map<std::string, std::string> meta;
        std::string user;
        std::string_view kind;
        std::string reason;
    };
    // Cases without a filename are named as "upload.bin". The "auto" case has no capture reader,
    // so its date becomes the fallback 2023-02-30, which is not real.
    const std::vector<Case> cases = {
        {{{"desc", " \t"}}, "alice", "missing_desc", "a description is missing"},
        {{{"desc", "x"}, {"date", "2023-02-29"}}, "alice", "bad_name", "the date is not a real date"},
        {{{"desc", "x"}, {"date", "tomorrow"}}, "alice", "bad_name", "the date is not a real date"},
        {{{"desc", "x"}, {"date", "auto"}, {"fallbackdate", "2023-02-30"}},
         "alice",
         "bad_name",
         "the date is not a real date"},
        {{{"desc", "x"}, {"filename", "a.mpeg4video"}},
         "alice",
         "bad_name",
         "the file's extension cannot be part of a library name"},
        {{{"desc", "x"}}, "dave", "no_mapping", "your account has no folder"},
        {{{"desc", "x"}}, "carol", "no_mapping", "your account has no usable folder"},
        {{{"desc", "x"}, {"subdir", "../../x"}}, "alice", "path_escape", "the folder lies outside your own folder"},
        {{{"desc", "x"}, {"subdir", "file/deeper"}}, "alice", "move_failed", "a file or folder in the way"},
        {{{"desc", "x"}, {"subdir", "file"}}, "alice", "move_failed", "a file or folder in the way"},
        {{{"desc", "Dir"}, {"date", "2024-01-01"}, {"filename", "a.jpg"}},
         "alice",
         "move_failed",
         "a file or folder in the way"},
        {{{"desc", "x"}, {"subdir", std::string(300, 'n')}},
         "alice",
         "bad_name",
         "the folder or file name is too long"},
    };
    for (const auto& c : cases) {
        auto event = Completed(c.meta, "data", c.user);
        const Filing got = filer_->Process(event);
        EXPECT_EQ(got.kind, c.kind) << c.reason;
        EXPECT_EQ(got.outcome.state, State::NotFiled) << c.reason;
        EXPECT_EQ(got.outcome.reason, c.reason);
        EXPECT_EQ(*filer_->outcomes().Read(event.Upload.ID), got.outcome);
        EXPECT_EQ(Read(store_->DataPath(event.Upload.ID)), "data") << "the upload stays in the store";
    }
}

TEST_F(FilerTest, AMoveThatFailsForAnotherReasonSaysTheSystemsReasonWithoutPaths) {
    auto event = Completed({{"desc", "Gone"}});
    // Session and metadata stay valid, so the failure comes from the move itself. MoveFailed then
    // finds the folders in place and nothing at the target, and keeps only the text after the last
    // ": " of the error, which drops the paths.
    stdfs::remove(store_->DataPath(event.Upload.ID));
    const Filing got = filer_->Process(event);
    EXPECT_EQ(got.kind, "move_failed");
    EXPECT_EQ(got.outcome.reason, "the file could not be moved into the folder (no such file or directory)");
    EXPECT_EQ(got.outcome.reason.find(top_), std::string::npos);
}

TEST_F(FilerTest, NoSessionComesFirst) {
    // The metadata is empty too, which alone would give "missing_desc", so the kind shows that the
    // session is checked first.
    auto event = Completed({});
    event.Request.Session.clear();
    const Filing got = filer_->Process(event);
    EXPECT_EQ(got.kind, "no_session");
    EXPECT_EQ(got.outcome.reason, "your login had expired when the upload completed");
}

TEST_F(FilerTest, CreationIsCheckedAsTheProcessorWouldCheckIt) {
    struct Case {
        std::map<std::string, std::string> meta;
        std::string user;
        bool partial;
        std::optional<std::pair<int, std::string>> refusal;
    };
    // Partial uploads pass without metadata but still need a usable folder, hence 403 for dave and
    // carol either way. Metadata faults give 400 with the short message, not the sentence an owner
    // reads in an outcome.
    const std::vector<Case> cases = {
        {kPhoto, "alice", false, std::nullopt},
        {{}, "alice", true, std::nullopt},
        {{}, "alice", false, std::pair{400, "missing desc"}},
        {{{"desc", "x"}, {"date", "2024-04-31"}}, "alice", false, std::pair{400, "bad date"}},
        {{{"desc", "x"}, {"filename", "a.b-c"}}, "alice", false, std::pair{400, "invalid final name"}},
        {{{"desc", "x"}, {"subdir", "../bob"}},
         "alice",
         false,
         std::pair{400, "path escape prevented: path escapes root"}},
        {kPhoto, "dave", false, std::pair{403, "no mapping"}},
        {{}, "dave", true, std::pair{403, "no mapping"}},
        {kPhoto, "carol", false, std::pair{403, "no mapping"}},
        {{}, "carol", true, std::pair{403, "no mapping"}},
    };
    for (const auto& c : cases) {
        tus::UploadInfo upload;
        upload.MetaData = c.meta;
        upload.Owner = c.user;
        upload.IsPartial = c.partial;
        const auto got = filer_->CheckCreation(upload);
        // Fatal, because the checks below dereference the expected refusal whenever one was
        // returned.
        ASSERT_EQ(got.has_value(), c.refusal.has_value()) << c.user << (got ? " " + got->message : "");
        if (got) {
            EXPECT_EQ(got->status, c.refusal->first);
            EXPECT_EQ(got->message, c.refusal->second);
        }
    }
}

}  // namespace
}  // namespace vandrel::filing
