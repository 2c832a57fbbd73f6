/*
 * Exercises the upload store against a real temporary directory, checking the bytes, names and
 * modes it leaves on disk as well as the results it returns. A fixture makes a fresh directory and
 * a store on it for each test, and its helpers create uploads, append to their data files and list
 * what lies in the directory. Many tests put the disk in an odd state behind the store's back,
 * such as a deleted file, a link, a folder in a file's place or broken text, then compare the
 * error's exact message or code. Parameterized fixtures repeat one check over odd IDs, directory
 * spellings, operations and umasks.
 */
#include "tus/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

namespace stdfs = std::filesystem;

// The suffix of the records the tests' store keeps beside its uploads.
constexpr std::string_view kRecord = ".record";

// Reads byte for byte, with no newline translation. A file that cannot be opened reads as the
// empty string, so a test that cares whether the file exists must check that separately.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Goes around the store: it creates the file or cuts an existing one to nothing first. The stream
// is a temporary, so the text is flushed and the file closed by the end of the statement.
void WriteText(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Stands in for the code that copies received bytes. It touches only the data file, so the Offset
// in the info file stays as it was. The ASSERT macros return from this helper alone; the test that
// called it runs on, marked as failed.
void AppendText(const Store& store, const UploadInfo& info, const std::string& text) {
    Result<int> fd = store.OpenForAppend(info);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    // One write call must take the whole text, as there is no loop for a short write; the largest
    // text given here is 1 MiB.
    ASSERT_EQ(::write(*fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(*fd);
}

// Takes over the descriptor and closes it. The loop ends at end of file (0) and on a read error
// (-1) alike, so an error shows up as missing text.
std::string ReadFd(int fd) {
    std::string out;
    char buf[64];
    // The small buffer is refilled until the file ends, and only the n bytes of this read are
    // appended, not the whole buffer.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// Each test gets its own object and so its own directory, which lets tests compare the full list
// of names without seeing one another's files.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array rather than a pointer to a literal, because mkdtemp replaces the X's in
        // place with the name it chose.
        char tmpl[] = "/tmp/tus-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        // The directory is known only now, so the store built with the fixture is replaced here.
        // It keeps one kind of record, the suffix kRecord.
        store_ = Store(dir_, {std::string(kRecord)});
    }
    // Removes recursively, since some tests leave folders with content where the store expects
    // files.
    void TearDown() override { stdfs::remove_all(dir_); }

    // The names in the store directory, sorted.
    std::vector<std::string> Names() const {
        // Directory iteration has no set order, so the names are sorted to let tests compare them
        // with a fixed list. "ID" sorts before "ID.info", being its prefix.
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir_)) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // A failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value. The test then goes on with an empty UploadInfo, so later failures in it may only
    // follow from this one.
    UploadInfo MustCreate(UploadInfo info) const {
        Result<UploadInfo> got = store_.Create(std::move(info));
        EXPECT_TRUE(got.ok()) << got.error().message;
        return got.ok() ? *got : UploadInfo{};
    }

    // The size is only the declared one: the data file starts empty, and tests may append fewer
    // bytes or none.
    UploadInfo WithSize(std::int64_t size) const {
        UploadInfo info;
        info.Size = size;
        return MustCreate(info);
    }

    std::string dir_;
    // A placeholder so that the member can be constructed; SetUp replaces it before a test body
    // runs.
    Store store_{""};
};

// Pins the info file's exact text, so a change in key order, spacing or defaults fails here even
// if the store could still read its own files.
TEST_F(StoreTest, NewUploadLeavesEmptyDataFileAndExactInfoFile) {
    UploadInfo info;
    info.Size = 10;
    info.Owner = "alice";
    const UploadInfo made = MustCreate(info);
    const std::string id = made.ID;

    // No temporary file left behind, and no record before the processor writes one.
    EXPECT_EQ(Names(), (std::vector<std::string>{id, id + ".info"}));
    EXPECT_EQ(stdfs::file_size(dir_ + "/" + id), 0u);
    EXPECT_EQ(store_.ReadRecord(id, kRecord).error().code, Code::NotFound);
    // The data file's inode, by which a filing cut short is found again in its folder.
    struct stat st {};
    // The inode is read from the file itself, so the number recorded in Storage is checked against
    // the file system and not against the store's own answer.
    ASSERT_EQ(::stat((dir_ + "/" + id).c_str(), &st), 0);
    const std::string ino = std::to_string(st.st_ino);
    // The Storage keys come in sorted order (Inode, Path, Type), and the inode is written as a
    // string, not as a number.
    EXPECT_EQ(ReadText(dir_ + "/" + id + ".info"),
              R"({"ID":")" + id +
                  R"(","Size":10,"SizeIsDeferred":false,"Offset":0,"MetaData":{},"IsPartial":false,)"
                  R"("IsFinal":false,"PartialUploads":null,"Storage":{"Inode":")" +
                  ino + R"(","Path":")" + dir_ + "/" + id + R"(","Type":"filestore"},"Owner":"alice"})");
    EXPECT_EQ(made.Storage,
              (std::map<std::string, std::string>{{"Inode", ino}, {"Path", dir_ + "/" + id}, {"Type", "filestore"}}));
}

