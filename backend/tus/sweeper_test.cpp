/*
 * Runs the sweep against real files in a temporary folder and checks what is left on disk, what
 * the report counts and which log lines come out. No test waits for time to pass: files are
 * written first, then their modification times are set back, and only then does the sweep run,
 * since a later write would make a file fresh again. Parameterized tables cover the states of a
 * single upload and the combinations of the two ages, while plain tests pin down the time
 * arithmetic, the exact boundary, loose files and the sweep interval.
 */
#include "tus/sweeper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One upload in the store as the sweep finds it.
struct SweepCase {
    // Doubles as the suffix of the generated test's name, so it must be unique in the table and
    // made of characters googletest accepts there.
    std::string name = {};
    // Set against the length of bytes, this decides whether the upload is complete: "ab" is 2 of 3
    // and incomplete, "abc" is 3 of 3 and complete.
    std::int64_t size = 3;
    std::string bytes = {};
    bool deferred = false;
    bool dataGone = false;   // filed, or joined into a final upload
    bool outcome = false;    // the processor wrote the record (none otherwise)
    bool emptyInfo = false;  // as a power cut soon after the creation may leave it
    // Each flag sets one file two hours back; turning a single one off shows that one recent file
    // is enough to keep the whole upload.
    bool oldData = true, oldInfo = true, oldOutcome = true;
    bool locked = false;
    std::string removedAs = {};  // the log line's start when the sweep removes it; empty: kept
};

// googletest finds this by argument-dependent lookup and prints the case's name in failures
// instead of a dump of its bytes.
void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

// Sets access and modification time alike, with zero nanoseconds. A failed ASSERT returns from
// this helper alone, so the calling test is marked failed but runs on.
void SetModTime(const std::string& path, std::time_t at) {
    const timespec t{at, 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

void Age(const std::string& path, std::chrono::seconds age) {
    SetModTime(path, static_cast<std::time_t>(::time(nullptr) - age.count()));
}

// A store's folder of its own, removed with what is in it when the test is done.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal. On failure path_ stays empty, which the tests check before they
        // use the folder.
        char tmpl[] = "/tmp/tus-sweep-XXXXXX";
        if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        if (!path_.empty()) stdfs::remove_all(path_);
    }
    // A copy would remove the same folder a second time, possibly while the other object is still
    // using it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

class SweepTest : public ::testing::TestWithParam<SweepCase> {
protected:
    // A fatal failure here makes googletest skip the test body, so no case runs with an empty
    // path.
    void SetUp() override { ASSERT_FALSE(tmp_.path().empty()); }
    TempDir tmp_;
    // Refers into tmp_, so it has to be declared after it: members are initialized in declaration
    // order.
    const std::string& dir_ = tmp_.path();
};

// Builds one upload in the state the case describes, beside a fresh one, sweeps once with both
// ages at an hour, and compares files, log and report with the expected outcome.
TEST_P(SweepTest, RemovesWhatIsStaleAndNotHeld) {
    const SweepCase& c = GetParam();
    const Store store(dir_, {".outcome"});
    UploadInfo info;
    info.Size = c.deferred ? 0 : c.size;
    info.SizeIsDeferred = c.deferred;
    Result<UploadInfo> made = store.Create(info);
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string id = made->ID;
    const std::string data = store.DataPath(id), infoPath = store.InfoPath(id), outcome = dir_ + "/" + id + ".outcome";
    // Writes the data file directly rather than through the store. The temporary stream closes at
    // the end of the statement, so the contents are on file before the ageing below.
    std::ofstream(data, std::ios::binary) << c.bytes;
    if (c.outcome) std::ofstream(outcome) << R"({"state":"filed"})";
    // Truncating also renews the modification time, so this has to come before the info file is
    // aged.
    if (c.emptyInfo) std::ofstream(infoPath, std::ios::trunc).flush();
    if (c.dataGone) stdfs::remove(data);
    // Skipped when the data is gone, because setting the time of a missing file would fail the
    // test.
    if (!c.dataGone && c.oldData) Age(data, 2h);
    if (c.oldInfo) Age(infoPath, 2h);
    if (c.outcome && c.oldOutcome) Age(outcome, 2h);
    // A stranger in the store: another upload that is fresh.
    UploadInfo other;
    other.Size = 1;
    const std::string fresh = store.Create(other)->ID;

    Locker locker;
    LockGuard held;
    // Moved into a variable of the test's scope so that the lock is still held while the sweep
    // runs and when it is checked at the end.
    if (c.locked) held = std::move(locker.Acquire(id).value());
    std::vector<std::string> lines;
    const SweepReport report =
        Sweep(store, locker, SweepPolicy{1h, 1h}, [&](const std::string& l) { lines.push_back(l); });

    if (c.removedAs.empty()) {
        // The streamed part is evaluated only when the expectation fails, so front() is not called
        // on an empty vector.
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_TRUE(stdfs::exists(infoPath));
        EXPECT_EQ(stdfs::exists(data), !c.dataGone);
        EXPECT_EQ(stdfs::exists(outcome), c.outcome);
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.removedAs + id);
        for (const std::string& p : {data, infoPath, outcome}) EXPECT_FALSE(stdfs::exists(p)) << p;
    }
    // The three counters are summed because the log line already tells which kind it was; a
    // removal counted twice, or not at all, shows up here.
    EXPECT_EQ(report.removedUploads + report.removedUnfiled + report.removedLeftovers, c.removedAs.empty() ? 0 : 1);
    EXPECT_TRUE(stdfs::exists(store.DataPath(fresh)));
    EXPECT_TRUE(stdfs::exists(store.InfoPath(fresh)));
    if (c.locked) {
        EXPECT_FALSE(locker.Acquire(id).ok()) << "the sweep gave back a lock it did not take";
    }
}

