/*
 * Checks how Reservations shares a store's disk among uploads. The fixture plays the disk and the
 * clock: a test changes free_, files_ or now_, and the next call works with the new values. An
 * upload is admitted, then bound; after that Wrote, Release and Rebuild change what is still
 * promised, and Current shows the totals. No real store is written, so a test has to lower free_
 * itself when bytes are said to arrive.
 */
#include "tus/reservations.hpp"

#include <gtest/gtest.h>

namespace vandrel::tus {
namespace {

using Clock = Reservations::Clock;

class ReservationsTest : public ::testing::Test {
protected:
    // A disk of free_ bytes and files_ files, and a clock the test moves.
    Reservations Make(ReservationLimits limits) {
        // Both callbacks capture this and read the fields when called, so a test can change them
        // after Make; the result must not outlive the fixture.
        return Reservations(
            [this]() -> Result<StoreRoom> {
                return StoreRoom{free_, files_, filesTotal_};
            },
            limits, [this] { return now_; });
    }
    // Only the disk reserve applies here; a user limit of 0 means no limit, and each test switches
    // on the ones it needs.
    static ReservationLimits Limits(std::int64_t reserve) {
        ReservationLimits l;
        l.storeReserve = reserve;
        l.userBytes = 0;
        l.userUploads = 0;
        l.userCreationsPerMinute = 0;
        return l;
    }
    UploadInfo Upload(std::string id, std::optional<std::int64_t> size, std::string owner = "alice") {
        UploadInfo u;
        u.ID = std::move(id);
        u.Owner = std::move(owner);
        u.SizeIsDeferred = !size;
        u.Size = size.value_or(0);
        return u;
    }
    // Admits and binds; the refusal's status, or 0.
    int Create(Reservations& r, const UploadInfo& u) {
        // An admission that is not bound gives its place back when it goes out of scope, so Bind
        // has to come before the return.
        Reservations::Admission a;
        if (auto refused = r.Admit(u, a)) return refused->status;
        a.Bind(u);
        return 0;
    }

