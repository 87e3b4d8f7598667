/*
 * Exercises the upload store directly, without HTTP. An upload is created under limits, locked to
 * obtain its one writer, and then committed, finished or removed through that writer, while Find
 * reads its record without a lock. Expiry times and the sweep's idea of now are passed in, so no
 * test waits. Several tests also look at the folder itself, to show that no data or record files
 * are left over.
 */
#include <tus/tus_upload_store.h>

#include "temp_folder.h"
#include "upload_bytes.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace ostrel::tus {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const TTusTime kNow = TTusTime(std::chrono::seconds(1'800'000'000));
// Bounds wide enough that tests about other things do not meet them.
constexpr TTusStoreLimits kRoomy{100, 100, 1 << 30};

class UploadStoreTest : public ::testing::Test {
protected:
    // The defaults suit a test that cares for neither group nor expiry. The metadata is stored as
    // the header's text, not decoded.
    std::string CreateUpload(std::uint64_t length, std::string_view group = "42", TTusTime expires = kNow + 1h) {
        const auto created = store.Create(length, "filename cC5wbmc=", group, expires, kRoomy);
        EXPECT_EQ(created.Outcome, TTusUploadStore::TCreateOutcome::Created);
        return created.Id;
    }
    // Moves the writer out of the lock result, and the lock goes with it: the upload stays busy
    // for as long as the caller keeps the returned writer. The upload must be unlocked when this
    // is called.
    TTusUploadWriter Writer(const std::string &id) {
        auto locked = store.Lock(id);
        EXPECT_EQ(locked.Outcome, TTusUploadStore::TLockOutcome::Locked);
        return std::move(*locked.Writer);
    }
    std::vector<std::string> Names(const fs::path &in) const {
        std::vector<std::string> names;
        for (const auto &entry : fs::directory_iterator(in))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no fixed order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }

    testing::TempFolder root;
    // Its path is built from root, so root has to be declared before it.
    TTusUploadStore store{root / "uploads", platform::TDurability::Unflushed};
};

TEST_F(UploadStoreTest, AnUploadGrowsOnlyByWhatIsCommitted) {
    const std::string id = CreateUpload(10);
    EXPECT_TRUE(TTusUploadStore::IsUploadId(id));
    EXPECT_NE(id, CreateUpload(10));
    const auto found = store.Find(id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Offset, 0u);
    EXPECT_EQ(found->Length, 10u);
    EXPECT_EQ(found->Metadata, "filename cC5wbmc=");
    EXPECT_EQ(found->Expires, kNow + 1h);
    EXPECT_FALSE(found->Finished);

    {
        // The block ends this writer's life and with it the lock; without that, the second Writer
        // call below would find the upload busy.
        TTusUploadWriter writer = Writer(id);
        writer.Write("abcd", 4);
        writer.Commit(kNow + 2h);
        writer.Write("XYZ", 3); // never committed: a later writer writes over it
    }
    EXPECT_EQ(store.Find(id)->Offset, 4u);
    EXPECT_EQ(store.Find(id)->Expires, kNow + 2h);
    TTusUploadWriter writer = Writer(id);
    EXPECT_EQ(writer.Upload().Offset, 4u);
    writer.Write("ef", 2);
    writer.Commit(kNow + 2h);
    // "XYZ" had left seven bytes in the file. "ef" covers two of them, so this comparison also
    // shows that the leftover "Z" is gone.
    EXPECT_EQ(testing::ReadFile(writer.DataPath()), "abcdef");
}

TEST_F(UploadStoreTest, OneWriterAtATime) {
    const std::string id = CreateUpload(10);
    {
        TTusUploadWriter first = Writer(id);
        EXPECT_EQ(store.Lock(id).Outcome, TTusUploadStore::TLockOutcome::Busy);
        // Readers are not held up by the writer.
        first.Write("ab", 2);
        // The record still gives the committed offset: the two written bytes do not show until
        // Commit.
        EXPECT_EQ(store.Find(id)->Offset, 0u);
        first.Commit(kNow + 1h);
        EXPECT_EQ(store.Find(id)->Offset, 2u);
    }
    EXPECT_EQ(store.Lock(id).Outcome, TTusUploadStore::TLockOutcome::Locked);
}

