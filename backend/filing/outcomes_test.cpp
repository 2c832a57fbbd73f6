/*
 * Checks the outcome records at two levels: the JSON encoding alone, then the records in a real
 * store in a temporary directory. The encoding tests run a table of cases through both directions,
 * or through decoding alone for text that must fail. The store tests create an upload, then remove
 * its data file or change its record directly on disk to bring about each stage of filing, and
 * look at the answers and at the files left behind. Each store test has a fresh directory, so the
 * listing of names holds just what that test made.
 */
#include "filing/outcomes.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::filing {
namespace {

namespace stdfs = std::filesystem;

// The date source stays None and the warning empty, so the encoding has neither member unless
// Dated adds them.
Outcome Filed(std::string path, bool renamed) {
    Outcome o;
    o.state = Outcome::State::Filed;
    o.path = std::move(path);
    o.renamed = renamed;
    return o;
}

// Takes the outcome by value and returns the changed copy, so it can be wrapped around Filed
// within a table entry.
Outcome Dated(Outcome o, Outcome::DateSource source, std::string warning = {}) {
    o.dateSource = source;
    o.warning = std::move(warning);
    return o;
}

Outcome AlreadyInLibrary(std::string path) {
    Outcome o;
    o.state = Outcome::State::AlreadyInLibrary;
    o.path = std::move(path);
    return o;
}

Outcome NotFiled(std::string reason) {
    Outcome o;
    o.state = Outcome::State::NotFiled;
    o.reason = std::move(reason);
    return o;
}

TEST(Outcome, EncodesEachStateWithItsMembersOnly) {
    const std::vector<std::pair<Outcome, std::string>> cases = {
        {Outcome{}, R"({"state":"pending"})"},
        {Filed("Holidays/2023/2023.07.15.Summer_at_the_beach_2.jpg", true),
         R"({"state":"filed","path":"Holidays/2023/2023.07.15.Summer_at_the_beach_2.jpg","renamed":true})"},
        {Filed("a <b> & \"c\".jpg", false),
         R"({"state":"filed","path":"a \u003cb\u003e \u0026 \"c\".jpg","renamed":false})"},
        {Dated(Filed("a.jpg", false), Outcome::DateSource::File),
         R"({"state":"filed","path":"a.jpg","renamed":false,"dateSource":"file"})"},
        {Dated(Filed("a.jpg", false), Outcome::DateSource::Fallback),
         R"({"state":"filed","path":"a.jpg","renamed":false,"dateSource":"fallback"})"},
        {Dated(Filed("a.jpg", false), Outcome::DateSource::Today),
         R"({"state":"filed","path":"a.jpg","renamed":false,"dateSource":"today"})"},
        {Dated(Filed("subs/a.jpg", true), Outcome::DateSource::Given, "hidden"),
         R"({"state":"filed","path":"subs/a.jpg","renamed":true,"dateSource":"given","warning":"hidden"})"},
        {AlreadyInLibrary("Crete/2024.07.15.Beach.jpg"),
         R"({"state":"already in library","path":"Crete/2024.07.15.Beach.jpg"})"},
        {NotFiled("a description is missing"), R"({"state":"not filed","reason":"a description is missing"})"},
    };
    for (const auto& [outcome, text] : cases) {
        EXPECT_EQ(EncodeOutcome(outcome), text);
        // The same text is decoded again, so each case also shows that nothing is lost on the way.
        // Outcome compares every member, which catches a value that ends up in the wrong one.
        const Result<Outcome> back = DecodeOutcome(text);
        ASSERT_TRUE(back.ok()) << text << ": " << back.error().message;
        EXPECT_EQ(*back, outcome) << text;
    }
}

// The reason belongs to another state and "later" to none. Equality with a default Outcome shows
// that the reason was not taken over, beyond the decoding having succeeded.
TEST(Outcome, ForeignMembersAreIgnored) {
    const Result<Outcome> got = DecodeOutcome(R"({"reason":"x","state":"pending","later":[1]})");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, Outcome{});
}

