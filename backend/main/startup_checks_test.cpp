/*
 * Tries the key check around its length limit and the store check on a real directory tree under
 * /tmp. The tree is needed because the store check asks the file system where links lead and which
 * parts of a path exist; the fixture builds it afresh for each test and removes it afterwards.
 */
#include "main/startup_checks.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

namespace vandrel::app {
namespace {

TEST(StartupChecks, SessionKeyLength) {
    EXPECT_TRUE(CheckSessionKey(""));  // logins off
    EXPECT_TRUE(CheckSessionKey(std::string(32, 'k')));
    EXPECT_TRUE(CheckSessionKey(std::string(64, 'k')));
    // 31 is the longest length refused, next to the 32 accepted above.
    for (std::size_t n : {1, 16, 31}) {
        auto r = CheckSessionKey(std::string(n, 'k'));
        ASSERT_FALSE(r) << n;
        EXPECT_TRUE(r.error().message.starts_with("VANDREL_SESSION_KEY: must be at least 32 bytes long, it has " +
                                                  std::to_string(n)))
            << r.error().message;
        EXPECT_EQ(r.error().code, Code::Misconfigured);
    }
}

class StoreApart : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the X's, so this must be a writable array, and
        // dir_ is copied from it only after the call.
        char tmpl[] = "/tmp/startup-checks-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        media_ = dir_ + "/media";
        std::filesystem::create_directories(media_ + "/photos/alice");
        std::filesystem::create_directories(media_ + "/.vandrel-tus");
        std::filesystem::create_directories(dir_ + "/elsewhere");
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string dir_;
    std::string media_;
};

TEST_F(StoreApart, StoreAndUserFolders) {
    // One link leads into alice's folder and the other into the store, and neither path shows it
    // in its text, so rows using them pass only if links are resolved.
    std::filesystem::create_symlink(media_ + "/photos/alice", dir_ + "/link-to-alice");
    std::filesystem::create_symlink(media_ + "/.vandrel-tus", media_ + "/store-link");
    struct Case {
        std::string tusDir;
        std::string aliceDir;
        // nullopt means that the pair of paths must be accepted.
        std::optional<std::string> error;  // what the error text contains
    };
    const std::string store = media_ + "/.vandrel-tus";
    // The paths ending in "not/yet/made" and "link-to-alice/tus" do not exist in full: their
    // existing beginning is resolved and the rest appended. The row with the whole media root as
    // store tests the opposite direction, a folder inside the store.
    const Case cases[] = {
        {store, "photos/alice", std::nullopt},
        {dir_ + "/elsewhere", "photos/alice", std::nullopt},
        {media_ + "/photos/alice/.tus", "photos/alice", "lies inside the folder of user alice"},
        {media_ + "/photos/alice", "photos/alice", "lies inside the folder of user alice"},
        {media_ + "/photos/alice/not/yet/made", "photos/alice", "lies inside the folder of user alice"},
        {dir_ + "/link-to-alice/tus", "photos/alice", "lies inside the folder of user alice"},
        {store, ".vandrel-tus/alice", "lies inside the upload store"},
        {store, "store-link/alice", "lies inside the upload store"},
        {media_, "photos/alice", "lies inside the upload store"},
        // A folder that escapes the media root is no folder at all: that user can do nothing.
        {store, "../elsewhere", std::nullopt},
    };
    for (const Case& c : cases) {
        usermap::UserMap users;
        // bob's empty folder must not count as the media root, or the first row, whose store lies
        // beneath that root, would be refused.
        users.Map = {{"alice", c.aliceDir}, {"bob", ""}};
        const auto r = CheckStoreApart(c.tusDir, media_, users);
        if (!c.error) {
            EXPECT_TRUE(r) << c.tusDir << " " << c.aliceDir << ": " << r.error().message;
            // An accepted pair has no error to look at below.
            continue;
        }
        // Must be an ASSERT, since the lines after it read the error.
        ASSERT_FALSE(r) << c.tusDir << " " << c.aliceDir;
        EXPECT_TRUE(r.error().message.starts_with("VANDREL_TUS_DIR: ")) << r.error().message;
        EXPECT_NE(r.error().message.find(*c.error), std::string::npos) << r.error().message;
        EXPECT_EQ(r.error().code, Code::Misconfigured);
    }
}

}  // namespace
}  // namespace vandrel::app