TEST_F(UploadStoreTest, UnknownIdsAndNamesThatAreNoIds) {
    // One real upload exists, so the misses below do not come from an empty store.
    CreateUpload(1);
    // The zeros are a well-formed id that nobody has. The others must not be taken as ids at all:
    // a path out of the folder, the names of the store's own entries, and hex digits in upper
    // case.
    for (const char *id : {"00000000000000000000000000000000", "../uploads", "", "creation", "finished",
                           "0123456789ABCDEF0123456789ABCDEF"}) {
        EXPECT_EQ(store.Find(id), std::nullopt) << id;
        EXPECT_EQ(store.Lock(id).Outcome, TTusUploadStore::TLockOutcome::NotFound) << id;
    }
}

TEST_F(UploadStoreTest, AFinishedUploadLeavesItsRecordOnly) {
    const std::string id = CreateUpload(3);
    {
        TTusUploadWriter writer = Writer(id);
        writer.Write("abc", 3);
        EXPECT_EQ(testing::ReadFile(writer.DataPath()), "abc");
        // No Commit comes before this: Finish itself records the three bytes, as the offset below
        // shows.
        writer.Finish(kNow + 3h);
    }
    const auto finished = store.Find(id);
    ASSERT_TRUE(finished);
    EXPECT_TRUE(finished->Finished);
    EXPECT_EQ(finished->Offset, 3u);
    EXPECT_EQ(finished->Metadata, "filename cC5wbmc=");
    // A finished upload can be found but no longer locked, so nothing can be added to it.
    EXPECT_EQ(store.Lock(id).Outcome, TTusUploadStore::TLockOutcome::NotFound);
    EXPECT_EQ(Names(root / "uploads"), (std::vector<std::string>{"creation.lock", "finished"}));
    EXPECT_TRUE(store.RemoveFinished(id));
    EXPECT_EQ(store.Find(id), std::nullopt);
}

TEST_F(UploadStoreTest, ARemovedUploadIsGoneWithItsBytes) {
    const std::string id = CreateUpload(3);
    Writer(id).Remove();
    EXPECT_EQ(store.Find(id), std::nullopt);
    EXPECT_EQ(Names(root / "uploads"), (std::vector<std::string>{"creation.lock", "finished"}));
}

TEST_F(UploadStoreTest, BoundsCountUnfinishedUploadsAndTheirLengths) {
    using Outcome = TTusUploadStore::TCreateOutcome;
    // Three uploads in all, two per group, 100 bytes together.
    const TTusStoreLimits limits{3, 2, 100};
    const auto create = [&](std::uint64_t length, std::string_view group) {
        return store.Create(length, "", group, kNow + 1h, limits).Outcome;
    };
    EXPECT_EQ(create(40, "a"), Outcome::Created);
    EXPECT_EQ(create(40, "a"), Outcome::Created);
    EXPECT_EQ(create(1, "a"), Outcome::TooManyInGroup);
    // 80 bytes are claimed by now: 21 more would make 101, while the 20 on the next line reach
    // exactly 100 and are allowed. Lengths count in full from creation, though nothing has been
    // written.
    EXPECT_EQ(create(21, "b"), Outcome::NoRoom);
    EXPECT_EQ(create(20, "b"), Outcome::Created);
    // The three places are taken, so even an upload of no bytes is refused.
    EXPECT_EQ(create(0, "c"), Outcome::TooManyUploads);
}