TEST_F(StoreTest, MetadataIsEscapedInInfoFile) {
    UploadInfo info;
    info.Size = 1;
    info.MetaData = {{"desc", "<b>Tom & Jerry</b>"}, {"filename", "caf\xe9.jpg"}};
    const UploadInfo made = MustCreate(info);
    EXPECT_NE(ReadText(store_.InfoPath(made.ID))
                  .find(R"("MetaData":{"desc":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e",)"
                        R"("filename":"caf\ufffd.jpg"},)"),
              std::string::npos);
}

// An ID is 16 random bytes written as two digits each, hence 32 characters.
TEST_F(StoreTest, IdsAre32LowerCaseHexDigitsAndDiffer) {
    const std::string a = WithSize(1).ID;
    const std::string b = WithSize(1).ID;
    for (const std::string& id : {a, b}) {
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_NE(a, b);
}

// The store overwrites an ID that comes in with the info, so a caller cannot aim a new upload at
// an existing one's files.
TEST_F(StoreTest, IgnoresIdChosenByCaller) {
    UploadInfo info;
    info.ID = "mine";
    EXPECT_NE(MustCreate(info).ID, "mine");
}

// The source's own error comes back unchanged, and the empty directory shows that no file is made
// before the ID is drawn.
TEST_F(StoreTest, FailingRandomSourceCreatesNothing) {
    Store store(dir_, {},
                [](std::span<unsigned char>) -> Result<void> { return UnknownError("getrandom: no entropy"); });
    const Result<UploadInfo> got = store.Create(UploadInfo{});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "getrandom: no entropy");
    EXPECT_TRUE(Names().empty());
}

TEST_F(StoreTest, IdsComeFromTheRandomSource) {
    Store store(dir_, {}, [](std::span<unsigned char> buf) -> Result<void> {
        // The store asks for 16 bytes, so they run from 0xf0 to 0xff without overflow, and each
        // appears in the ID in buffer order: f0, f1 and so on up to ff.
        for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<unsigned char>(0xf0 + i);
        return {};
    });
    const Result<UploadInfo> got = store.Create(UploadInfo{});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->ID, "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff");
}

// A constant random source makes the ID known in advance, so an obstacle can be set in the info
// file's place before Create runs.
TEST_F(StoreTest, FailedInfoWriteAtCreationLeavesNoDataFile) {
    const auto fixed = [](std::span<unsigned char> buf) -> Result<void> {
        std::fill(buf.begin(), buf.end(), 0xab);
        return {};
    };
    std::string hexId;
    // Sixteen bytes of 0xab give "ab" sixteen times, the 32 digits Create will choose.
    for (int i = 0; i < 16; ++i) hexId += "ab";
    // A folder in the info file's place makes its write fail.
    stdfs::create_directories(dir_ + "/" + hexId + ".info/blocker");
    const Result<UploadInfo> got = Store(dir_, {}, fixed).Create(UploadInfo{});
    ASSERT_FALSE(got.ok());
    // Only the obstacle remains: the data file, created before the info file, was removed again
    // when the info write failed.
    EXPECT_EQ(Names(), (std::vector<std::string>{hexId + ".info"}));
}

class MissingDirTest : public StoreTest, public ::testing::WithParamInterface<std::string> {};

// The message must quote the directory exactly as given, doubled slashes and dots included,
// although paths that are stored get cleaned. The empty listing shows that Create does not make
// the missing directory itself.
TEST_P(MissingDirTest, CreateNamesTheDirectoryAsConfigured) {
    const std::string configured = dir_ + GetParam();
    const Result<UploadInfo> got = Store(configured).Create(UploadInfo{});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "upload directory does not exist: " + configured);
    EXPECT_EQ(got.error().code, Code::Misconfigured);
    EXPECT_TRUE(Names().empty());
}

INSTANTIATE_TEST_SUITE_P(Dirs, MissingDirTest, ::testing::Values("/missing", "/missing/", "//missing/./deeper"));

struct StoragePathCase {
    std::string configured;  // beneath the test's directory
    // The cleaned directory with its closing slash, so that the ID can be added to it directly.
    std::string want;
};

// GoogleTest finds this by argument type and uses it to name the parameter in its messages, in
// place of a dump of its bytes.
void PrintTo(const StoragePathCase& c, std::ostream* os) { *os << c.configured; }

class StoragePathTest : public StoreTest, public ::testing::WithParamInterface<StoragePathCase> {};

// The path kept in Storage is normalized: for "//./store//" the doubled slashes and the dot go,
// leaving "/store/" and then the ID.
TEST_P(StoragePathTest, PathIsTheCleanedJoin) {
    // Create fails on a missing directory, so it has to exist first; it also lets
    // "/store/../store/." resolve.
    stdfs::create_directory(dir_ + "/store");
    const Result<UploadInfo> got = Store(dir_ + GetParam().configured).Create(UploadInfo{});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Storage.at("Path"), dir_ + GetParam().want + got->ID);
    EXPECT_TRUE(stdfs::exists(got->Storage.at("Path")));
}

