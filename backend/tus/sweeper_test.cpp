#include "tus/sweeper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// One upload in the store as the sweep finds it.
struct SweepCase {
    std::string name = {};
    std::int64_t size = 3;
    std::string bytes = {};
    bool deferred = false;
    bool dataGone = false;  // filed, or joined into a final upload
    bool outcome = false;   // an outcome record lies beside the info file
    bool oldData = true, oldInfo = true, oldOutcome = true;
    bool locked = false;
    std::string removedAs = {};  // the log line's start when the sweep removes it; empty: kept
};

void PrintTo(const SweepCase& c, std::ostream* os) { *os << c.name; }

void Age(const std::string& path, std::chrono::seconds age) {
    const timespec t{static_cast<time_t>(::time(nullptr) - age.count()), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

class SweepTest : public ::testing::TestWithParam<SweepCase> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tus-sweep-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { stdfs::remove_all(dir_); }
    std::string dir_;
};

TEST_P(SweepTest, RemovesWhatIsStaleAndNotHeld) {
    const SweepCase& c = GetParam();
    const Store store(dir_);
    UploadInfo info;
    info.Size = c.deferred ? 0 : c.size;
    info.SizeIsDeferred = c.deferred;
    Result<UploadInfo> made = store.Create(info);
    ASSERT_TRUE(made.ok()) << made.error().text;
    const std::string id = made->ID;
    const std::string data = store.DataPath(id), infoPath = store.InfoPath(id), outcome = dir_ + "/" + id + ".outcome";
    std::ofstream(data, std::ios::binary) << c.bytes;
    if (c.outcome) std::ofstream(outcome) << R"({"state":"filed"})";
    if (c.dataGone) stdfs::remove(data);
    if (!c.dataGone && c.oldData) Age(data, 2h);
    if (c.oldInfo) Age(infoPath, 2h);
    if (c.outcome && c.oldOutcome) Age(outcome, 2h);
    // A stranger in the store: another upload that is fresh.
    UploadInfo other;
    other.Size = 1;
    const std::string fresh = store.Create(other)->ID;

    Locker locker;
    LockGuard held;
    if (c.locked) held = std::move(locker.Acquire(id).value());
    std::vector<std::string> lines;
    const SweepReport report = Sweep(store, locker, 1h, [&](const std::string& l) { lines.push_back(l); });

    if (c.removedAs.empty()) {
        EXPECT_TRUE(lines.empty()) << lines.front();
        EXPECT_TRUE(stdfs::exists(infoPath));
        EXPECT_EQ(stdfs::exists(data), !c.dataGone);
        EXPECT_EQ(stdfs::exists(outcome), c.outcome);
    } else {
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], c.removedAs + id);
        for (const std::string& p : {data, infoPath, outcome}) EXPECT_FALSE(stdfs::exists(p)) << p;
    }
    EXPECT_EQ(report.removedUploads + report.removedUnfiled + report.removedLeftovers, c.removedAs.empty() ? 0 : 1);
    EXPECT_TRUE(stdfs::exists(store.DataPath(fresh)));
    EXPECT_TRUE(stdfs::exists(store.InfoPath(fresh)));
    if (c.locked) {
        EXPECT_FALSE(locker.Acquire(id).ok()) << "the sweep gave back a lock it did not take";
    }
}

const std::string kStale = "tus: removed stale upload ";
const std::string kUnfiled = "tus: removed unfiled upload ";
const std::string kLeftover = "tus: removed the info file of filed upload ";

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
        SweepCase{.name = "LockedLeftover", .dataGone = true, .outcome = true, .locked = true}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace vandrel::tus