// Each text breaks one thing, and the message must name the member at fault. A missing member and
// one of the wrong type give the same message, as the two cases for renamed show. An empty
// dateSource is refused too: it must not match the placeholder that stands for None.
TEST(Outcome, BrokenRecordsFail) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "syntax error"},
        {"[]", "not a JSON object"},
        {"{}", "state is not a string"},
        {R"({"state":"lost"})", "unknown state \"lost\""},
        {R"({"state":"filed","renamed":false})", "path is not a string"},
        {R"({"state":"filed","path":"a"})", "renamed is not a boolean"},
        {R"({"state":"filed","path":"a","renamed":"yes"})", "renamed is not a boolean"},
        {R"({"state":"not filed","reason":7})", "reason is not a string"},
        {R"({"state":"filed","path":"a","renamed":false,"dateSource":1})", "dateSource is not a string"},
        {R"({"state":"filed","path":"a","renamed":false,"dateSource":""})", "unknown dateSource \"\""},
        {R"({"state":"filed","path":"a","renamed":false,"dateSource":"exif"})", "unknown dateSource \"exif\""},
        {R"({"state":"filed","path":"a","renamed":false,"warning":null})", "warning is not a string"},
        {R"({"state":"already in library"})", "path is not a string"},
    };
    for (const auto& [text, error] : cases) {
        const Result<Outcome> got = DecodeOutcome(text);
        ASSERT_FALSE(got.ok()) << text;
        if (text.empty()) continue;  // the parser's own words
        EXPECT_EQ(got.error().message, error) << text;
    }
}

// Reads the bytes as they are, without going through Outcomes, so that the stored form is checked
// apart from the decoder. A file that cannot be opened gives an empty string, which fails the
// comparison with a record.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A store that keeps outcome records, and the records over it.
class OutcomesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the name it chose into this buffer, so it has to be an array that can be
        // changed, not a pointer to a literal.
        char tmpl[] = "/tmp/vandrel-outcomes-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The store is told the suffix here; without it, writing an outcome fails, as the test
        // with a bare store shows.
        store_ = std::make_unique<tus::Store>(dir_, std::vector{std::string(kOutcomeSuffix)});
        outcomes_ = std::make_unique<Outcomes>(*store_);
    }
    void TearDown() override { stdfs::remove_all(dir_); }

    // A complete upload of size bytes, its data file still in the store.
    tus::UploadInfo Complete(std::int64_t size = 3) const {
        tus::UploadInfo info;
        info.Size = size;
        Result<tus::UploadInfo> made = store_->Create(info);
        // EXPECT and not ASSERT, because a fatal assertion can only be used in a function
        // returning void.
        EXPECT_TRUE(made.ok()) << made.error().message;
        // The stream is a temporary, so the data is written out and the file closed by the end of
        // this statement, before a test looks at it or removes it.
        std::ofstream(store_->DataPath(made->ID), std::ios::binary) << std::string(static_cast<std::size_t>(size), 'x');
        return *made;
    }

    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename());
        // A directory is listed in no particular order; sorting lets the tests compare with a
        // fixed list. For one upload that is the bare ID, then ".info", then ".outcome".
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string dir_;
    std::unique_ptr<tus::Store> store_;
    // Refers to the store above. Members are destroyed in reverse order of declaration, so
    // declaring it last makes it go first.
    std::unique_ptr<Outcomes> outcomes_;
};

// Records written before the filer had a unit of its own keep their name and their bytes.
TEST_F(OutcomesTest, RecordIsTheEncodingBesideTheInfoFile) {
    const tus::UploadInfo made = Complete();
    EXPECT_EQ(outcomes_->Path(made.ID), dir_ + "/" + made.ID + ".outcome");
    // An upload just created has no record, which must be told apart from one that cannot be read.
    EXPECT_EQ(outcomes_->Read(made.ID).error().code, Code::NotFound);
    const Outcome filed = Dated(Filed("a/2024.01.01.x.jpg", true), Outcome::DateSource::File);
    ASSERT_TRUE(outcomes_->Write(made.ID, filed).ok());
    EXPECT_EQ(ReadText(dir_ + "/" + made.ID + ".outcome"),
              R"({"state":"filed","path":"a/2024.01.01.x.jpg","renamed":true,"dateSource":"file"})");
    EXPECT_EQ(*outcomes_->Read(made.ID), filed);
    // The second record is shorter than the first and is written in place, so the exact comparison
    // below also shows that no tail of the old text remains.
    ASSERT_TRUE(outcomes_->Write(made.ID, NotFiled("why"), tus::Store::Durability::Passing).ok());
    EXPECT_EQ(ReadText(outcomes_->Path(made.ID)), R"({"state":"not filed","reason":"why"})");
    // The whole listing is compared, so a temporary file left by either kind of write would show
    // up here.
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info", made.ID + ".outcome"}));
    // Gone with its upload.
    ASSERT_TRUE(store_->Terminate(made).ok());
    EXPECT_TRUE(Names().empty());
}

