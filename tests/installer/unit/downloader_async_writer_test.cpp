#include "downloader/downloader_async_writer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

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

// The file of a download of kContent, reserved, and its state file's name.
class WriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        OwnedFile made = OwnedFile::createNew(filePath(), OwnedFile::Sharing::SoleWriter);
        ASSERT_TRUE(made.isOpen());
        ASSERT_TRUE(made.reserve(static_cast<int64_t>(kContent.size())));
    }
    std::filesystem::path filePath() const { return dir_ / "download.exe"; }
    std::u16string statePath() const { return (dir_ / "download.state").u16string(); }
    bool stateSaved() const { return std::filesystem::exists(dir_ / "download.state"); }

    test::TempDir dir_;
    DownloadJob job_ = test::downloadJob(kContent, kBlock, {.servers = {"http://127.0.0.1:9"}});
};

// Blocks go through the file's own handle at their offsets, in any order; a
// state asked for among them is saved, and what is read back is what was
// queued, written first.
TEST_F(WriterTest, QueuedBlocksLandAtTheirOffsetsAndAreReadBackWritten) {
    OwnedFile file =
        OwnedFile::openExisting(filePath(), OwnedFile::Access::ReadWrite, OwnedFile::Sharing::SoleWriter);
    ASSERT_TRUE(file.isOpen());
    DownloaderAsyncWriter writer(&file);
    writer.start();
    writer.enqueueWrite(8, kBlock, bytesOf(8));
    writer.enqueueWrite(0, kBlock, bytesOf(0));
    writer.enqueueStateSave(job_, statePath());
    writer.enqueueWrite(12, kBlock, bytesOf(12));
    BlockBuffer back;
    ASSERT_EQ(writer.readBack(12, kBlock, back), kBlock);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data.get()), kBlock), "cdef");
    EXPECT_EQ(writer.readBack(14, kBlock, back), 2) << "only what the file holds";
    writer.enqueueWrite(4, kBlock, bytesOf(4));
    writer.stop();
    EXPECT_EQ(writer.failedOffset(), -1);
    EXPECT_TRUE(stateSaved());
    EXPECT_EQ(test::readFile(filePath()), kContent);
}

// A write that fails shows at once, at the lowest offset that failed, and
// no state is saved after it: it would claim a block that is not there.
TEST_F(WriterTest, AFailedWriteIsReportedAndNoStateIsSavedAfterIt) {
    OwnedFile readOnly = OwnedFile::openExisting(filePath(), OwnedFile::Access::Read);
    ASSERT_TRUE(readOnly.isOpen());
    DownloaderAsyncWriter writer(&readOnly);
    writer.start();
    for (const int32_t offset : {8, 4, 12}) writer.enqueueWrite(offset, kBlock, bytesOf(offset));
    writer.enqueueStateSave(job_, statePath());
    writer.stop();
    EXPECT_EQ(writer.failedOffset(), 4);
    EXPECT_FALSE(stateSaved());
    EXPECT_EQ(test::readFile(filePath()), std::string(kContent.size(), '\0'));
}

// With the file's next ranges brought into the cache ahead of the writes
// (from several spans at once, as connections write, with a state saved and
// blocks read back meanwhile), the file holds exactly what was queued: a
// range brought in from the disk never takes the place of bytes written.
TEST(WriterWarmingTest, RangesBroughtInAheadNeverChangeWhatIsWritten) {
    constexpr int32_t kPiece = 64 * 1024;
    constexpr int32_t kSpans = 6;
    constexpr int32_t kPiecesPerSpan = 24;
    constexpr int32_t kSize = kPiece * kSpans * kPiecesPerSpan;
    std::string content(kSize, '\0');
    for (int32_t i = 0; i < kSize; ++i) content[i] = static_cast<char>('a' + (i / 4099 + i) % 26);
    test::TempDir dir;
    OwnedFile file = OwnedFile::createNew(dir.path() / "download.exe", OwnedFile::Sharing::SoleWriter);
    ASSERT_TRUE(file.isOpen());
    ASSERT_TRUE(file.reserve(kSize));
    const DownloadJob job = test::downloadJob(content, kPiece, {.servers = {"http://127.0.0.1:9"}});
    DownloaderAsyncWriter writer(&file, DownloaderAsyncWriter::Warming::Always);
    writer.start();
    BlockBuffer back;
    for (int32_t step = 0; step < kPiecesPerSpan; ++step) {
        for (int32_t span = 0; span < kSpans; ++span) {
            const int32_t offset = (span * kPiecesPerSpan + step) * kPiece;
            BlockBuffer piece = writer.takeSpareBuffer();
            if (piece.capacity < kPiece) piece = BlockBuffer::allocate(kPiece);
            std::memcpy(piece.data.get(), content.data() + offset, kPiece);
            writer.enqueueWrite(offset, kPiece, std::move(piece));
        }
        if (step % 8 == 3) writer.enqueueStateSave(job, (dir.path() / "download.state").u16string());
        if (step % 8 == 5) {
            const int32_t offset = (2 * kPiecesPerSpan + step) * kPiece;
            ASSERT_EQ(writer.readBack(offset, kPiece, back), kPiece);
            ASSERT_EQ(std::memcmp(back.data.get(), content.data() + offset, kPiece), 0) << "at " << offset;
        }
    }
    writer.stop();
    EXPECT_EQ(writer.failedOffset(), -1);
    file.close();
    EXPECT_TRUE(test::readFile(dir.path() / "download.exe") == content);
}

}  // namespace
}  // namespace veltrano