INSTANTIATE_TEST_SUITE_P(Dirs, StoragePathTest,
                         ::testing::Values(StoragePathCase{"/store", "/store/"}, StoragePathCase{"/store/", "/store/"},
                                           StoragePathCase{"//./store//", "/store/"},
                                           StoragePathCase{"/store/../store/.", "/store/"}));

// The info file is not rewritten as bytes arrive: it still says 0 after five bytes, and the 5
// comes from the size of the data file.
TEST_F(StoreTest, LoadTakesOffsetFromDataFileSize) {
    const UploadInfo made = WithSize(10);
    AppendText(store_, made, "hello");

    const Result<UploadInfo> got = store_.Load(made.ID);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Offset, 5);
    EXPECT_NE(ReadText(store_.InfoPath(made.ID)).find(R"("Offset":0,)"), std::string::npos);
    // Comparing whole values shows that Offset is the one field in which the loaded upload differs
    // from what Create returned.
    UploadInfo want = made;
    want.Offset = 5;
    EXPECT_EQ(*got, want);
}

// Loading only reads: the info file left behind must not be tidied away, as LoadInfo can still
// answer from it.
TEST_F(StoreTest, LoadWithDataFileGoneIsNotFoundAndKeepsInfoFile) {
    const UploadInfo made = WithSize(10);
    stdfs::remove(store_.DataPath(made.ID));
    const Result<UploadInfo> got = store_.Load(made.ID);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::NotFound);
    EXPECT_TRUE(stdfs::exists(store_.InfoPath(made.ID)));
}

// Each round makes its own upload, first with the info file removed, then with it cut to nothing.
// An empty file counts as missing, not as broken JSON, and the data file is left alone in both
// cases.
TEST_F(StoreTest, LoadWithInfoFileGoneOrEmptyIsNotFound) {
    // An empty info file is what a power cut soon after the creation may leave.
    for (const bool empty : {false, true}) {
        const UploadInfo made = WithSize(10);
        if (empty) WriteText(store_.InfoPath(made.ID), "");
        else stdfs::remove(store_.InfoPath(made.ID));
        const Result<UploadInfo> got = store_.Load(made.ID);
        ASSERT_FALSE(got.ok()) << empty;
        EXPECT_EQ(got.error().code, Code::NotFound) << empty;
        EXPECT_FALSE(store_.LoadCached(made.ID)) << empty;
        EXPECT_TRUE(stdfs::exists(store_.DataPath(made.ID)));
    }
}

class LoadOddIdTest : public StoreTest, public ::testing::WithParamInterface<std::string> {};

// With ".info" added, the ID "." would name "..info" and ".." would name "...info". Both files
// exist here, so NotFound must come from refusing the ID and not from a failed open.
TEST_P(LoadOddIdTest, IsNotFound) {
    // Something in the directory for ".." and "." to reach, were they taken as paths.
    WriteText(dir_ + "/..info", "{}");
    WriteText(dir_ + "/...info", "{}");
    const Result<UploadInfo> got = store_.Load(GetParam());
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::NotFound) << got.error().message;
}

// "tus" is an ordinary name with no upload behind it; the others would name a directory, a path
// below or above the store, or no ID at all.
INSTANTIATE_TEST_SUITE_P(Ids, LoadOddIdTest, ::testing::Values("tus", ".", "..", "a/b", "../x", ""));

// A C string ends at the first NUL, so an unchecked open would see only the path up to made.ID,
// which is the existing data file. The failure is Unknown, not NotFound, and its message keeps the
// full ID.
TEST_F(StoreTest, LoadRefusesNulByteInsteadOfCuttingThePath) {
    const UploadInfo made = WithSize(1);
    // The NUL is added through the count constructor, because a literal would end at it.
    const std::string id = made.ID + std::string(1, '\0') + "x";
    const Result<UploadInfo> got = store_.Load(id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::Unknown);
    EXPECT_EQ(got.error().message, "open " + dir_ + "/" + id + ".info: invalid argument");
}

// Text that is cut off but not empty is Invalid, unlike an empty info file, which is NotFound. The
// path in the message tells an operator which file to look at.
TEST_F(StoreTest, LoadOfBrokenInfoFileFailsWithItsPath) {
    const UploadInfo made = WithSize(1);
    WriteText(store_.InfoPath(made.ID), R"({"ID":)");
    const Result<UploadInfo> got = store_.Load(made.ID);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code, Code::Invalid);
    EXPECT_EQ(got.error().message, "parse " + store_.InfoPath(made.ID) + ": incomplete JSON");
}

