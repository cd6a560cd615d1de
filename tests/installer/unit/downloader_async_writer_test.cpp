#include "downloader/downloader_async_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>

#include "support/owned_file.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

constexpr int32_t kBlock = 4;
const std::string kContent = "0123456789abcdef";

BlockBuffer bytesOf(int32_t offset) {
    BlockBuffer buffer = BlockBuffer::allocate(kBlock);
    std::memcpy(buffer.data.get(), kContent.data() + offset, kBlock);
    return buffer;
}

// The file and state file of a download of kContent, and a record of the
// writes as they reach the file; a write at `heldOffset` waits until let go.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        file_ = OwnedFile::createNew(dir_ / "download.exe", OwnedFile::Sharing::SoleWriter);
        ASSERT_TRUE(file_.isOpen());
        ASSERT_TRUE(file_.reserve(static_cast<int64_t>(kContent.size())));
    }

    DownloaderAsyncWriter::PositionedWrite recordingWrite(int32_t heldOffset, int32_t failingOffset = -1) {
        return [this, heldOffset, failingOffset](int64_t offset, const uint8_t* data, size_t length) {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return offset != heldOffset || released_; });
            if (offset == failingOffset) return false;
            const bool written = file_.writeAt(offset, data, length);
            written_.insert(offset);
            changed_.notify_all();
            return written;
        };
    }
    void waitUntilWritten(int64_t offset) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return written_.count(offset) > 0; });
    }
    void release() {
        const std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }
    bool stateSaved() const { return std::filesystem::exists(statePath()); }
    std::filesystem::path statePath() const { return dir_ / "download.state"; }
    std::u16string statePath16() const { return statePath().u16string(); }

    test::TempDir dir_;
    OwnedFile file_;
    DownloadJob job_ = test::downloadJob(kContent, kBlock, {.servers = {"http://127.0.0.1:9"}});
    std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int64_t> written_;
    bool released_ = false;
};

// Two writers: a block queued before a state is still being written when
// later blocks are already in the file; the state waits for it.
TEST_F(WriterTest, AStateWaitsForEveryBlockQueuedBeforeItHoweverTheWritersFinish) {
    DownloaderAsyncWriter writer(&file_, 2, recordingWrite(0));
    writer.start();
    writer.enqueueWrite(0, kBlock, bytesOf(0));
    writer.enqueueWrite(4, kBlock, bytesOf(4));
    waitUntilWritten(4);
    writer.enqueueStateSave(job_, statePath16());
    // The free writer writes two more blocks: after the first it has looked
    // whether the state is due, before it takes the second.
    writer.enqueueWrite(8, kBlock, bytesOf(8));
    writer.enqueueWrite(12, kBlock, bytesOf(12));
    waitUntilWritten(12);
    EXPECT_FALSE(stateSaved()) << "saved while the block at 0 was not yet written";
    release();
    writer.stop();
    EXPECT_TRUE(stateSaved());
    EXPECT_EQ(writer.failedOffset(), -1);
    EXPECT_EQ(test::readFile(dir_ / "download.exe"), kContent);
}

// With one writer or two, a failed write is where failedOffset says, the
// other blocks still land, and no state is saved after it.
TEST_F(WriterTest, AFailedWriteIsReportedAndNoStateIsSavedAfterIt) {
    for (const int writers : {1, 2}) {
        SCOPED_TRACE(writers);
        std::filesystem::remove(statePath());
        ASSERT_TRUE(file_.reserve(static_cast<int64_t>(kContent.size())));
        written_.clear();
        DownloaderAsyncWriter writer(&file_, writers, recordingWrite(-1, 8));
        writer.start();
        for (const int32_t offset : {0, 4, 8, 12}) writer.enqueueWrite(offset, kBlock, bytesOf(offset));
        writer.enqueueStateSave(job_, statePath16());
        writer.stop();
        EXPECT_EQ(writer.failedOffset(), 8);
        EXPECT_FALSE(stateSaved());
        EXPECT_EQ(test::readFile(dir_ / "download.exe"), "01234567" + std::string(4, '\0') + "cdef");
    }
}

// Reading back waits for what the writers still hold, so it reads what the
// file will keep.
TEST_F(WriterTest, ReadingBackWaitsForTheBlocksBeingWritten) {
    DownloaderAsyncWriter writer(&file_, 2, recordingWrite(-1));
    writer.start();
    writer.enqueueWrite(0, kBlock, bytesOf(0));
    writer.enqueueWrite(4, kBlock, bytesOf(4));
    BlockBuffer back;
    ASSERT_EQ(writer.readBack(0, 2 * kBlock, back), 2 * kBlock);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data.get()), 2 * kBlock), "01234567");
    writer.stop();
}

}  // namespace
}  // namespace veltrano
