// The writer's pool of positioned writes: a requested state file waits for
// every block queued before the request, however the pool's threads finish,
// and a block that failed to land is never claimed.
#include "downloader/downloader_async_writer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

#include "support/owned_file.h"
#include "support/text.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

constexpr int32_t kBlock = 4096;

// Positioned writes into the held file, with a gate that holds back the write
// of one offset until opened, and offsets that fail.
class GatedFile {
public:
    GatedFile(OwnedFile& file, int64_t heldOffset, std::set<int64_t> failing)
        : file_(file), heldOffset_(heldOffset), failing_(std::move(failing)) {}

    DownloaderAsyncWriter::PositionedWrite writer() {
        return [this](int64_t offset, const uint8_t* data, int32_t length) {
            if (offset == heldOffset_) {
                std::unique_lock lock(mutex_);
                held_ = true;
                changed_.notify_all();
                changed_.wait(lock, [&] { return open_; });
            }
            const bool written =
                !failing_.count(offset) && file_.writeAt(offset, data, static_cast<size_t>(length));
            std::lock_guard lock(mutex_);
            done_.insert(offset);
            changed_.notify_all();
            return written;
        };
    }
    void waitUntilHeldAndDone(int64_t offset) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_ && done_.count(offset); });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    OwnedFile& file_;
    const int64_t heldOffset_;
    const std::set<int64_t> failing_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
    std::set<int64_t> done_;
};

BlockBuffer bufferOf(const std::string& bytes) {
    BlockBuffer buffer = BlockBuffer::allocate(static_cast<int32_t>(bytes.size()));
    std::copy(bytes.begin(), bytes.end(), buffer.data.get());
    return buffer;
}

TEST(DownloaderAsyncWriterPool, AStateWaitsForEveryEarlierBlockAndAFailedBlockIsNeverClaimed) {
    const std::string content = test::pseudoRandomBytes(3 * kBlock);
    struct Case {
        const char* name;
        std::set<int64_t> failing;
        bool stateSaved;
    };
    const Case cases[] = {
        {"every write lands", {}, true},
        {"the held block fails", {0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        OwnedFile file = OwnedFile::createNew(dir / "download.bin");
        ASSERT_TRUE(file.isOpen());
        ASSERT_TRUE(file.reserve(static_cast<int64_t>(content.size())));
        std::fstream stream;
        stream.rdbuf()->pubsetbuf(nullptr, 0);
        stream.open(file.streamPath(), std::ios::in | std::ios::out | std::ios::binary);
        ASSERT_TRUE(stream.is_open());
        const std::u16string statePath = utf8ToUtf16((dir / "download.state").string());
        const DownloadJob job = test::downloadJob(content, kBlock, {.destination = dir / "download.bin"});

        GatedFile gated(file, 0, c.failing);
        DownloaderAsyncWriter writer(&stream, gated.writer());
        writer.start();
        // The first block is held in one thread of the pool; the second lands
        // beside it; the state asked for after both must wait for the first.
        writer.enqueueWrite(0, kBlock, bufferOf(content.substr(0, kBlock)));
        writer.enqueueWrite(kBlock, kBlock, bufferOf(content.substr(kBlock, kBlock)));
        gated.waitUntilHeldAndDone(kBlock);
        writer.enqueueStateSave(job, statePath);
        // A block queued after the request does not hold it back.
        writer.enqueueWrite(2 * kBlock, kBlock, bufferOf(content.substr(2 * kBlock)));
        gated.waitUntilHeldAndDone(2 * kBlock);
        EXPECT_FALSE(fs::exists(dir / "download.state")) << "saved before an earlier block was written";

        gated.open();
        writer.drain();
        EXPECT_EQ(fs::exists(dir / "download.state"), c.stateSaved);
        EXPECT_EQ(writer.failedOffset(), c.failing.empty() ? -1 : 0);
        // What the file holds, read back through the stream.
        BlockBuffer back;
        ASSERT_EQ(writer.readBack(kBlock, 2 * kBlock, back), 2 * kBlock);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(back.data.get()), 2 * kBlock),
                  content.substr(kBlock));
        writer.stop();
    }
}

}  // namespace
}  // namespace veltrano