// Links put in the place of an upload's files lead nowhere: every read, write and flush
// through them fails, and the files they point at stay as they were.
TEST_F(StoreTest, LinksInTheStoreAreNeverFollowed) {
    // The target lies beside the test's directory, not in it, so TearDown does not remove it; the
    // unlink at the end of the test does.
    const std::string outside = dir_ + "/../" + stdfs::path(dir_).filename().string() + "-outside";
    WriteText(outside, "");
    const std::string loop = ": too many levels of symbolic links";
    const UploadInfo made = WithSize(3);

    // First only the data file is a link. The info file is still good, so Load gets as far as the
    // stat of the data file and fails there, while the operations that open it report "open".
    ASSERT_EQ(::unlink(store_.DataPath(made.ID).c_str()), 0);
    ASSERT_EQ(::symlink(outside.c_str(), store_.DataPath(made.ID).c_str()), 0);
    EXPECT_EQ(store_.Load(made.ID).error().message, "stat " + store_.DataPath(made.ID) + loop);
    EXPECT_FALSE(store_.LoadCached(made.ID));
    EXPECT_FALSE(store_.OpenForAppendCached(made));
    EXPECT_EQ(store_.OpenForAppend(made).error().message, "open " + store_.DataPath(made.ID) + loop);
    EXPECT_EQ(store_.OpenReader(made).error().message, "open " + store_.DataPath(made.ID) + loop);
    EXPECT_FALSE(store_.Finish(made).ok());

    // Now the info file, the record and the temporary name used when the info file is rewritten
    // are links too. The last two do not exist yet, so the result of unlink is not checked.
    for (const std::string& path :
         {store_.InfoPath(made.ID), store_.RecordPath(made.ID, kRecord), store_.InfoPath(made.ID) + ".tmp"}) {
        ::unlink(path.c_str());
        ASSERT_EQ(::symlink(outside.c_str(), path.c_str()), 0);
    }
    EXPECT_EQ(store_.LoadInfo(made.ID).error().message, "open " + store_.InfoPath(made.ID) + loop);
    EXPECT_EQ(store_.ReadRecord(made.ID, kRecord).error().message,
              "open " + store_.RecordPath(made.ID, kRecord) + loop);
    EXPECT_FALSE(store_.WriteRecord(made.ID, kRecord, "{}", Store::Durability::Passing).ok());
    // A copy, because DeclareLength takes its argument by non-const reference and made is const.
    UploadInfo declared = made;
    EXPECT_FALSE(store_.DeclareLength(declared, 3).ok());  // through the temporary file
    // Anything written through one of the links would show up as text here.
    EXPECT_EQ(ReadText(outside), "");
    ::unlink(outside.c_str());
}

// A huge file put in an info file's or a record's place is not read into memory whole.
TEST_F(StoreTest, HugeInfoFilesAndRecordsAreRefused) {
    const UploadInfo made = WithSize(1);
    // Twice the 4 MiB limit. The content is blank, so reading it whole would end in a parse error
    // or a plain success; "file too large" shows that the size decided.
    const std::string huge(8 * 1024 * 1024, ' ');
    WriteText(store_.InfoPath(made.ID), huge);
    WriteText(store_.RecordPath(made.ID, kRecord), huge);
    const Result<UploadInfo> info = store_.Load(made.ID);
    ASSERT_FALSE(info.ok());
    EXPECT_EQ(info.error().code, Code::TooLarge);
    EXPECT_EQ(info.error().message, "read " + store_.InfoPath(made.ID) + ": file too large");
    const Result<std::string> record = store_.ReadRecord(made.ID, kRecord);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error().message, "read " + store_.RecordPath(made.ID, kRecord) + ": file too large");
}

// Owner may be absent from an info file and then loads as empty. The stored Path points elsewhere,
// yet Offset is 3, the size of "abc": Load finds the data file by ID in the store's directory, not
// by Storage.
TEST_F(StoreTest, LoadReadsInfoFileWithoutOwner) {
    const std::string id = "0000000000000000000000000000000a";
    WriteText(dir_ + "/" + id, "abc");
    WriteText(dir_ + "/" + id + ".info", R"({"ID":")" + id +
                                             R"(","Size":3,"SizeIsDeferred":false,"Offset":0,"MetaData":{"desc":"x"},)"
                                             R"("IsPartial":false,"IsFinal":false,"PartialUploads":null,)"
                                             R"("Storage":{"Path":"/elsewhere","Type":"filestore"}})");
    const Result<UploadInfo> got = store_.Load(id);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Owner, "");
    EXPECT_EQ(got->Offset, 3);
    EXPECT_EQ(got->MetaData.at("desc"), "x");
}

TEST_F(StoreTest, DeclareLengthRewritesInfoFile) {
    UploadInfo info;
    info.SizeIsDeferred = true;
    UploadInfo made = MustCreate(info);
    AppendText(store_, made, "abc");
    // Loading first brings Offset up to 3. DeclareLength writes out the info it is given, which is
    // why the file then says "Offset":3 where Create had written 0.
    Result<UploadInfo> loaded = store_.Load(made.ID);
    ASSERT_TRUE(loaded.ok());

    // The caller's own object is updated along with the file, so it can be used on without another
    // Load.
    ASSERT_TRUE(store_.DeclareLength(*loaded, 42).ok());
    EXPECT_EQ(loaded->Size, 42);
    EXPECT_FALSE(loaded->SizeIsDeferred);
    const std::string text = ReadText(store_.InfoPath(made.ID));
    EXPECT_NE(text.find(R"("Size":42,"SizeIsDeferred":false,"Offset":3,)"), std::string::npos) << text;
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info"}));

    const Result<UploadInfo> again = store_.Load(made.ID);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->Size, 42);
    EXPECT_FALSE(again->SizeIsDeferred);
}