    std::int64_t free_ = 100'000;
    std::int64_t files_ = 1'000'000;
    std::int64_t filesTotal_ = 1'000'000;
    Clock::time_point now_{};
};

TEST_F(ReservationsTest, DeclaredLengthsAreReservedUntilTheyArrive) {
    Reservations r = Make(Limits(10'000));
    EXPECT_EQ(Create(r, Upload("a", 50'000)), 0);
    EXPECT_EQ(Create(r, Upload("b", 50'000)), 413);  // 90,000 may be promised, 50,000 are
    EXPECT_EQ(Create(r, Upload("c", 40'000)), 0);
    EXPECT_EQ(Create(r, Upload("d", 1)), 413);
    EXPECT_EQ(r.Current().promised, 90'000);
    // Bytes that arrive leave the disk's free space and the promise together.
    free_ -= 30'000;
    r.Wrote(Upload("a", 50'000), 30'000);
    // 20,000 of a and 40,000 of c are outstanding, exactly the 70,000 now free less the reserve,
    // so not even 1 byte more fits.
    EXPECT_EQ(r.Current().promised, 60'000);
    EXPECT_EQ(Create(r, Upload("d", 1)), 413);
    r.Release("c");  // deleted
    EXPECT_EQ(Create(r, Upload("d", 30'000)), 0);
    EXPECT_EQ(r.Current().uploads, 2U);
}

TEST_F(ReservationsTest, EmptyUploadsCountLikeOthers) {
    Reservations r = Make(Limits(10'000));
    free_ = 10'000;  // at the reserve
    // Size 0 needs no bytes, yet a disk at its reserve refuses it, unlike FitsInStore, which lets
    // a need of 0 pass.
    EXPECT_EQ(Create(r, Upload("e", 0)), 413);
    EXPECT_EQ(Create(r, Upload("f", std::nullopt)), 413);
    free_ = 100'000;
    filesTotal_ = 3'000;
    files_ = 64 + 3;  // the files' reserve (64 of 3,000) and one upload's files
    EXPECT_EQ(Create(r, Upload("e", 0)), 0);
    EXPECT_EQ(Create(r, Upload("g", 0)), 413);  // the first still makes its record
}

TEST_F(ReservationsTest, ADeferredWriteHoldsWhatItMayBring) {
    Reservations r = Make(Limits(10'000));
    const UploadInfo d = Upload("d", std::nullopt);
    const UploadInfo e = Upload("e", std::nullopt, "bob");
    ASSERT_EQ(Create(r, d), 0);
    ASSERT_EQ(Create(r, e), 0);
    EXPECT_EQ(r.HoldForWrite(d, 1'000'000), 90'000);
    EXPECT_EQ(r.HoldForWrite(e, 1'000'000), 0);  // the first write holds it all
    EXPECT_EQ(Create(r, Upload("x", 1)), 413);
    free_ -= 20'000;
    // Ends the hold: the 70,000 that did not come are open to others again, 80,000 free less the
    // reserve.
    r.Wrote(d, 20'000);  // it stopped after 20,000
    EXPECT_EQ(r.HoldForWrite(e, 5'000), 5'000);
    r.Wrote(e, 0);
    EXPECT_EQ(r.HoldForWrite(e, 1'000'000), 70'000);
    r.Wrote(e, 0);
    // Declaring a length reserves the rest of it, or is refused.
    EXPECT_EQ(r.Declare(d, 100'000), Refusal(ErrorCode::NoSpace));
    // 20,000 of the 90,000 are written, so 70,000 are reserved, all the room there is; 100,000
    // would have needed 80,000. d's own Offset is not updated here, so the count comes from the
    // earlier Wrote.
    EXPECT_EQ(r.Declare(d, 90'000), std::nullopt);
    EXPECT_EQ(r.Current().promised, 70'000);
    EXPECT_EQ(r.HoldForWrite(e, 1), 0);
    r.Undeclare(d);  // the store could not write it
    EXPECT_EQ(r.Current().promised, 0);
}

TEST_F(ReservationsTest, EachUsersShare) {
    ReservationLimits l = Limits(0);
    l.userBytes = 1'000;
    l.userUploads = 3;
    Reservations r = Make(l);
    EXPECT_EQ(Create(r, Upload("a1", 600)), 0);
    EXPECT_EQ(Create(r, Upload("a2", 500)), 413);
    // Create gives only the status, and a full disk is 413 too; this pins the user's share as the
    // reason. The unique_ptr supplies an lvalue to pass by reference.
    EXPECT_EQ(r.Admit(Upload("a2", 500), *std::make_unique<Reservations::Admission>()), Refusal(ErrorCode::UserBytes));
    EXPECT_EQ(Create(r, Upload("b1", 900, "bob")), 0);  // another user's share
    const UploadInfo d = Upload("a3", std::nullopt);
    EXPECT_EQ(Create(r, d), 0);
    EXPECT_EQ(r.HoldForWrite(d, 10'000), 400);
    free_ -= 400;
    r.Wrote(d, 400);
    EXPECT_EQ(r.HoldForWrite(d, 10'000), 0);  // what it wrote counts
    r.Wrote(d, 400);
    EXPECT_EQ(Create(r, Upload("a4", 1)), 413);  // the share is full
    EXPECT_EQ(Create(r, Upload("a4", 0)), 0);
    Reservations::Admission a;
    EXPECT_EQ(r.Admit(Upload("a5", 0), a), Refusal(ErrorCode::TooManyUploads));
    r.Release("a1");
    // Releasing a1 returns its place and its 600 bytes; with the 400 that a3 wrote, a5 fills the
    // 1,000 exactly.
    EXPECT_EQ(Create(r, Upload("a5", 600)), 0);
}

TEST_F(ReservationsTest, ACreationThatFailsGivesItsPlaceBack) {
    ReservationLimits l = Limits(0);
    l.userUploads = 1;
    Reservations r = Make(l);
    {
        Reservations::Admission a;
        ASSERT_EQ(r.Admit(Upload("a", 5'000), a), std::nullopt);
        EXPECT_EQ(r.Current().promised, 5'000);
        Reservations::Admission b;
        // An admission counts before it is bound, so two creations under way cannot both take the
        // last place.
        EXPECT_EQ(r.Admit(Upload("b", 0), b), Refusal(ErrorCode::TooManyUploads));
    }
    EXPECT_EQ(r.Current().promised, 0);
    EXPECT_EQ(r.Current().uploads, 0U);
    EXPECT_EQ(Create(r, Upload("b", 0)), 0);
}

TEST_F(ReservationsTest, CreationsPerMinute) {
    ReservationLimits l = Limits(0);
    l.userCreationsPerMinute = 3;
    Reservations r = Make(l);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Create(r, Upload("a" + std::to_string(i), 0)), 0);
    Reservations::Admission a;
    const auto refused = r.Admit(Upload("a3", 0), a);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 429);
    EXPECT_EQ(refused->retryAfter, 20);  // one creation comes back every 20 s
    EXPECT_EQ(Create(r, Upload("b0", 0, "bob")), 0);
    now_ += std::chrono::seconds{20};
    // The refused attempt used nothing up: the one creation regained in 20 s is there for a3, and
    // a4 finds none.
    EXPECT_EQ(Create(r, Upload("a3", 0)), 0);
    EXPECT_EQ(Create(r, Upload("a4", 0)), 429);
    now_ += std::chrono::minutes{10};  // a full bucket, never more
    // Ten minutes at this rate would bring back 30, but only 3 pass before a8 is refused.
    for (int i = 5; i < 8; ++i) EXPECT_EQ(Create(r, Upload("a" + std::to_string(i), 0)), 0);
    EXPECT_EQ(Create(r, Upload("a8", 0)), 429);
}

TEST_F(ReservationsTest, RebuildTakesTheUnfinishedUploads) {
    ReservationLimits l = Limits(10'000);
    l.userUploads = 2;
    Reservations r = Make(l);
    ASSERT_EQ(Create(r, Upload("old", 1'000)), 0);
    std::vector<UploadInfo> uploads = {Upload("a", 50'000), Upload("b", std::nullopt), Upload("done", 10),
                                       Upload("part", 10)};
    uploads[0].Offset = 20'000;
    uploads[1].Offset = 7;
    uploads[2].Offset = 10;
    uploads[3].Offset = 10;
    uploads[3].IsPartial = true;  // complete, waiting for its final upload
    r.Rebuild(uploads);
    // a, b and part count; done is complete and left out, and old is gone because the list does
    // not hold it.
    EXPECT_EQ(r.Current().uploads, 3U);
    // Only a has a known rest to come, 50,000 - 20,000; b has no length to reserve.
    EXPECT_EQ(r.Current().promised, 30'000);
    EXPECT_EQ(Create(r, Upload("c", 0)), 429);  // alice has 3 of 2 already
    EXPECT_EQ(Create(r, Upload("c", 60'001, "bob")), 413);
    // 100,000 less the reserve and the 30,000 promised leaves 60,000.
    EXPECT_EQ(Create(r, Upload("c", 60'000, "bob")), 0);
}

}  // namespace
}  // namespace vandrel::tus