TEST_F(OutcomesTest, EmptyRecordIsPendingAndBrokenOneFailsWithItsPath) {
    const tus::UploadInfo made = Complete();
    // Opening the stream creates the file with nothing in it, the state in which a reader may meet
    // a record that is being written in place.
    std::ofstream(outcomes_->Path(made.ID)).flush();
    const Result<Outcome> pending = outcomes_->Read(made.ID);
    ASSERT_TRUE(pending.ok()) << pending.error().message;
    EXPECT_EQ(*pending, Outcome{});

    // Valid JSON with a state nobody writes: the parser accepts it and the decoder refuses it, so
    // the message holds both the path and the decoder's reason.
    std::ofstream(outcomes_->Path(made.ID)) << R"({"state":"lost"})";
    const Result<Outcome> got = outcomes_->Read(made.ID);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().message, "parse " + outcomes_->Path(made.ID) + ": unknown state \"lost\"");
}

TEST_F(OutcomesTest, OddIdsAreNotFoundAndAStoreWithoutTheRecordsKeepsNone) {
    // The length is given for the last ID because a plain literal would end at the zero byte and
    // become just "a".
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
        EXPECT_EQ(outcomes_->Read(id).error().code, Code::NotFound) << id;
        EXPECT_FALSE(outcomes_->Write(id, Outcome{}).ok()) << id;
    }
    EXPECT_TRUE(Names().empty());

    const tus::UploadInfo made = Complete();
    // A second store over the same directory, made without the suffix. The upload does exist
    // there, so the write can only fail because the store does not keep such records.
    const tus::Store bare(dir_);
    const Outcomes none(bare);
    const Result<void> written = none.Write(made.ID, NotFiled("x"));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().message, "the store keeps no records named .outcome");
    EXPECT_FALSE(none.Read(made.ID).ok());
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info"}));
}

TEST_F(OutcomesTest, LoadFiledNeedsTheDataFileGoneAndAFiledRecord) {
    const tus::UploadInfo made = Complete();
    // Still in the store: Load serves it, LoadFiled does not.
    ASSERT_TRUE(outcomes_->Write(made.ID, Filed("x.bin", false)).ok());
    // The record already says filed, so it is the data file alone that makes the answer NotFound.
    EXPECT_EQ(outcomes_->LoadFiled(made.ID).error().code, Code::NotFound);
    stdfs::remove(store_->DataPath(made.ID));
    const Result<tus::UploadInfo> got = outcomes_->LoadFiled(made.ID);
    ASSERT_TRUE(got.ok()) << got.error().message;
    // The offset must equal the size although no data is left in the store.
    EXPECT_EQ(got->Offset, 3);
    EXPECT_EQ(got->Size, 3);
    // Load and LoadFiled divide the uploads between them: once the data file is gone, Load no
    // longer finds this one.
    EXPECT_EQ(store_->Load(made.ID).error().code, Code::NotFound);

    // While the filer moves it, the record is pending.
    ASSERT_TRUE(outcomes_->Write(made.ID, Outcome{}).ok());
    EXPECT_TRUE(outcomes_->LoadFiled(made.ID).ok());
    ASSERT_TRUE(outcomes_->Write(made.ID, AlreadyInLibrary("x.bin")).ok());
    EXPECT_TRUE(outcomes_->LoadFiled(made.ID).ok());
    // From here on the data file stays away and only the record changes: giving up on an upload is
    // the one state that hides it.
    ASSERT_TRUE(outcomes_->Write(made.ID, NotFiled("why")).ok());
    EXPECT_EQ(outcomes_->LoadFiled(made.ID).error().code, Code::NotFound);
    // So it is before the filer has written any record.
    stdfs::remove(outcomes_->Path(made.ID));
    EXPECT_TRUE(outcomes_->LoadFiled(made.ID).ok());
    // A record that cannot be read is an error, not an answer.
    stdfs::create_directories(outcomes_->Path(made.ID));
    // A directory in the record's place makes the read fail with something other than NotFound,
    // and LoadFiled passes that error on. Treating it as a missing record would have reported the
    // upload as being filed.
    EXPECT_EQ(outcomes_->LoadFiled(made.ID).error().code, Code::Unknown);
    // No upload has this ID, so the answer comes from the missing info file, before any record is
    // looked at.
    EXPECT_EQ(outcomes_->LoadFiled(std::string(32, 'f')).error().code, Code::NotFound);
}