// The new text goes to ID.info.tmp and is then renamed over the old file. The rename fails here,
// and the listing shows that the temporary was removed; the ".info" name left is the folder put
// there by the test.
TEST_F(StoreTest, FailedInfoWriteLeavesNoTemporaryFile) {
    UploadInfo made = WithSize(5);
    const std::string infoPath = store_.InfoPath(made.ID);
    // A non-empty directory in the info file's place makes the final rename fail.
    stdfs::remove(infoPath);
    stdfs::create_directories(infoPath + "/blocker");

    const Result<void> got = store_.DeclareLength(made, 7);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "rename " + infoPath + ".tmp " + infoPath + ": is a directory");
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info"}));
}

TEST_F(StoreTest, RecordIsWrittenWholeBesideTheInfoFile) {
    const UploadInfo made = WithSize(1);
    EXPECT_EQ(store_.ReadRecord(made.ID, kRecord).error().code, Code::NotFound);
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, "first").ok());
    EXPECT_EQ(ReadText(store_.RecordPath(made.ID, kRecord)), "first");
    EXPECT_EQ(store_.RecordPath(made.ID, kRecord), dir_ + "/" + made.ID + ".record");

    // A second write replaces the first whole; nothing is appended.
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, "second").ok());
    const Result<std::string> got = store_.ReadRecord(made.ID, kRecord);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(*got, "second");
    // Nothing of the write is left beside the record.
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info", made.ID + ".record"}));
    // A passing record is written in place.
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, "", Store::Durability::Passing).ok());
    // An empty record is still a record: it reads back as empty text, not as NotFound.
    EXPECT_EQ(*store_.ReadRecord(made.ID, kRecord), "");
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info", made.ID + ".record"}));
}

// Covers both steps of a durable write, the temporary file and the rename. In the first the old
// record must survive; in the second there is none left to keep, so only the leftover is checked.
TEST_F(StoreTest, FailedRecordWriteKeepsTheOldRecordAndNoTemporaryFile) {
    const UploadInfo made = WithSize(1);
    const std::string path = store_.RecordPath(made.ID, kRecord);
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, "old").ok());
    // A directory where the temporary file goes makes the write fail before the rename.
    stdfs::create_directories(path + ".tmp/blocker");
    ASSERT_FALSE(store_.WriteRecord(made.ID, kRecord, "next").ok());
    EXPECT_EQ(*store_.ReadRecord(made.ID, kRecord), "old");
    // Clears the first obstacle, as the write below has to get past the temporary file to reach
    // the rename.
    stdfs::remove_all(path + ".tmp");

    // And a directory in the record's place makes the rename fail: the temporary goes.
    stdfs::remove(path);
    stdfs::create_directories(path + "/blocker");
    const Result<void> got = store_.WriteRecord(made.ID, kRecord, "next");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "rename " + path + ".tmp " + path + ": is a directory");
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".info", made.ID + ".record"}));
}

// Records treat an ID with a NUL byte as NotFound, whereas Load reports it as Unknown. The length
// 3 is given because the literal would otherwise end after "a".
TEST_F(StoreTest, RecordOfOddIdsIsNotFound) {
    for (const std::string& id : std::vector<std::string>{"", ".", "..", "a/b", "../x", std::string("a\0b", 3)}) {
        EXPECT_EQ(store_.ReadRecord(id, kRecord).error().code, Code::NotFound) << id;
        EXPECT_FALSE(store_.WriteRecord(id, kRecord, "{}").ok()) << id;
    }
    EXPECT_TRUE(Names().empty());
}

TEST_F(StoreTest, LoadInfoDoesNotNeedTheDataFile) {
    const UploadInfo made = WithSize(4);
    stdfs::remove(store_.DataPath(made.ID));
    const Result<UploadInfo> got = store_.LoadInfo(made.ID);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->Size, 4);
    EXPECT_EQ(store_.LoadInfo("0123").error().code, Code::NotFound);
}

// The record's text is arbitrary to the store, which removes the file without looking inside.
TEST_F(StoreTest, TerminateRemovesTheRecordToo) {
    const UploadInfo made = WithSize(1);
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, R"({"state":"not filed","reason":"r"})").ok());
    ASSERT_TRUE(store_.Terminate(made).ok());
    EXPECT_TRUE(Names().empty());
}

