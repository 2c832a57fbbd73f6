/*
 * Pins the answers of the part and disk-space rules with tables of cases. Part builds a partial
 * upload, With alters a copy of it, and CheckPartTest runs each PartCase as a test of its own with
 * alice as the user. Expected refusals are spelled out as status and text, so a change to either
 * fails here. The space tests check fixed numbers, and also that RoomInStore and FitsInStore
 * agree.
 */
#include "tus/rules.hpp"

#include <limits>
#include <ostream>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

// The IDs are distinct, id0 to id(n-1), so only their count can cause a refusal.
std::vector<std::string> Ids(std::size_t n) {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < n; ++i) ids.push_back("id" + std::to_string(i));
    return ids;
}

TEST(CheckPartListTest, BoundsTheCountAndRefusesRepeats) {
    const Refusal tooMany{400, "a final upload may be made of at most 100 partial uploads"};
    const Refusal repeated{400, "a partial upload is named more than once"};
    // 200 times the same ID breaks both rules and gets the answer about the count, which is
    // checked first.
    const std::vector<std::pair<std::vector<std::string>, std::optional<Refusal>>> cases = {
        {{"a"}, std::nullopt},
        {{"a", "b", "c"}, std::nullopt},
        {Ids(kMaxParts), std::nullopt},
        {Ids(kMaxParts + 1), tooMany},
        {std::vector<std::string>(200, "a"), tooMany},
        {{"a", "a"}, repeated},
        {{"a", "b", "c", "b"}, repeated},
        {{"a", "A"}, std::nullopt},  // IDs are compared exactly
    };
    for (const auto& [ids, want] : cases) EXPECT_EQ(CheckPartList(ids), want) << ids.size() << " ids";
}

// want is nullopt for a part that is accepted. name becomes part of the test's name, so it must be
// unique and hold no spaces or punctuation.
struct PartCase {
    std::string name;
    NamedPart part;
    std::optional<Refusal> want;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in PartCase's namespace.
void PrintTo(const PartCase& c, std::ostream* os) { *os << c.name; }

// Complete when offset equals size, 0 of 0 included; the default owner is the user CheckPartTest
// asks for.
UploadInfo Part(std::int64_t size, std::int64_t offset, std::string owner = "alice") {
    UploadInfo info;
    info.ID = "p";
    info.Size = size;
    info.Offset = offset;
    info.IsPartial = true;
    info.Owner = std::move(owner);
    return info;
}

// info is a copy, so the change stays in one case. change is a plain function pointer, so the
// lambdas passed may capture nothing.
UploadInfo With(UploadInfo info, void (*change)(UploadInfo&)) {
    change(info);
    return info;
}

class CheckPartTest : public ::testing::TestWithParam<PartCase> {};

TEST_P(CheckPartTest, Decides) { EXPECT_EQ(CheckPart(GetParam().part, "alice"), GetParam().want); }

using State = NamedPart::State;
const Refusal kMissing{400, "one of the partial uploads does not exist"};
const Refusal kNotPartial{400, "one of the uploads named is not a partial upload"};
const Refusal kSpent{400, "one of the partial uploads is part of a final upload already"};
const Refusal kUnfinished{400, "one of the partial uploads is not finished"};

// Some cases break two rules and fix which answer wins: bob's spent part is reported missing, and
// a spent normal upload is reported as not partial. Deferred has 0 of 0 bytes, yet its open length
// makes it unfinished.
INSTANTIATE_TEST_SUITE_P(
    Parts, CheckPartTest,
    ::testing::Values(PartCase{"CompletePartial", {State::Present, Part(5, 5)}, std::nullopt},
                      PartCase{"EmptyPartial", {State::Present, Part(0, 0)}, std::nullopt},
                      PartCase{"Missing", {State::Missing, {}}, kMissing},
                      PartCase{"AnotherUsers", {State::Present, Part(5, 5, "bob")}, kMissing},
                      PartCase{"AnotherUsersNormalUpload",
                               {State::Present, With(Part(5, 5, "bob"), [](UploadInfo& i) { i.IsPartial = false; })},
                               kMissing},
                      PartCase{"OwnerComparedExactly", {State::Present, Part(5, 5, "Alice")}, kMissing},
                      PartCase{"NormalUpload",
                               {State::Present, With(Part(5, 5), [](UploadInfo& i) { i.IsPartial = false; })},
                               kNotPartial},
                      PartCase{"FinalUpload",
                               {State::Present, With(Part(5, 5),
                                                     [](UploadInfo& i) {
                                                         i.IsPartial = false;
                                                         i.IsFinal = true;
                                                     })},
                               kNotPartial},
                      PartCase{"FiledNormalUpload",
                               {State::Spent, With(Part(5, 5), [](UploadInfo& i) { i.IsPartial = false; })},
                               kNotPartial},
                      PartCase{"JoinedAlready", {State::Spent, Part(5, 5)}, kSpent},
                      PartCase{"AnotherUsersJoined", {State::Spent, Part(5, 5, "bob")}, kMissing},
                      PartCase{"Unfinished", {State::Present, Part(5, 4)}, kUnfinished},
                      PartCase{"Deferred",
                               {State::Present, With(Part(0, 0), [](UploadInfo& i) { i.SizeIsDeferred = true; })},
                               kUnfinished}),
    [](const auto& p) { return p.param.name; });

TEST(FitsInStoreTest, LeavesTheReserveFree) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t need, free, reserve;
        bool want;
    };
    // 100 free less 90 takes 10 but not 11; a reserve of -7 counts as 0; a need of 0 or less
    // passes even on a full disk. The kMax rows try the ends of the range.
    const Case cases[] = {
        {0, 0, 0, true},        {0, 0, 100, true},      {10, 100, 90, true}, {11, 100, 90, false},
        {100, 100, 0, true},    {101, 100, 0, false},   {1, 50, 100, false}, {kMax, kMax, 0, true},
        {kMax, kMax, 1, false}, {1, kMax, kMax, false}, {1, 0, 0, false},    {5, 100, -7, true},
        {-5, 0, 100, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(FitsInStore(c.need, c.free, c.reserve), c.want) << c.need << " " << c.free << " " << c.reserve;
}

TEST(RoomInStoreTest, IsWhatFits) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::int64_t free, reserve, want;
    };
    const Case cases[] = {
        {100, 90, 10}, {100, 0, 100}, {50, 100, 0}, {0, 0, 0}, {kMax, 0, kMax}, {kMax, kMax, 0}, {100, -7, 100},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RoomInStore(c.free, c.reserve), c.want) << c.free << " " << c.reserve;
        // The room is the largest need that fits.
        EXPECT_TRUE(FitsInStore(c.want, c.free, c.reserve));
        // kMax + 1 would overflow a signed integer, which is undefined behaviour, so the row with
        // room kMax skips this half.
        if (c.want < kMax) {
            EXPECT_FALSE(FitsInStore(c.want + 1, c.free, c.reserve));
        }
    }
}

}  // namespace
}  // namespace vandrel::tus