// These must match the sweep's messages to the character, trailing space included, because the
// test appends the ID to them.
const std::string kStale = "tus: removed stale upload ";
const std::string kUnfiled = "tus: removed unfiled upload ";
const std::string kLeftover = "tus: removed the info file of filed upload ";

// With both ages at an hour, files two hours old are stale. CompleteJustRefused has old data and
// info but a new outcome, so the latest time is recent and everything stays. StaleEmptyComplete
// has 0 of 0 bytes and so counts as complete, while StaleDeferred can't be complete as its size is
// unknown. StaleWithEmptyInfo can't be loaded and takes the sweep's separate path for that, which
// logs it as a stale upload.
INSTANTIATE_TEST_SUITE_P(
    Uploads, SweepTest,
    ::testing::Values(
        SweepCase{.name = "StaleIncomplete", .bytes = "ab", .removedAs = kStale},
        SweepCase{.name = "StaleDeferred", .bytes = "ab", .deferred = true, .removedAs = kStale},
        SweepCase{.name = "FreshIncomplete", .bytes = "ab", .oldData = false},
        SweepCase{.name = "IncompleteWithLengthJustDeclared", .bytes = "ab", .oldInfo = false},
        SweepCase{.name = "StaleCompleteUnfiled", .bytes = "abc", .removedAs = kUnfiled},
        SweepCase{.name = "StaleCompleteRefusedWithOutcome", .bytes = "abc", .outcome = true, .removedAs = kUnfiled},
        SweepCase{.name = "StaleEmptyComplete", .size = 0, .removedAs = kUnfiled},
        SweepCase{.name = "FreshComplete", .bytes = "abc", .oldData = false},
        SweepCase{.name = "CompleteJustRefused", .bytes = "abc", .outcome = true, .oldOutcome = false},
        SweepCase{.name = "LockedStaleIncomplete", .bytes = "ab", .locked = true},
        SweepCase{.name = "LockedStaleComplete", .bytes = "abc", .locked = true},
        SweepCase{.name = "StaleLeftover", .dataGone = true, .removedAs = kLeftover},
        SweepCase{.name = "StaleLeftoverWithOutcome", .dataGone = true, .outcome = true, .removedAs = kLeftover},
        SweepCase{.name = "FreshLeftover", .dataGone = true, .oldInfo = false},
        SweepCase{.name = "LeftoverJustFiled", .dataGone = true, .outcome = true, .oldOutcome = false},
        SweepCase{.name = "StaleWithEmptyInfo", .bytes = "ab", .emptyInfo = true, .removedAs = kStale},
        SweepCase{.name = "FreshWithEmptyInfo", .bytes = "ab", .emptyInfo = true, .oldData = false},
        SweepCase{.name = "LockedLeftover", .dataGone = true, .outcome = true, .locked = true}),
    [](const auto& p) { return p.param.name; });