// Records are the store's only by name: one for each of its suffixes, kept as they are
// given, and gone with their upload.
TEST_F(StoreTest, RecordsAreKeptByTheirSuffixesAndGoWithTheirUpload) {
    // A separate store on the same directory, since the fixture's store knows only kRecord.
    const Store store(dir_, {".a", ".b"});
    const UploadInfo made = *store.Create(UploadInfo{});
    EXPECT_EQ(store.ReadRecord(made.ID, ".a").error().code, Code::NotFound);
    ASSERT_TRUE(store.WriteRecord(made.ID, ".a", "first").ok());
    ASSERT_TRUE(store.WriteRecord(made.ID, ".b", "", Store::Durability::Passing).ok());
    EXPECT_EQ(*store.ReadRecord(made.ID, ".a"), "first");
    EXPECT_EQ(*store.ReadRecord(made.ID, ".b"), "");
    ASSERT_TRUE(store.WriteRecord(made.ID, ".a", "second").ok());
    EXPECT_EQ(ReadText(store.RecordPath(made.ID, ".a")), "second");
    EXPECT_EQ(store.RecordPath(made.ID, ".b"), dir_ + "/" + made.ID + ".b");
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID, made.ID + ".a", made.ID + ".b", made.ID + ".info"}));

    // A suffix the store was not made with is no record of it.
    for (const std::string suffix : {".c", ".info", ""}) {
        const Result<void> written = store.WriteRecord(made.ID, suffix, "x");
        ASSERT_FALSE(written.ok()) << suffix;
        EXPECT_NE(written.error().code, Code::NotFound);
        EXPECT_EQ(written.error().message, "the store keeps no records named " + suffix);
        EXPECT_FALSE(store.ReadRecord(made.ID, suffix).ok()) << suffix;
    }
    // The refused write to ".info" must have left the info file starting as JSON, not as "x".
    EXPECT_EQ(ReadText(store.InfoPath(made.ID)).substr(0, 7), R"({"ID":")");

    ASSERT_TRUE(store.Terminate(made).ok());
    EXPECT_TRUE(Names().empty());
}

// The order of the list decides, not the order of creation: p3, p1, p2, p4 give "de", "abc",
// nothing and then the big part. The empty part must neither fail nor end the copy early.
TEST_F(StoreTest, ConcatenateAppendsPartsWholeInListOrder) {
    const UploadInfo p1 = WithSize(3), p2 = WithSize(0), p3 = WithSize(2);
    AppendText(store_, p1, "abc");
    AppendText(store_, p3, "de");
    // 1 MiB, so the copy is also tried on a part far larger than the few bytes of the others.
    const std::string big(1 << 20, 'z');
    const UploadInfo p4 = WithSize(static_cast<std::int64_t>(big.size()));
    AppendText(store_, p4, big);
    const UploadInfo target = WithSize(static_cast<std::int64_t>(5 + big.size()));

    const Result<void> got = store_.Concatenate(target, {p3, p1, p2, p4});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(ReadText(store_.DataPath(target.ID)), "deabc" + big);
    EXPECT_EQ(ReadText(store_.DataPath(p1.ID)), "abc");  // parts are only read
}

// The parts are handled one after another: "ab" is already in the target when opening p2 fails,
// and p3 is never reached. A caller that sees the failure must expect a partly filled target.
TEST_F(StoreTest, ConcatenateStopsAtFirstFailureKeepingEarlierBytes) {
    const UploadInfo p1 = WithSize(2), p2 = WithSize(2), p3 = WithSize(2);
    AppendText(store_, p1, "ab");
    AppendText(store_, p3, "ef");
    stdfs::remove(store_.DataPath(p2.ID));
    const UploadInfo target = WithSize(6);

    const Result<void> got = store_.Concatenate(target, {p1, p2, p3});
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "open " + store_.DataPath(p2.ID) + ": no such file or directory");
    EXPECT_EQ(ReadText(store_.DataPath(target.ID)), "ab");
}

// A second upload stays untouched, which shows that removal goes by the exact ID. It is then
// removed without ever having had a record, so a missing record is no error.
TEST_F(StoreTest, TerminateRemovesBothFiles) {
    const UploadInfo keep = WithSize(1);
    const UploadInfo made = WithSize(1);
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, "{}").ok());
    ASSERT_TRUE(store_.Terminate(made).ok());
    EXPECT_EQ(Names(), (std::vector<std::string>{keep.ID, keep.ID + ".info"}));
    EXPECT_EQ(store_.Load(made.ID).error().code, Code::NotFound);
    // An upload the processor has left no record for yet.
    ASSERT_TRUE(store_.Terminate(keep).ok());
    EXPECT_TRUE(Names().empty());
}

// The info file goes first and a failure there ends the call. Otherwise the bytes could be gone
// while the info file still announced an upload.
TEST_F(StoreTest, TerminateLeavesDataWhenInfoCannotBeRemoved) {
    const UploadInfo made = WithSize(1);
    stdfs::remove(store_.InfoPath(made.ID));
    const Result<void> got = store_.Terminate(made);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "remove " + store_.InfoPath(made.ID) + ": no such file or directory");
    EXPECT_TRUE(stdfs::exists(store_.DataPath(made.ID)));
}

// Only the info file is required: a missing data file does not make Terminate fail, and the record
// is removed all the same. The second call fails because the info file is then gone.
TEST_F(StoreTest, TerminateForgetsAnUploadWhoseDataFileHasGone) {
    // A filed upload: its data file is in the library, its record beside the info file.
    const UploadInfo made = WithSize(1);
    stdfs::remove(store_.DataPath(made.ID));
    ASSERT_TRUE(store_.WriteRecord(made.ID, kRecord, R"({"state":"filed","path":"a.jpg","renamed":false})").ok());
    ASSERT_TRUE(store_.Terminate(made).ok());
    EXPECT_EQ(Names(), std::vector<std::string>{});
    // Without its info file there is nothing to forget.
    const Result<void> again = store_.Terminate(made);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "remove " + store_.InfoPath(made.ID) + ": no such file or directory");
}