TEST_F(OutcomesTest, LoadFiledLeavesPartsAndUploadsOfUnknownLength) {
    // A part's data goes into its final upload, never into a folder of its own; an
    // upload of unknown length cannot have completed.
    tus::UploadInfo part;
    part.Size = 2;
    part.IsPartial = true;
    tus::UploadInfo deferred;
    deferred.SizeIsDeferred = true;
    for (const tus::UploadInfo& info : {part, deferred}) {
        const Result<tus::UploadInfo> made = store_->Create(info);
        ASSERT_TRUE(made.ok()) << made.error().message;
        // With the data file gone and no record, an ordinary upload would be served, as the test
        // before shows. Only the two flags can be the cause of NotFound here.
        stdfs::remove(store_->DataPath(made->ID));
        EXPECT_EQ(outcomes_->LoadFiled(made->ID).error().code, Code::NotFound);
    }
}

// A DELETE of a complete upload the filer has not dealt with yet leaves a record of it;
// one the filer gave up on keeps what it has, and the engine removes it whole.
TEST_F(OutcomesTest, CancelledIsRecordedOnlyForAnUploadWithoutARecord) {
    const tus::UploadInfo waiting = Complete();
    const Result<bool> recorded = outcomes_->RecordCancelled(waiting);
    ASSERT_TRUE(recorded.ok()) << recorded.error().message;
    EXPECT_TRUE(*recorded);
    EXPECT_EQ(ReadText(outcomes_->Path(waiting.ID)), R"({"state":"not filed","reason":"cancelled"})");
    // Asked again, the record is there.
    EXPECT_FALSE(*outcomes_->RecordCancelled(waiting));

    const tus::UploadInfo refused = Complete();
    ASSERT_TRUE(outcomes_->Write(refused.ID, NotFiled("a description is missing")).ok());
    // The value is false, not an error: the call went well and had nothing to record. The next
    // line checks that the reason the filer gave was not replaced by "cancelled".
    EXPECT_FALSE(*outcomes_->RecordCancelled(refused));
    EXPECT_EQ(*outcomes_->Read(refused.ID), NotFiled("a description is missing"));

    // A record that cannot be read is not replaced.
    const tus::UploadInfo broken = Complete();
    // The text is cut off after one bracket, so reading it gives Invalid instead of NotFound, and
    // the cancel must leave these bytes alone.
    std::ofstream(outcomes_->Path(broken.ID)) << "[";
    EXPECT_FALSE(*outcomes_->RecordCancelled(broken));
    EXPECT_EQ(ReadText(outcomes_->Path(broken.ID)), "[");

    // A record that cannot be written fails the DELETE.
    const tus::UploadInfo blocked = Complete();
    // A directory that is not empty takes the name with ".tmp" added, which the durable write
    // needs for the new record before it replaces the old one. It can be neither opened for
    // writing nor simply removed, so the write fails.
    stdfs::create_directories(outcomes_->Path(blocked.ID) + ".tmp/blocker");
    const Result<bool> failed = outcomes_->RecordCancelled(blocked);
    ASSERT_FALSE(failed.ok());
    // The failure must not look like a missing upload, so its code has to differ from NotFound.
    EXPECT_NE(failed.error().code, Code::NotFound);
    // The failed write left no record behind, not even an empty one, which would read as pending.
    EXPECT_EQ(outcomes_->Read(blocked.ID).error().code, Code::NotFound);
}

}  // namespace
}  // namespace vandrel::filing