// What the sweep and the engine's Upload-Expires both go by.
TEST(LastTouched, IsTheLatestOfTheUploadsFilesAndStaleFromTheSecondAfterTheExpiry) {
    const TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string& dir = tmp.path();
    const Store store(dir, {".outcome"});
    UploadInfo info;
    info.Size = 3;
    Result<UploadInfo> made = store.Create(info);
    ASSERT_TRUE(made.ok()) << made.error().message;
    const std::string id = made->ID;
    // Small fixed times keep the clock out of this test: of 1000 and 2000 the info file's is the
    // later and wins.
    SetModTime(store.DataPath(id), 1000);
    SetModTime(store.InfoPath(id), 2000);
    EXPECT_EQ(LastTouched(store, id), 2000);
    SetModTime(store.DataPath(id), 2500);
    EXPECT_EQ(LastTouched(store, id), 2500);
    // LastTouched looks at records only for the suffixes the store was built with, so this counts
    // because ".outcome" was passed above.
    std::ofstream(store.RecordPath(id, ".outcome")) << "{}";
    SetModTime(store.RecordPath(id, ".outcome"), 3000);
    EXPECT_EQ(LastTouched(store, id), 3000);
    // A missing file yields -1 and drops out of the maximum, which leaves the info file's 2000.
    stdfs::remove(store.DataPath(id));
    stdfs::remove(store.RecordPath(id, ".outcome"));
    EXPECT_EQ(LastTouched(store, id), 2000);
    stdfs::remove(store.InfoPath(id));
    EXPECT_EQ(LastTouched(store, id), -1);
    EXPECT_EQ(LastTouched(store, std::string(32, 'f')), -1);

    // 2000 + 60 + 1 = 2061. The extra second makes up for times cut to whole seconds: a file
    // touched at 2000.9 has not been left alone for 60 seconds until 2060.9.
    EXPECT_EQ(StaleFrom(2000, 60s), 2061);
    EXPECT_EQ(StaleFrom(2000, 0s), 2001);
}

// An upload last touched just inside the expiry stays, one just outside it goes; the
// margin of a minute keeps a clock tick during the test from mattering.
TEST(SweepBoundary, KeepsUntilStaleFrom) {
    const TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string& dir = tmp.path();
    const Store store(dir);
    UploadInfo info;
    info.Size = 3;
    const std::string kept = store.Create(info)->ID;
    const std::string gone = store.Create(info)->ID;
    const std::time_t now = ::time(nullptr);
    // The kept upload becomes stale at now - 3540 + 3601, which is now + 61; the other at now -
    // 3601 + 3601, exactly now. Both files get the same time because the later of them counts.
    for (const auto& [id, touched] : {std::pair{kept, now - 3600 + 60}, std::pair{gone, now - 3600 - 1}}) {
        SetModTime(store.DataPath(id), touched);
        SetModTime(store.InfoPath(id), touched);
    }
    EXPECT_GT(StaleFrom(LastTouched(store, kept), 1h), now);
    EXPECT_LE(StaleFrom(LastTouched(store, gone), 1h), now);
    Locker locker;
    const SweepReport report = Sweep(store, locker, SweepPolicy{1h, 1h}, [](const std::string&) {});
    // Neither upload received any of its 3 bytes, so the removed one counts as incomplete, not as
    // unfiled.
    EXPECT_EQ(report.removedUploads, 1);
    EXPECT_TRUE(stdfs::exists(store.DataPath(kept)));
    EXPECT_FALSE(stdfs::exists(store.DataPath(gone)));
}