// LoadCached may answer nothing whenever the disk would be needed, so this test depends on the
// files having just been written. When it does answer, the result must equal Load's in each field,
// Offset included.
TEST_F(StoreTest, LoadCachedGivesWhatLoadGivesOrNothing) {
    UploadInfo info;
    info.Size = 5;
    info.MetaData = {{"desc", "x"}};
    info.Owner = "alice";
    const UploadInfo made = MustCreate(info);
    AppendText(store_, made, "abc");
    // Just written, both files are in memory.
    const std::optional<UploadInfo> cached = store_.LoadCached(made.ID);
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(*cached, *store_.Load(made.ID));
    EXPECT_EQ(cached->Offset, 3);
    // Anything else is left to Load: a missing upload, a spent one, a name that is no ID.
    EXPECT_FALSE(store_.LoadCached("0123").has_value());
    EXPECT_FALSE(store_.LoadCached("../x").has_value());
    EXPECT_FALSE(store_.LoadCached(std::string("a\0b", 3)).has_value());
    // With the data file gone the info file alone is not enough, even though it is still in
    // memory.
    ASSERT_TRUE(store_.RemoveData(made).ok());
    EXPECT_FALSE(store_.LoadCached(made.ID).has_value());
}

TEST_F(StoreTest, LoadInfoReadsWhatTheInfoFileSaysWithoutTheDataFile) {
    UploadInfo info;
    info.Size = 5;
    info.IsPartial = true;
    info.Owner = "alice";
    const UploadInfo made = MustCreate(info);
    AppendText(store_, made, "abcde");
    ASSERT_TRUE(store_.RemoveData(made).ok());

    EXPECT_EQ(store_.Load(made.ID).error().code, Code::NotFound);
    const Result<UploadInfo> left = store_.LoadInfo(made.ID);
    ASSERT_TRUE(left.ok()) << left.error().message;
    // Equality with made holds because the append changed only the data file, so the info file is
    // still the one Create wrote.
    EXPECT_EQ(*left, made);  // Offset as the file holds it, not the bytes that were there
    EXPECT_EQ(left->Offset, 0);
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID + ".info"}));
}

// The last ID is well formed and merely has no files, so it gives the same NotFound as the
// malformed ones.
TEST_F(StoreTest, LoadInfoRefusesWhatLoadRefuses) {
    for (const std::string id : {"", ".", "..", "a/b", "0123456789abcdef0123456789abcdef"})
        EXPECT_EQ(store_.LoadInfo(id).error().code, Code::NotFound) << id;
    EXPECT_EQ(store_.LoadInfo(std::string("a\0b", 3)).error().code, Code::Unknown);
    const UploadInfo made = WithSize(1);
    WriteText(store_.InfoPath(made.ID), "{");
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix
    // and leaves the parser's own wording open.
    EXPECT_EQ(store_.LoadInfo(made.ID).error().message.rfind("parse " + store_.InfoPath(made.ID) + ": ", 0), 0u);
}

// Unlike Terminate, RemoveData reports a missing data file, so a second call on the same upload
// fails.
TEST_F(StoreTest, RemoveDataLeavesTheInfoFileAndReportsAMissingFile) {
    const UploadInfo made = WithSize(1);
    ASSERT_TRUE(store_.RemoveData(made).ok());
    EXPECT_EQ(Names(), (std::vector<std::string>{made.ID + ".info"}));
    const Result<void> again = store_.RemoveData(made);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().message, "remove " + store_.DataPath(made.ID) + ": no such file or directory");
}

TEST_F(StoreTest, FreeSpaceIsWhatTheFileSystemReports) {
    const Result<std::int64_t> free = store_.FreeSpace();
    ASSERT_TRUE(free.ok()) << free.error().message;
    // Compares with available, the space open to unprivileged processes, not with free, which may
    // count blocks reserved for root.
    const stdfs::space_info space = stdfs::space(dir_);
    // Others write to the same file system meanwhile: allow for a little drift.
    EXPECT_NEAR(static_cast<double>(*free), static_cast<double>(space.available), 64.0 * 1024 * 1024);
    const Result<std::int64_t> missing = Store(dir_ + "/gone").FreeSpace();
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message, "statfs " + dir_ + "/gone: no such file or directory");
}

// The bytes come from two separate opens, so this also shows that the second append continues at
// the end of the file and does not overwrite it.
TEST_F(StoreTest, OpenReaderReadsFromTheStart) {
    const UploadInfo made = WithSize(6);
    AppendText(store_, made, "abc");
    AppendText(store_, made, "def");
    Result<int> fd = store_.OpenReader(made);
    ASSERT_TRUE(fd.ok()) << fd.error().message;
    EXPECT_EQ(ReadFd(*fd), "abcdef");
}

// Each of these opens the data file and must not create it.
struct MissingDataCase {
    // Becomes part of the test's name through the generator below, so it may hold only letters,
    // digits and underscores.
    std::string name;
    // Returns the bare Error, so that operations with different result types, Result<int> and
    // Result<void>, fit one signature.
    std::function<Error(const Store&, const UploadInfo&)> run;
};

void PrintTo(const MissingDataCase& c, std::ostream* os) { *os << c.name; }

class MissingDataTest : public StoreTest, public ::testing::WithParamInterface<MissingDataCase> {};

