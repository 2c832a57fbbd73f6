/*
 * Checks the in-memory upload states one call after another on a single thread: that an entry
 * lasts from Remember to Forget, that Advance changes nothing but the offset, and that neither
 * many uploads nor one with large metadata can outgrow the limits.
 */
#include "tus/upload_states.hpp"

#include <string>

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

UploadInfo Upload(const std::string& id, std::int64_t offset) {
    UploadInfo u;
    u.ID = id;
    u.Size = 10;
    u.Offset = offset;
    u.Owner = "alice";
    u.MetaData = {{"filename", "a.jpg"}};
    return u;
}

TEST(UploadStates, RemembersUntilForgotten) {
    UploadStates states;
    EXPECT_FALSE(states.Find("a"));
    states.Remember(Upload("a", 3));
    ASSERT_TRUE(states.Find("a"));
    EXPECT_EQ(states.Find("a")->Offset, 3);
    EXPECT_EQ(states.Find("a")->MetaData.at("filename"), "a.jpg");
    states.Remember(Upload("a", 7));  // a later load replaces the earlier
    EXPECT_EQ(states.Find("a")->Offset, 7);
    states.Forget("a");
    EXPECT_FALSE(states.Find("a"));
    // Has no expectation after it: forgetting an unknown id just has to return.
    states.Forget("never there");
}

TEST(UploadStates, AdvanceMovesOnlyTheOffsetOfAnEntryThatIsThere) {
    UploadStates states;
    states.Advance("a", 5);  // none: none is made
    EXPECT_FALSE(states.Find("a"));
    states.Remember(Upload("a", 3));
    states.Advance("a", 8);
    ASSERT_TRUE(states.Find("a"));
    EXPECT_EQ(states.Find("a")->Offset, 8);
    EXPECT_EQ(states.Find("a")->Size, 10);
    EXPECT_EQ(states.Find("a")->MetaData.at("filename"), "a.jpg");
}

TEST(UploadStates, StaysBounded) {
    UploadStates states;
    const std::size_t most = UploadStates::kStripes * UploadStates::kPerStripe;
    // 3 × 64 × 64 = 12288 ids compete for 4096 places, so at least 8192 must have been dropped,
    // whichever stripes they hash to.
    for (std::size_t i = 0; i < 3 * most; ++i) states.Remember(Upload("u" + std::to_string(i), 0));
    std::size_t kept = 0;
    for (std::size_t i = 0; i < 3 * most; ++i) kept += states.Find("u" + std::to_string(i)).has_value();
    EXPECT_LE(kept, most);
    EXPECT_GT(kept, 0u);
    // The newest is always kept.
    EXPECT_TRUE(states.Find("u" + std::to_string(3 * most - 1)));

    // An upload with a lot of metadata is read from the store each time.
    UploadInfo big = Upload("big", 0);
    // With the filename entry this makes 8 + 5 + 4 + 4096 = 4113 bytes, just over the limit of
    // 4096.
    big.MetaData["desc"] = std::string(UploadStates::kMaxMetadata, 'x');
    states.Remember(big);
    EXPECT_FALSE(states.Find("big"));
}

}  // namespace
}  // namespace vandrel::tus