TEST_F(UploadStoreTest, FinishedAndRemovedUploadsFreeTheirBounds) {
    const TTusStoreLimits limits{1, 1, 10};
    const auto first = store.Create(10, "", "a", kNow + 1h, limits);
    ASSERT_EQ(first.Outcome, TTusUploadStore::TCreateOutcome::Created);
    EXPECT_EQ(store.Create(1, "", "b", kNow + 1h, limits).Outcome, TTusUploadStore::TCreateOutcome::TooManyUploads);
    // Finish does not ask for the full length: none of the ten bytes was written, yet the place
    // and the room become free.
    Writer(first.Id).Finish(kNow + 1h);
    const auto second = store.Create(10, "", "a", kNow + 1h, limits);
    ASSERT_EQ(second.Outcome, TTusUploadStore::TCreateOutcome::Created);
    Writer(second.Id).Remove();
    EXPECT_EQ(store.Create(10, "", "a", kNow + 1h, limits).Outcome, TTusUploadStore::TCreateOutcome::Created);
}

TEST_F(UploadStoreTest, TheSweepRemovesWhatExpiredButNotWhatIsBeingWritten) {
    const std::string expired = CreateUpload(5, "42", kNow - 1s);
    const std::string busy = CreateUpload(5, "42", kNow - 1s);
    const std::string alive = CreateUpload(5, "42", kNow + 1s);
    const std::string finishedLong = CreateUpload(1);
    const std::string finishedRecently = CreateUpload(1);
    Writer(finishedLong).Finish(kNow - 1s);
    Writer(finishedRecently).Finish(kNow + 1s);
    // Holds the lock across the sweep. This upload has expired just like the first one, and the
    // lock is the one thing that spares it.
    const TTusUploadWriter writer = Writer(busy);

    // The two are the expired upload and the finished record whose time has passed.
    EXPECT_EQ(store.RemoveExpired(kNow), 2u);
    EXPECT_EQ(store.Find(expired), std::nullopt);
    EXPECT_EQ(store.Find(finishedLong), std::nullopt);
    EXPECT_TRUE(store.Find(busy));
    EXPECT_TRUE(store.Find(alive));
    EXPECT_TRUE(store.Find(finishedRecently));
    // Five data files were made; the alive and the busy one are left.
    std::size_t parts = 0;
    for (const std::string &name : Names(root / "uploads"))
        parts += name.ends_with(".part") ? 1 : 0;
    EXPECT_EQ(parts, 2u);
}

TEST_F(UploadStoreTest, TheSweepRemovesBytesWhoseRecordHasGone) {
    const std::string id = CreateUpload(5);
    fs::remove(root / ("uploads/" + id + ".info")); // as a finish or removal cut short leaves it
    // The orphaned bytes are removed but not counted, because the result counts uploads with a
    // record.
    EXPECT_EQ(store.RemoveExpired(kNow), 0u);
    EXPECT_EQ(Names(root / "uploads"), (std::vector<std::string>{"creation.lock", "finished"}));
}

TEST_F(UploadStoreTest, TheSweepRemovesARecordWhoseBytesHaveGone) {
    const std::string expired = CreateUpload(5, "42", kNow - 1s);
    const std::string alive = CreateUpload(5, "42", kNow + 1h);
    // As a finish that moved the bytes away and stopped there leaves them.
    for (const std::string &id : {expired, alive})
        fs::remove(Writer(id).DataPath());
    EXPECT_EQ(store.RemoveExpired(kNow), 1u);
    EXPECT_EQ(store.Find(expired), std::nullopt);
    EXPECT_TRUE(store.Find(alive)); // until it expires
}

TEST_F(UploadStoreTest, ADurableStoreKeepsTheSameFiles) {
    // The durable setting must not change what is kept: the same steps give the same offset.
    const TTusUploadStore durable(root / "durable", platform::TDurability::Flushed);
    const auto created = durable.Create(4, "", "g", kNow + 1h, kRoomy);
    auto locked = durable.Lock(created.Id);
    ASSERT_TRUE(locked.Writer);
    locked.Writer->Write("ab", 2);
    locked.Writer->Commit(kNow + 1h);
    EXPECT_EQ(durable.Find(created.Id)->Offset, 2u);
}

} // namespace
} // namespace ostrel::tus