// What a crash can leave beside the uploads, one file each.
TEST(SweepLooseFiles, RemovesOldOnesAndLeavesTheRest) {
    const TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string& dir = tmp.path();
    const std::string a(32, 'a'), b(32, 'b'), c(32, 'c'), d(32, 'd');
    struct File {
        std::string name;
        bool old;
        bool removed;
    };
    // Files without an info file are judged one by one: d's old record goes while d's new data
    // file stays. The name of 31 letters is one short of an ID, so the sweep passes over it
    // despite its age.
    const std::vector<File> files{
        {a, true, true},                   // a data file whose info file never reached the disk
        {b + ".info.tmp", true, true},     // an info file half replaced
        {c + ".outcome.tmp", true, true},  // an outcome record half replaced
        {d + ".outcome", true, true},      // the record of an upload whose removal a crash cut short
        {d, false, false},                 // a creation in its first moment
        {"notes.txt", true, false},        // not the store's
        {std::string(31, 'e'), true, false},
        {c + ".info.tmp", true, false},  // held by a request, below, as c's outcome copy is
    };
    for (const File& f : files) {
        std::ofstream(dir + "/" + f.name) << "x";
        if (f.old) Age(dir + "/" + f.name, 2h);
    }
    const Store store(dir);
    Locker locker;
    // Holding c makes the sweep skip both of its half-written copies, though they are old enough
    // to go.
    LockGuard held = std::move(locker.Acquire(c).value());
    std::vector<std::string> lines;
    const SweepReport report =
        Sweep(store, locker, SweepPolicy{1h, 1h}, [&](const std::string& l) { lines.push_back(l); });
    for (const File& f : files) {
        // Overrides the table for c, whose outcome copy is marked as removable but survives
        // because of the lock.
        const bool heldByRequest = f.name.starts_with(c);
        EXPECT_EQ(stdfs::exists(dir + "/" + f.name), !f.removed || heldByRequest) << f.name;
    }
    EXPECT_EQ(report.removedLoose, 3);
    // The order of a directory listing is unspecified, and the sweep handles ".tmp" files before
    // the others, so the lines are sorted before they are compared.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"tus: removed loose file " + a, "tus: removed loose file " + b + ".info.tmp",
                                        "tus: removed loose file " + d + ".outcome"}));
}

// Uploads with their data go after the expiry, what filed ones leave after the shorter of
// the two, and only then; every file of an upload goes with it, whatever its suffix.
struct PolicyCase {
    std::string name;
    SweepPolicy policy;
    bool incomplete, unfiled, filed, loose;  // whether each is removed
};

void PrintTo(const PolicyCase& c, std::ostream* os) { *os << c.name; }

class SweepPolicyTest : public ::testing::TestWithParam<PolicyCase> {};

