#include "downloader/download_job.h"

#include "testsupport/fixtures/state_file_bytes.h"
#include "testsupport/fixtures/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

namespace veltrano {
namespace {

std::vector<std::string> hashes(int32_t count) {
    std::vector<std::string> list;
    for (int32_t i = 0; i < count; ++i)
        list.push_back(std::string(39, 'a') + static_cast<char>('a' + i % 26));
    return list;
}

// A job as the workflow fills it from a server reply.
DownloadJob preparedJob(int32_t fileSize, int32_t blockSize) {
    DownloadJob job;
    job.setFileUrl("/files/product.exe");
    job.setFileSize(fileSize);
    job.setBlockSize(blockSize);
    job.setFileSha1(std::string(40, 'f'));
    job.prepareWorkers();
    job.setServers({"http://127.0.0.1:8080"});
    job.setBlockHashes(hashes(job.blockCount()));
    job.setDestinationPath(u"/tmp/product.exe");
    return job;
}

// A job whose worker tables are exactly the given ones, read from a state file.
DownloadJob jobWithTables(int32_t fileSize, int32_t blockSize, std::vector<int32_t> workerBlocks,
                          std::vector<int32_t> resumeOffsets = {}) {
    test::StateFileFields fields;
    fields.fileSize = fileSize;
    fields.blockSize = blockSize;
    fields.workerCount = static_cast<int32_t>(workerBlocks.size());
    if (resumeOffsets.empty()) resumeOffsets.assign(workerBlocks.size(), 0);
    fields.resumeOffsets = resumeOffsets;
    fields.workerBlocks = workerBlocks;
    fields.blockHashes = hashes((fileSize + blockSize - 1) / blockSize);
    test::TempDir dir;
    test::writeFile(dir / "state.txt", fields.encode());
    DownloadJob job;
    EXPECT_TRUE(job.loadState((dir / "state.txt").u16string()));
    return job;
}

std::vector<int32_t> blocksOf(const DownloadJob& job) {
    std::vector<int32_t> blocks;
    for (int32_t i = 0; i < job.workerTableSize(); ++i) blocks.push_back(job.workerBlock(i));
    return blocks;
}

std::vector<int32_t> offsetsOf(const DownloadJob& job) {
    std::vector<int32_t> offsets;
    for (int32_t i = 0; i < job.workerTableSize(); ++i) offsets.push_back(job.workerResumeOffset(i));
    return offsets;
}

TEST(DownloadJob, FreshJobHasDefaultsAndThirtyEntryTables) {
    DownloadJob job;
    EXPECT_EQ(job.blockSize(), -1);
    EXPECT_EQ(job.fileSize(), -1);
    EXPECT_EQ(job.workerCount(), -1);
    EXPECT_TRUE(job.fileUrl().empty());
    EXPECT_TRUE(job.destinationPath().empty());
    EXPECT_EQ(job.workerTableSize(), 30);
    EXPECT_EQ(blocksOf(job), std::vector<int32_t>(30, 0));
    EXPECT_EQ(offsetsOf(job), std::vector<int32_t>(30, 0));
    EXPECT_FALSE(job.hasWorkerTable());
    EXPECT_FALSE(job.isValid());
    EXPECT_FALSE(job.meetsInvariants());
    // A job that was never filled has not downloaded anything.
    EXPECT_FALSE(job.isComplete());
}

struct BlockPlanCase {
    int32_t fileSize;
    int32_t blockSize;
    int32_t blockCount;
    std::vector<int32_t> offsets;
    std::vector<int32_t> lengths;
};

TEST(DownloadJob, BlockPlan) {
    const BlockPlanCase cases[] = {
        {10, 4, 3, {0, 4, 8}, {4, 4, 2}},
        {8, 4, 2, {0, 4}, {4, 4}},
        {5000000,
         1048576,
         5,
         {0, 1048576, 2097152, 3145728, 4194304},
         {1048576, 1048576, 1048576, 1048576, 805696}},
        {1, 4, 1, {0}, {1}},
        {INT32_MAX, 1073741824, 2, {0, 1073741824}, {1073741824, 1073741823}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fileSize << "/" << c.blockSize);
        DownloadJob job;
        job.setFileSize(c.fileSize);
        job.setBlockSize(c.blockSize);
        ASSERT_EQ(job.blockCount(), c.blockCount);
        for (int32_t b = 0; b < c.blockCount; ++b) {
            EXPECT_EQ(job.blockOffset(b), c.offsets[b]) << "block " << b;
            EXPECT_EQ(job.blockLength(b), c.lengths[b]) << "block " << b;
        }
        // Past the plan: the end of the file, nothing to fetch.
        EXPECT_EQ(job.blockOffset(c.blockCount), c.fileSize);
        EXPECT_EQ(job.blockLength(c.blockCount), 0);
        EXPECT_EQ(job.blockLength(-1), 0);
    }
}

TEST(DownloadJob, OneByteBlocksOfTheLargestFile) {
    DownloadJob job;
    job.setFileSize(INT32_MAX);
    job.setBlockSize(1);
    EXPECT_EQ(job.blockCount(), INT32_MAX);
    EXPECT_EQ(job.blockOffset(INT32_MAX - 1), INT32_MAX - 1);
    EXPECT_EQ(job.blockLength(INT32_MAX - 1), 1);
    EXPECT_EQ(job.blockOffset(INT32_MAX), INT32_MAX);
}

// Sizes that break the plan must not divide by zero or index outside a table.
TEST(DownloadJob, BrokenSizesGiveNeutralValues) {
    const std::pair<int32_t, int32_t> sizes[] = {{10, 0},  {10, -1}, {0, 4},         {-1, 4},
                                                 {-1, -1}, {0, 0},   {INT32_MIN, -1}};
    for (auto [fileSize, blockSize] : sizes) {
        SCOPED_TRACE(testing::Message() << fileSize << "/" << blockSize);
        DownloadJob job;
        job.setFileSize(fileSize);
        job.setBlockSize(blockSize);
        EXPECT_EQ(job.prepareWorkers(), 0);
        EXPECT_EQ(job.blockCount(), 0);
        EXPECT_EQ(job.activeWorkerCount(), 0);
        EXPECT_EQ(job.blockLength(0), 0);
        EXPECT_EQ(job.blockOffset(0), std::max(fileSize, 0));
        EXPECT_EQ(job.highestAssignedBlock(), -1);
        EXPECT_EQ(job.savedBytes(), 0);
        EXPECT_FALSE(job.isComplete());
        EXPECT_FALSE(job.meetsInvariants());
        EXPECT_TRUE(job.isWorkerFinished(0));
        job.assignNextBlock(0);
        EXPECT_EQ(job.blockHash(0), "");
    }
}

TEST(DownloadJob, WorkerIndexesOutsideTheTableAreHarmless) {
    DownloadJob job = preparedJob(4000, 100);
    for (int32_t i : {-1, 30, INT32_MAX, INT32_MIN}) {
        job.setWorkerResumeOffset(i, 5);
        job.assignNextBlock(i);
        EXPECT_EQ(job.workerBlock(i), job.blockCount());
        EXPECT_TRUE(job.isWorkerFinished(i));
        EXPECT_EQ(job.workerResumeOffset(i), 0);
    }
    EXPECT_EQ(job.highestAssignedBlock(), 11);
}

TEST(DownloadJob, PrepareWorkersUsesAtMostTwelveWorkers) {
    struct Case {
        int32_t blocks;
        int32_t active;
    };
    for (const Case& c : {Case{5, 5}, Case{40, 12}, Case{12, 12}, Case{1, 1}}) {
        SCOPED_TRACE(c.blocks);
        DownloadJob job;
        job.setFileSize(c.blocks * 100);
        job.setBlockSize(100);
        EXPECT_EQ(job.prepareWorkers(), c.active);
        EXPECT_EQ(job.workerCount(), 12);
        EXPECT_EQ(job.activeWorkerCount(), c.active);
        std::vector<int32_t> expected(30, 0);
        for (int32_t i = 0; i < c.active; ++i) expected[i] = i;
        EXPECT_EQ(blocksOf(job), expected);
        EXPECT_EQ(offsetsOf(job), std::vector<int32_t>(30, 0));
    }
}

TEST(DownloadJob, ResetWorkersClearsAssignmentsAndOffsets) {
    DownloadJob job = preparedJob(4000, 100);
    job.assignNextBlock(3);
    job.setWorkerResumeOffset(5, 50);
    EXPECT_EQ(job.resetWorkers(), 12);
    for (int32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(job.workerBlock(i), i);
        EXPECT_EQ(job.workerResumeOffset(i), 0);
    }
}

// A table read from a file with three workers holds three entries; preparing
// twelve workers on it must give every one of them an entry.
TEST(DownloadJob, PrepareWorkersGrowsALoadedTable) {
    DownloadJob job = jobWithTables(4000, 100, {5, 6, 7}, {10, 0, 0});
    ASSERT_EQ(job.workerTableSize(), 3);
    EXPECT_EQ(job.prepareWorkers(), 12);
    EXPECT_EQ(job.workerTableSize(), 12);
    for (int32_t i = 0; i < 12; ++i) {
        EXPECT_EQ(job.workerBlock(i), i);
        EXPECT_EQ(job.workerResumeOffset(i), 0);
    }
    EXPECT_TRUE(job.meetsInvariants());
}

TEST(DownloadJob, AssignNextBlockAndSavedBytes) {
    DownloadJob job = preparedJob(4000, 100);
    ASSERT_EQ(job.blockCount(), 40);
    EXPECT_EQ(job.savedBytes(), 0);
    job.setWorkerResumeOffset(3, 40);
    job.assignNextBlock(3);
    EXPECT_EQ(job.workerBlock(3), 12);
    EXPECT_EQ(job.workerResumeOffset(3), 0);
    EXPECT_EQ(job.highestAssignedBlock(), 12);
    EXPECT_EQ(job.savedBytes(), 1300 - 12 * 100);
    // Worker 0 finishes block 0: blocks 0 and 3 are saved.
    job.assignNextBlock(0);
    EXPECT_EQ(job.workerBlock(0), 13);
    EXPECT_EQ(job.savedBytes(), 200);
}

TEST(DownloadJob, SavedBytesCountsAShortLastBlock) {
    // 10 bytes in blocks of 4: the last block is 2 bytes long.
    struct Case {
        std::vector<int32_t> blocks;
        int32_t saved;
    };
    const Case cases[] = {
        {{0, 1, 2}, 0},  {{3, 1, 2}, 4},  // block 0 saved
        {{3, 4, 2}, 8},                   // blocks 0 and 1 saved
        {{3, 1, 4}, 6},                   // blocks 0 and 2 saved
        {{3, 4, 5}, 10}, {{0, 3, 4}, 6},  // only block 0 in progress
    };
    for (const Case& c : cases) {
        DownloadJob job = jobWithTables(10, 4, c.blocks);
        EXPECT_EQ(job.savedBytes(), c.saved) << testing::PrintToString(c.blocks);
    }
}

TEST(DownloadJob, HighestAssignedBlockWithTies) {
    struct Case {
        std::vector<int32_t> blocks;
        int32_t highest;
    };
    const Case cases[] = {
        {{3, 7, 7, 2}, 7}, {{9, 9}, 9}, {{0, 0, 0}, 0}, {{5, 1, 5, 4, 5}, 5}, {{INT32_MAX, 3}, INT32_MAX},
    };
    for (const Case& c : cases) {
        DownloadJob job = jobWithTables(100000, 100, c.blocks);
        EXPECT_EQ(job.highestAssignedBlock(), c.highest) << testing::PrintToString(c.blocks);
    }
}

TEST(DownloadJob, AssignNextBlockAfterTheLargestIndexDoesNotOverflow) {
    DownloadJob job = jobWithTables(1000, 100, {INT32_MAX, 4});
    job.assignNextBlock(1);
    EXPECT_EQ(job.workerBlock(1), INT32_MAX);
    EXPECT_TRUE(job.isComplete());
}

TEST(DownloadJob, IsCompleteOnlyWhenEveryActiveWorkerIsPastTheEnd) {
    // 10 blocks.
    struct Case {
        std::vector<int32_t> blocks;
        bool complete;
    };
    const Case cases[] = {
        {{10, 11, 12}, true},        {{10, 10, 10}, true}, {{10, 9, 12}, false}, {{0, 1, 2}, false},
        {{INT32_MAX, 10, 11}, true}, {{9}, false},         {{10}, true},
    };
    for (const Case& c : cases) {
        DownloadJob job = jobWithTables(1000, 100, c.blocks);
        EXPECT_EQ(job.isComplete(), c.complete) << testing::PrintToString(c.blocks);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            EXPECT_EQ(job.isWorkerFinished(static_cast<int32_t>(i)), c.blocks[i] >= 10);
        }
    }
}

TEST(DownloadJob, DrivingEveryWorkerToTheEndCompletesTheJob) {
    DownloadJob job = preparedJob(4000, 100);
    int32_t assignments = 0;
    while (!job.isComplete()) {
        for (int32_t i = 0; i < job.activeWorkerCount(); ++i) {
            if (!job.isWorkerFinished(i)) {
                job.assignNextBlock(i);
                ++assignments;
            }
        }
        ASSERT_LT(assignments, 1000);
    }
    EXPECT_EQ(assignments, 40);
    EXPECT_EQ(job.savedBytes(), 4000);
}

TEST(DownloadJob, HasWorkerTableLooksAtTheWholeTable) {
    DownloadJob single = preparedJob(50, 100);
    EXPECT_EQ(single.activeWorkerCount(), 1);
    EXPECT_FALSE(single.hasWorkerTable());  // worker 0 on block 0 looks like no table

    DownloadJob two = preparedJob(150, 100);
    EXPECT_TRUE(two.hasWorkerTable());

    DownloadJob shrunk = preparedJob(4000, 100);
    shrunk.setFileSize(50);  // one active worker left, entries 1..11 still set
    ASSERT_EQ(shrunk.activeWorkerCount(), 1);
    EXPECT_TRUE(shrunk.hasWorkerTable());

    EXPECT_FALSE(jobWithTables(1000, 100, {0, 0, 0}).hasWorkerTable());
    EXPECT_TRUE(jobWithTables(1000, 100, {0, 0, 1}).hasWorkerTable());
}

TEST(DownloadJob, IsValid) {
    const std::pair<const char*, std::function<void(DownloadJob&)>> cases[] = {
        {"no servers", [](DownloadJob& j) { j.setServers({}); }},
        {"empty fileUrl", [](DownloadJob& j) { j.setFileUrl(""); }},
        {"empty destination", [](DownloadJob& j) { j.setDestinationPath(u""); }},
        {"fileSize 0", [](DownloadJob& j) { j.setFileSize(0); }},
        {"fileSize negative", [](DownloadJob& j) { j.setFileSize(-7); }},
    };
    EXPECT_TRUE(preparedJob(4000, 100).isValid());
    for (const auto& [name, breakIt] : cases) {
        DownloadJob job = preparedJob(4000, 100);
        breakIt(job);
        EXPECT_FALSE(job.isValid()) << name;
    }
}

TEST(DownloadJob, MeetsInvariants) {
    const std::pair<const char*, std::function<void(DownloadJob&)>> cases[] = {
        {"blockSize 0", [](DownloadJob& j) { j.setBlockSize(0); }},
        {"blockSize negative", [](DownloadJob& j) { j.setBlockSize(-100); }},
        {"fileSize 0", [](DownloadJob& j) { j.setFileSize(0); }},
        {"fewer hashes than blocks", [](DownloadJob& j) { j.setBlockHashes(hashes(39)); }},
        {"no workers", [](DownloadJob& j) { j.setWorkerCount(0); }},
        {"thirty workers",
         [](DownloadJob& j) {
             j.setWorkerCount(30);
             j.resetWorkers();
         }},
        {"resume offset at the block length", [](DownloadJob& j) { j.setWorkerResumeOffset(2, 100); }},
        {"negative resume offset", [](DownloadJob& j) { j.setWorkerResumeOffset(2, -1); }},
    };
    DownloadJob good = preparedJob(4000, 100);
    EXPECT_TRUE(good.meetsInvariants());
    good.setBlockHashes(hashes(41));  // extra hashes are fine
    good.setWorkerResumeOffset(2, 99);
    EXPECT_TRUE(good.meetsInvariants());
    DownloadJob many = preparedJob(4000, 100);
    many.setWorkerCount(29);
    many.resetWorkers();
    EXPECT_TRUE(many.meetsInvariants());
    for (const auto& [name, breakIt] : cases) {
        DownloadJob job = preparedJob(4000, 100);
        breakIt(job);
        EXPECT_FALSE(job.meetsInvariants()) << name;
    }

    // More active workers than a loaded table holds, until resetWorkers.
    DownloadJob loaded = jobWithTables(4000, 100, {5, 6, 7});
    loaded.setWorkerCount(12);
    EXPECT_FALSE(loaded.meetsInvariants());
    loaded.resetWorkers();
    EXPECT_TRUE(loaded.meetsInvariants());
}

TEST(DownloadJob, HasExactBlockPlanWantsOneDigestPerBlock) {
    struct Case {
        const char* name;
        int32_t fileSize;
        int32_t blockSize;
        int32_t digests;
        bool exact;
    };
    constexpr int32_t kLargest = INT32_MAX;
    constexpr int32_t k16MiB = 16 << 20;
    const Case cases[] = {
        {"whole blocks", 4000, 100, 40, true},
        {"short last block", 4001, 100, 41, true},
        {"one block larger than the file", 10, 4096, 1, true},
        {"largest file in 16 MiB blocks", kLargest, k16MiB, 128, true},
        {"one digest missing", 4001, 100, 40, false},
        {"one digest too many", 4000, 100, 41, false},
        {"digests for a file twice the size", 4000, 100, 80, false},
        {"largest file, one 16 MiB block short", kLargest, k16MiB, 127, false},
        {"no digests", 4000, 100, 0, false},
        {"block size 0", 4000, 0, 40, false},
        {"negative block size", 4000, -100, 40, false},
        {"file size 0", 0, 100, 0, false},
    };
    for (const Case& c : cases) {
        DownloadJob job;
        job.setFileSize(c.fileSize);
        job.setBlockSize(c.blockSize);
        job.setBlockHashes(hashes(c.digests));
        EXPECT_EQ(job.hasExactBlockPlan(), c.exact) << c.name;
    }
}

TEST(DownloadJob, SameDownloadComparesEveryDescribingField) {
    const std::pair<const char*, std::function<void(DownloadJob&)>> differences[] = {
        {"fileUrl", [](DownloadJob& j) { j.setFileUrl("/files/product2.exe"); }},
        {"fileUrl case", [](DownloadJob& j) { j.setFileUrl("/files/Product.exe"); }},
        {"fileSha1", [](DownloadJob& j) { j.setFileSha1(std::string(40, 'e')); }},
        {"destinationPath", [](DownloadJob& j) { j.setDestinationPath(u"/tmp/product.exE"); }},
        {"blockSize", [](DownloadJob& j) { j.setBlockSize(200); }},
        {"fileSize", [](DownloadJob& j) { j.setFileSize(3999); }},
        {"workerCount", [](DownloadJob& j) { j.setWorkerCount(11); }},
        {"one hash more", [](DownloadJob& j) { j.setBlockHashes(hashes(41)); }},
        {"one hash less", [](DownloadJob& j) { j.setBlockHashes(hashes(39)); }},
        {"one hash changed",
         [](DownloadJob& j) {
             auto list = j.blockHashes();
             list[17][0] = 'b';
             j.setBlockHashes(list);
         }},
        {"server added",
         [](DownloadJob& j) {
             j.setServers({"http://127.0.0.1:8080", "http://127.0.0.1:8081"});
         }},
        {"server changed", [](DownloadJob& j) { j.setServers({"http://127.0.0.1:8081"}); }},
    };
    const DownloadJob reference = preparedJob(4000, 100);
    EXPECT_TRUE(reference.sameDownload(preparedJob(4000, 100)));
    for (const auto& [name, change] : differences) {
        DownloadJob other = reference;
        change(other);
        EXPECT_FALSE(reference.sameDownload(other)) << name;
        EXPECT_FALSE(other.sameDownload(reference)) << name;
    }

    DownloadJob reordered = reference;
    reordered.setServers({"a", "b"});
    DownloadJob swapped = reference;
    swapped.setServers({"b", "a"});
    EXPECT_FALSE(reordered.sameDownload(swapped));

    // Progress is not part of the description.
    DownloadJob progressed = reference;
    progressed.assignNextBlock(0);
    progressed.setWorkerResumeOffset(1, 10);
    EXPECT_TRUE(reference.sameDownload(progressed));
}

TEST(DownloadJob, CopyCarriesBothWorkerTables) {
    DownloadJob original = preparedJob(4000, 100);
    original.assignNextBlock(3);
    original.assignNextBlock(7);
    original.setWorkerResumeOffset(5, 42);

    DownloadJob constructed(original);
    DownloadJob assigned;
    assigned = original;
    for (const DownloadJob* copy : {&constructed, &assigned}) {
        EXPECT_TRUE(copy->sameDownload(original));
        EXPECT_EQ(blocksOf(*copy), blocksOf(original));
        EXPECT_EQ(offsetsOf(*copy), offsetsOf(original));
        EXPECT_EQ(copy->savedBytes(), original.savedBytes());
    }

    // The copies are independent of the original.
    original.assignNextBlock(0);
    original.setWorkerResumeOffset(5, 0);
    EXPECT_EQ(constructed.workerBlock(0), 0);
    EXPECT_EQ(assigned.workerResumeOffset(5), 42);

    // A loaded table keeps its own length through a copy.
    const DownloadJob loaded = jobWithTables(1000, 100, {4, 6, 5}, {0, 7, 0});
    DownloadJob loadedCopy;
    loadedCopy = loaded;
    EXPECT_EQ(loadedCopy.workerTableSize(), 3);
    EXPECT_EQ(blocksOf(loadedCopy), (std::vector<int32_t>{4, 6, 5}));
    EXPECT_EQ(offsetsOf(loadedCopy), (std::vector<int32_t>{0, 7, 0}));

    // A moved-from job keeps usable tables.
    DownloadJob source = preparedJob(4000, 100);
    DownloadJob moved(std::move(source));
    EXPECT_EQ(moved.workerBlock(11), 11);
    EXPECT_EQ(source.workerTableSize(), 30);  // NOLINT(bugprone-use-after-move)
}

// The download thread advances the table while another thread polls
// isComplete, as the progress dialog does.
TEST(DownloadJob, IsCompleteReadWhileAnotherThreadAssignsBlocks) {
    DownloadJob job = preparedJob(200000, 10);
    ASSERT_EQ(job.blockCount(), 20000);
    std::atomic<bool> writerDone{false};
    bool flippedBack = false;
    bool completeAfterWriter = false;
    std::atomic<bool> readerStarted{false};

    std::thread reader([&] {
        bool seen = false;
        while (!writerDone.load()) {
            const bool complete = job.isComplete();
            if (seen && !complete) flippedBack = true;
            seen = seen || complete;
            readerStarted.store(true);
        }
        completeAfterWriter = job.isComplete();
    });
    std::thread writer([&] {
        // Start only once the reader polls, so the two really overlap.
        while (!readerStarted.load()) std::this_thread::yield();
        bool more = true;
        while (more) {
            more = false;
            for (int32_t i = 0; i < 12; ++i) {
                if (!job.isWorkerFinished(i)) {
                    job.assignNextBlock(i);
                    more = true;
                }
            }
        }
        writerDone.store(true);
    });
    writer.join();
    reader.join();

    EXPECT_FALSE(flippedBack);
    EXPECT_TRUE(completeAfterWriter);
    EXPECT_TRUE(job.isComplete());
    EXPECT_EQ(job.savedBytes(), 200000);
}

}  // namespace
}  // namespace veltrano