// Opening a missing data file is Unknown here, whereas Load calls the same state NotFound.
// ConcatenateTarget passes no parts and must still fail, so the target is opened even when there
// is nothing to copy.
TEST_P(MissingDataTest, FailsWithOpenError) {
    const UploadInfo made = WithSize(1);
    stdfs::remove(store_.DataPath(made.ID));
    const Error err = GetParam().run(store_, made);
    EXPECT_EQ(err.message, "open " + store_.DataPath(made.ID) + ": no such file or directory");
    EXPECT_EQ(err.code, Code::Unknown);
    EXPECT_FALSE(stdfs::exists(store_.DataPath(made.ID)));
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MissingDataTest,
    ::testing::Values(
        MissingDataCase{"OpenForAppend",
                        [](const Store& s, const UploadInfo& u) { return s.OpenForAppend(u).error(); }},
        MissingDataCase{"OpenReader", [](const Store& s, const UploadInfo& u) { return s.OpenReader(u).error(); }},
        MissingDataCase{"Finish", [](const Store& s, const UploadInfo& u) { return s.Finish(u).error(); }},
        MissingDataCase{"ConcatenateTarget",
                        [](const Store& s, const UploadInfo& u) { return s.Concatenate(u, {}).error(); }}),
    [](const auto& p) { return p.param.name; });

// Finish flushes but must not alter the data, so the bytes are read back afterwards.
TEST_F(StoreTest, FinishSucceedsOnCompleteUpload) {
    const UploadInfo made = WithSize(3);
    AppendText(store_, made, "abc");
    EXPECT_TRUE(store_.Finish(made).ok());
    EXPECT_EQ(ReadText(store_.DataPath(made.ID)), "abc");
}

struct ModeCase {
    mode_t umask;
    // The permission bits expected after the umask has been taken from 0664.
    unsigned want;
};

// Prints in octal, the way umasks are written: 022 appears as 22, not as 18.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "umask " << std::oct << c.umask; }

// The umask belongs to the whole process, so it must be put back after each case or later tests
// would create files with the wrong mode.
class ModeTest : public StoreTest, public ::testing::WithParamInterface<ModeCase> {
protected:
    // The base runs first, so the temporary directory is made under the usual umask and only the
    // store's own files are created under the case's.
    void SetUp() override {
        StoreTest::SetUp();
        old_ = ::umask(GetParam().umask);
    }
    void TearDown() override {
        ::umask(old_);
        StoreTest::TearDown();
    }
    static unsigned Mode(const std::string& path) {
        struct stat st;
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        // Masks off the file type bits that st_mode also carries, leaving permissions and the
        // setuid, setgid and sticky bits.
        return st.st_mode & 07777;
    }
    mode_t old_ = 0;
};

// The info file is checked twice because DeclareLength puts a new file in its place, which must
// get the same mode as the first one.
TEST_P(ModeTest, FilesGet0664LessUmask) {
    UploadInfo info;
    info.SizeIsDeferred = true;
    UploadInfo made = MustCreate(info);
    EXPECT_EQ(Mode(store_.DataPath(made.ID)), GetParam().want);
    EXPECT_EQ(Mode(store_.InfoPath(made.ID)), GetParam().want);
    ASSERT_TRUE(store_.DeclareLength(made, 3).ok());
    EXPECT_EQ(Mode(store_.InfoPath(made.ID)), GetParam().want);
}

// The umask clears bits from 0664: 0 leaves 0664, 022 takes write from the group for 0644, and 077
// takes everything from group and others for 0600.
INSTANTIATE_TEST_SUITE_P(Umasks, ModeTest,
                         ::testing::Values(ModeCase{0, 0664}, ModeCase{022, 0644}, ModeCase{077, 0600}));

// Eight threads share one store with no lock around its calls, each making eight uploads, so 8 x 8
// = 64 distinct IDs are expected.
TEST_F(StoreTest, ConcurrentCreatesGetDistinctLoadableUploads) {
    std::mutex mu;
    std::set<std::string> ids;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 8; ++i) {
                UploadInfo info;
                info.Size = 1;
                Result<UploadInfo> got = store_.Create(info);
                // A failed Create is skipped here and shows up as a count below 64 after the
                // threads have joined.
                if (!got.ok()) continue;
                AppendText(store_, *got, "x");
                // Guards only the set of IDs. It is taken after the store calls, so that those
                // really overlap.
                std::lock_guard<std::mutex> hold(mu);
                ids.insert(got->ID);
            }
        });
    }
    // All threads must have ended before the set is read, as it is read without the lock from here
    // on.
    for (auto& th : threads) th.join();
    ASSERT_EQ(ids.size(), 64u);
    for (const std::string& id : ids) {
        const Result<UploadInfo> got = store_.Load(id);
        ASSERT_TRUE(got.ok()) << got.error().message;
        // Each upload holds exactly its own "x"; a data file shared by two uploads would be
        // longer.
        EXPECT_EQ(got->Offset, 1);
    }
    // Two files for each upload, 128 names, so no temporary file is left over from the concurrent
    // writes.
    EXPECT_EQ(Names().size(), 2 * 64u);
}

}  // namespace
}  // namespace vandrel::tus