// Puts one item of each kind in the store, all two hours old, and checks which of them the policy
// removes.
TEST_P(SweepPolicyTest, RemovesEachKindAfterItsOwnAge) {
    const PolicyCase& c = GetParam();
    const TempDir tmp;
    ASSERT_FALSE(tmp.path().empty());
    const std::string& dir = tmp.path();
    const Store store(dir);
    const auto make = [&](std::int64_t size, const std::string& bytes) {
        UploadInfo info;
        info.Size = size;
        const std::string id = store.Create(info)->ID;
        std::ofstream(store.DataPath(id), std::ios::binary) << bytes;
        return id;
    };
    const std::string incomplete = make(3, "ab"), unfiled = make(3, "abc"), filed = make(3, "abc");
    const std::string loose(32, 'a');
    // Without its data, but with its info file, the upload looks to the sweep like one that was
    // filed.
    stdfs::remove(store.DataPath(filed));
    // The store was given no record suffixes, so these files can go only because the sweep lists
    // the directory and groups names by ID.
    std::ofstream(dir + "/" + filed + ".outcome") << R"({"state":"filed"})";
    std::ofstream(dir + "/" + filed + ".complete") << "any record of the upload's";
    std::ofstream(dir + "/" + unfiled + ".complete") << "any record of the upload's";
    std::ofstream(dir + "/" + loose) << "x";
    // Comes after all the writes, so that every file in the folder has the same age.
    for (const auto& e : stdfs::directory_iterator(dir)) Age(e.path().string(), 2h);

    Locker locker;
    std::vector<std::string> lines;
    Sweep(store, locker, c.policy, [&](const std::string& l) { lines.push_back(l); });
    const auto filesOf = [&](const std::string& id) {
        std::vector<std::string> names;
        for (const auto& e : stdfs::directory_iterator(dir))
            if (e.path().filename().string().starts_with(id)) names.push_back(e.path().filename().string());
        return names;
    };
    EXPECT_EQ(filesOf(incomplete).empty(), c.incomplete);
    EXPECT_EQ(filesOf(unfiled).empty(), c.unfiled) << ::testing::PrintToString(filesOf(unfiled));
    EXPECT_EQ(filesOf(filed).empty(), c.filed) << ::testing::PrintToString(filesOf(filed));
    if (!c.filed) {
        // A kept upload must be whole: here the info file and two records, and for the unfiled one
        // the data, the info file and one record.
        EXPECT_EQ(filesOf(filed).size(), 3u);
    }
    if (!c.unfiled) {
        EXPECT_EQ(filesOf(unfiled).size(), 3u);
    }
    EXPECT_EQ(filesOf(loose).empty(), c.loose);
    // One line is logged per upload or loose file, however many files went with it. The first flag
    // is converted to size_t so that the sum is unsigned like size().
    EXPECT_EQ(lines.size(), std::size_t{c.incomplete} + c.unfiled + c.filed + c.loose);
}

// Each policy is the expiry, then the retention, against files two hours old. With {1h, 3h} the
// filed upload's files go too, since the shorter age applies to them; with {3h, 1h} only they and
// the loose file go. A zero switches that age off rather than making everything stale at once.
INSTANTIATE_TEST_SUITE_P(Policies, SweepPolicyTest,
                         ::testing::Values(PolicyCase{"RetentionAlone", {0s, 1h}, false, false, true, true},
                                           PolicyCase{"ExpiryAlone", {1h, 0s}, true, true, true, true},
                                           PolicyCase{"Neither", {0s, 0s}, false, false, false, false},
                                           PolicyCase{"ExpiryDueRetentionNot", {1h, 3h}, true, true, true, true},
                                           PolicyCase{"RetentionDueExpiryNot", {3h, 1h}, false, false, true, true},
                                           PolicyCase{"NothingDue", {3h, 3h}, false, false, false, false}),
                         [](const auto& p) { return p.param.name; });

TEST(SweepPolicy, SweepsAsOftenAsTheShorterAgeNeeds) {
    struct Row {
        SweepPolicy policy;  // expiry, retention
        std::chrono::seconds shortest, interval;
    };
    // 720h / 10 is 72 hours, capped at 3600s; 2s / 10 is 0 in whole seconds, raised to 1s; 200s /
    // 10 is 20s, within the limits. With both ages off the interval stays 0 and is not raised to a
    // second.
    const std::vector<Row> rows = {
        {{0s, 0s}, 0s, 0s},        {{0s, 720h}, 720h, 3600s}, {{2s, 720h}, 2s, 1s},      {{100s, 0s}, 100s, 10s},
        {{720h, 200s}, 200s, 20s}, {{0s, 200s}, 200s, 20s},   {{300s, 200s}, 200s, 20s}, {{100s, 200s}, 100s, 10s},
    };
    for (const Row& r : rows) {
        // All rows share one test, so this text tells in a failure which of them it was.
        const std::string what =
            std::to_string(r.policy.expiry.count()) + "s, " + std::to_string(r.policy.filedRetention.count()) + "s";
        EXPECT_EQ(r.policy.ShortestAge(), r.shortest) << what;
        EXPECT_EQ(r.policy.Interval(), r.interval) << what;
    }
}

}  // namespace
}  // namespace vandrel::tus
