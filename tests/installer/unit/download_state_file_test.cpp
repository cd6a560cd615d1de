/*
 * Checks how a download job is saved to a binary state file, loaded back and used to verify a file
 * already on disk. One fixture writes state bytes into a temporary folder and loads them over a
 * prefilled job, which must come through a failed load unchanged. A derived fixture adds a real
 * content file whose blocks are hashed by a separate SHA-1 helper. The replaced global allocation
 * functions feed a shared maximum, which has to be reset and switched on just before the call
 * being measured and switched off before its result is checked.
 */
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/resource.h>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>

#include "downloader/download_job.h"
#include "testsupport/fixtures/download_content.h"
#include "testsupport/fixtures/state_file_bytes.h"
#include "testsupport/fixtures/temp_dir.h"

// Records the largest single allocation while a test watches, to show that a
// hostile file cannot make the reader reserve what it declares.
namespace {
// Switched on just around the call being measured, so that allocations by the fixtures and by
// gtest itself do not count.
std::atomic<bool> watchingAllocations{false};
// Keeps its value when watching stops, so a test sets it to 0 before it starts watching again.
std::atomic<size_t> largestAllocation{0};
}  // namespace

// Replaces the allocator for the whole test program, since the standard permits one global
// replacement. The size is recorded before malloc is tried, so a huge request counts even if it
// then fails. Direct malloc calls and over-aligned new do not pass through here and are not
// measured.
void* operator new(size_t size) {
    if (watchingAllocations.load(std::memory_order_relaxed)) {
        size_t seen = largestAllocation.load(std::memory_order_relaxed);
        // A failed exchange reloads seen with the current maximum, so the loop ends once this size
        // is stored or another thread has recorded one at least as large.
        while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would be mistaken for exhausted memory; asking for one byte
    // keeps a zero-size new valid.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The replacement new above allocates with malloc, so free is the matching
// release; g++ cannot see that through the replacement.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
// The sized form needs replacing too, because compilers may call it in place of the plain one, and
// both have to release malloc memory.
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace veltrano {
namespace {

using test::StateFileBytes;
using test::StateFileFields;

// Calls OpenSSL directly, so the expected hashes do not come from the code under test. The high
// half of a byte is written first: 0x4f gives "4f", and the 20 digest bytes give 40 lowercase
// characters.
std::string referenceSha1Hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
    static const char alphabet[] = "0123456789abcdef";
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(alphabet[digest[i] >> 4]);
        hex.push_back(alphabet[digest[i] & 0xf]);
    }
    return hex;
}

// Decodes a little-endian integer without regard to the host's byte order by starting at the
// highest byte. The bytes c2 01 00 00 give 1, then 1 * 256 + 194 = 450. The cast to unsigned char
// stops bytes of 0x80 and above from being sign-extended over the others. The caller must make
// sure four bytes exist at the offset.
int32_t int32At(const std::string& bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return static_cast<int32_t>(value);
}

// Collects the table through the accessors, so two jobs compare in one expectation and a mismatch
// prints both lists.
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

// Equal description and equal worker tables.
void expectSameJob(const DownloadJob& actual, const DownloadJob& expected) {
    // Uses non-fatal expectations, so one run shows each part that differs.
    EXPECT_TRUE(actual.sameDownload(expected));
    EXPECT_EQ(actual.fileSha1(), expected.fileSha1());
    EXPECT_EQ(actual.workerTableSize(), expected.workerTableSize());
    EXPECT_EQ(blocksOf(actual), blocksOf(expected));
    EXPECT_EQ(offsetsOf(actual), offsetsOf(expected));
}

// A job that a load failure must leave exactly as it is.
DownloadJob sentinelJob() {
    // Nothing here matches the values the tests load: 700 / 100 gives 7 blocks, worker 2 has moved
    // on and worker 4 holds a part of 33 bytes. A field overwritten by a failed load therefore
    // shows up. The sizes have to be set before prepareWorkers, and the workers prepared before
    // they are changed.
    DownloadJob job;
    job.setFileUrl("/sentinel.bin");
    job.setFileSha1(std::string(40, '9'));
    job.setDestinationPath(u"/tmp/sentinel.bin");
    job.setFileSize(700);
    job.setBlockSize(100);
    job.prepareWorkers();
    job.assignNextBlock(2);
    job.setWorkerResumeOffset(4, 33);
    job.setBlockHashes(std::vector<std::string>(7, std::string(40, '1')));
    job.setServers({"http://127.0.0.1:9"});
    return job;
}

// The job of the size example: fileUrl of 10 bytes, fileSha1 of 40, a path
// of 30 UTF-16 units, 5 blocks and 5 active workers, 5 hashes of 40 bytes and
// 2 servers of 20 bytes.
DownloadJob exampleJob() {
    // 450 bytes in blocks of 100 make 5 blocks, the last one 50 bytes long. The sizes come before
    // prepareWorkers, which hands out the starting blocks from them.
    DownloadJob job;
    job.setFileUrl("/files/a.x");
    job.setFileSha1("0123456789abcdef0123456789abcdef01234567");
    job.setDestinationPath(u"/tmp/\u0423\u0441\u0442\u0430\u043d\u043e\u0432\u043a\u0430_0123456789a.exe");
    job.setBlockSize(100);
    job.setFileSize(450);
    job.prepareWorkers();
    std::vector<std::string> hashes;
    // Each block gets its own letter, so hashes written in the wrong order or read from the wrong
    // place are noticed.
    for (char c : std::string("abcde")) hashes.push_back(std::string(40, c));
    job.setBlockHashes(hashes);
    job.setServers({"http://127.0.0.1:801", "http://127.0.0.1:802"});
    // Some progress: block 0 finished (worker 0 on block 5 = done), worker 2
    // with a saved part.
    job.assignNextBlock(0);
    job.setWorkerResumeOffset(2, 37);
    return job;
}

// gtest builds a new fixture object for each test, so each test starts with its own temporary
// folder. load() reuses the name state.txt, so a test that still needs an earlier file must save
// it under another name or read it first.
class StateFile : public testing::Test {
protected:
    std::u16string path(const std::string& name = "state.txt") const { return (dir_ / name).u16string(); }
    void write(const std::string& bytes, const std::string& name = "state.txt") const {
        test::writeFile(dir_ / name, bytes);
    }
    std::string read(const std::string& name = "state.txt") const { return test::readFile(dir_ / name); }

    // Loads the bytes into a sentinel job; on failure the job must be unchanged.
    bool load(const std::string& bytes) const {
        write(bytes);
        DownloadJob job = sentinelJob();
        const bool loaded = job.loadState(path());
        if (!loaded) {
            SCOPED_TRACE("job after a failed load");
            // Compared with a newly built sentinel. A reader that filled the job while still
            // parsing would fail here on files that break off late.
            expectSameJob(job, sentinelJob());
        }
        return loaded;
    }

    test::TempDir dir_;
};

TEST_F(StateFile, ExampleJobSavesToItsExactLayout) {
    const DownloadJob job = exampleJob();
    ASSERT_EQ(job.destinationPath().size(), 30u);
    ASSERT_TRUE(job.saveState(path()));
    const std::string bytes = read();
    // Texts and lists add up as 14 for the URL, 44 for the hash, 64 for the path (30 units of 2
    // bytes), 12 for three integers, 40 for the two worker tables, 220 for the block hashes and 52
    // for the servers: 446.
    ASSERT_EQ(bytes.size(), 446u);

    EXPECT_EQ(int32At(bytes, 0), 10);
    EXPECT_EQ(bytes.substr(4, 10), "/files/a.x");
    EXPECT_EQ(int32At(bytes, 14), 40);
    EXPECT_EQ(bytes.substr(18, 40), job.fileSha1());
    EXPECT_EQ(int32At(bytes, 58), 30);
    // UTF-16 little-endian: "/" then U+0423.
    EXPECT_EQ(bytes.substr(62, 2), std::string("/\0", 2));
    // The path text starts at 62 and "/tmp/" takes 5 units, or 10 bytes, so its sixth unit is at
    // 72. U+0423 is stored low byte first, as 23 04.
    EXPECT_EQ(bytes.substr(72, 2), std::string("\x23\x04", 2));
    EXPECT_EQ(int32At(bytes, 122), 100);  // blockSize
    EXPECT_EQ(int32At(bytes, 126), 450);  // fileSize
    EXPECT_EQ(int32At(bytes, 130), 12);   // workerCount, though only 5 are active
    const int32_t offsets[] = {0, 0, 37, 0, 0};
    const int32_t blocks[] = {5, 1, 2, 3, 4};
    // The resume offsets of all active workers come first, then their blocks; they are not
    // interleaved. Worker 2's offset is at 134 + 8 = 142 and its block at 162.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(int32At(bytes, 134 + 4 * i), offsets[i]) << "resume offset " << i;
        EXPECT_EQ(int32At(bytes, 154 + 4 * i), blocks[i]) << "block of worker " << i;
    }
    for (int b = 0; b < 5; ++b) {
        // An entry is a 4-byte length and 40 characters, hence the step of 44: hash 3 has its
        // length at 306 and its text at 310.
        EXPECT_EQ(int32At(bytes, 174 + 44 * b), 40);
        EXPECT_EQ(bytes.substr(178 + 44 * b, 40), std::string(40, static_cast<char>('a' + b)));
    }
    EXPECT_EQ(int32At(bytes, 394), 2);
    EXPECT_EQ(int32At(bytes, 398), 20);
    EXPECT_EQ(bytes.substr(402, 20), "http://127.0.0.1:801");
    EXPECT_EQ(bytes.substr(426, 20), "http://127.0.0.1:802");

    // Byte for byte what an independent encoder makes of the same values.
    StateFileFields fields;
    // blockSize and fileSize are left at the defaults of StateFileFields, so this comparison also
    // relies on those being 100 and 450.
    fields.fileUrl = job.fileUrl();
    fields.fileSha1 = job.fileSha1();
    fields.destinationPath = job.destinationPath();
    fields.workerCount = 12;
    fields.resumeOffsets = {0, 0, 37, 0, 0};
    fields.workerBlocks = {5, 1, 2, 3, 4};
    fields.blockHashes = job.blockHashes();
    fields.servers = job.servers();
    EXPECT_EQ(bytes, fields.encode());
}

TEST_F(StateFile, SavedJobLoadsBackEqual) {
    const DownloadJob job = exampleJob();
    ASSERT_TRUE(job.saveState(path()));
    DownloadJob loaded;
    ASSERT_TRUE(loaded.loadState(path()));
    EXPECT_TRUE(loaded.sameDownload(job));
    EXPECT_EQ(loaded.fileSha1(), job.fileSha1());
    EXPECT_EQ(loaded.destinationPath(), job.destinationPath());
    // The table read back holds only the active workers.
    ASSERT_EQ(loaded.workerTableSize(), 5);
    for (int32_t i = 0; i < 5; ++i) {
        EXPECT_EQ(loaded.workerBlock(i), job.workerBlock(i));
        EXPECT_EQ(loaded.workerResumeOffset(i), job.workerResumeOffset(i));
    }
    EXPECT_EQ(loaded.savedBytes(), job.savedBytes());

    // Saving the loaded job gives the same bytes again.
    ASSERT_TRUE(loaded.saveState(path("again.txt")));
    // The worker count in the file is 12 while the loaded table has 5 entries. Equal bytes mean
    // that the job keeps the count apart from the table size.
    EXPECT_EQ(read("again.txt"), read());
}

// With a sixth hash for 5 blocks the file stays at 446 bytes. The loaded job has 5 hashes and the
// saved one 6, which is enough for sameDownload to tell them apart.
TEST_F(StateFile, SaveWritesOnlyTheBlockPlanHashes) {
    DownloadJob job = exampleJob();
    auto hashes = job.blockHashes();
    hashes.push_back(std::string(40, 'z'));
    job.setBlockHashes(hashes);
    ASSERT_TRUE(job.saveState(path()));
    EXPECT_EQ(read().size(), 446u);
    DownloadJob loaded;
    ASSERT_TRUE(loaded.loadState(path()));
    EXPECT_EQ(loaded.blockHashes().size(), 5u);
    EXPECT_FALSE(loaded.sameDownload(job));
}

// One hash for 5 blocks and an empty job are both refused before a file appears under the final
// name. The last case shows that a missing parent folder is an error and is not created.
TEST_F(StateFile, SaveRefusesAJobItCouldNotLoadBack) {
    DownloadJob shortHashes = exampleJob();
    shortHashes.setBlockHashes({std::string(40, 'a')});
    EXPECT_FALSE(shortHashes.saveState(path()));
    EXPECT_FALSE(DownloadJob().saveState(path()));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "state.txt"));
    EXPECT_FALSE(exampleJob().saveState((dir_ / "missing" / "state.txt").u16string()));
}

TEST_F(StateFile, AFailedSaveKeepsThePreviousFile) {
    ASSERT_TRUE(exampleJob().saveState(path()));
    const std::string before = read();
    // The replacement cannot be written whole (the process may write no file
    // longer than 100 bytes, as on a full disk): the old state stays whole,
    // and nothing is left beside it.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &limit), 0);
    // Only the soft limit is lowered; the hard limit stays, so the process can raise the soft one
    // again afterwards.
    const rlimit small{100, limit.rlim_max};
    // Going over the limit raises SIGXFSZ, which ends the process by default. When it is ignored,
    // the write fails with an error that saveState can report.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    DownloadJob changed = exampleJob();
    // Makes the new state differ from the old one, so a file that was replaced after all cannot
    // pass as unchanged.
    changed.setWorkerResumeOffset(0, 7);
    const bool saved = changed.saveState(path());
    // The limit and the handler apply to the whole process, so both are restored before the first
    // expectation about the result.
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_FALSE(saved);
    EXPECT_EQ(read(), before);
    // The one entry is the state file; a temporary file left behind would make it 2.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);

    ASSERT_TRUE(changed.saveState(path()));
    EXPECT_NE(read(), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                            std::filesystem::directory_iterator()),
              1);
}

TEST_F(StateFile, JobWithoutServersSavesButDoesNotLoad) {
    DownloadJob job = exampleJob();
    job.setServers({});
    ASSERT_TRUE(job.saveState(path()));
    const std::string bytes = read();
    // Each of the two servers took 4 + 20 bytes, 48 in all. The count itself remains, as a 0 at
    // offset 394, and that is what the loader refuses.
    ASSERT_EQ(bytes.size(), 446u - 48u);
    EXPECT_EQ(int32At(bytes, 394), 0);
    EXPECT_FALSE(load(bytes));
}

// A file of one block of `size` bytes.
void oneBlockOf(StateFileFields& fields, int32_t size) {
    // The worker tables and the hash list shrink along with the sizes. Left at five entries, they
    // would be read as the wrong items, and the file would fail for another reason than its block
    // size.
    fields.blockSize = size;
    fields.fileSize = size;
    fields.resumeOffsets = {0};
    fields.workerBlocks = {0};
    fields.blockHashes = {fields.blockHashes[0]};
}

TEST_F(StateFile, ReadSideRequirements) {
    // The two lengths lie on either side of the limit: 1,048,575 is the longest text that loads
    // and 1,048,576 is refused. For the path the limit counts UTF-16 units, not bytes.
    const std::string longText(1048576, 'x');
    const std::string longestText(1048575, 'x');
    // change is applied to a fresh set of valid fields, so a refusal comes from that one
    // alteration.
    struct Case {
        const char* name;
        std::function<void(StateFileFields&)> change;
        bool loads;
    };
    // The valid file has blocks of 100 bytes and a last one of 450 - 400 = 50. An offset must be
    // below the length of the worker's block: 99 loads and 100 does not, while in the last block
    // 50 is already too large. A worker count of 29 needs no longer tables, because there are
    // still just 5 blocks to hand out.
    const Case cases[] = {
        {"unchanged", [](StateFileFields&) {}, true},
        {"workerCount 0", [](StateFileFields& f) { f.workerCount = 0; }, false},
        {"workerCount -1", [](StateFileFields& f) { f.workerCount = -1; }, false},
        {"workerCount 30", [](StateFileFields& f) { f.workerCount = 30; }, false},
        {"workerCount 29", [](StateFileFields& f) { f.workerCount = 29; }, true},
        {"workerCount 2",
         [](StateFileFields& f) {
             // With 2 workers for 5 blocks both are active, so the file has two entries in each
             // table; more would shift the hashes that follow.
             f.workerCount = 2;
             f.resumeOffsets = {0, 0};
             f.workerBlocks = {0, 1};
         },
         true},
        {"empty fileUrl", [](StateFileFields& f) { f.fileUrl.clear(); }, false},
        {"empty fileSha1", [](StateFileFields& f) { f.fileSha1.clear(); }, false},
        {"empty destinationPath", [](StateFileFields& f) { f.destinationPath.clear(); }, false},
        {"fileUrl of 1,048,576 bytes", [&](StateFileFields& f) { f.fileUrl = longText; }, false},
        {"fileUrl of 1,048,575 bytes", [&](StateFileFields& f) { f.fileUrl = longestText; }, true},
        {"fileSha1 of 1,048,576 bytes", [&](StateFileFields& f) { f.fileSha1 = longText; }, false},
        {"destinationPath of 1,048,576 units",
         [](StateFileFields& f) { f.destinationPath = std::u16string(1048576, u'p'); }, false},
        {"destinationPath of 1,048,575 units",
         [](StateFileFields& f) { f.destinationPath = std::u16string(1048575, u'p'); }, true},
        {"blockSize 0", [](StateFileFields& f) { f.blockSize = 0; }, false},
        {"blockSize -100", [](StateFileFields& f) { f.blockSize = -100; }, false},
        {"blockSize above the largest a download holds",
         [](StateFileFields& f) { oneBlockOf(f, DownloadJob::kMaxBlockSize + 1); }, false},
        {"blockSize the largest a download holds",
         [](StateFileFields& f) { oneBlockOf(f, DownloadJob::kMaxBlockSize); }, true},
        {"fileSize 0", [](StateFileFields& f) { f.fileSize = 0; }, false},
        {"fileSize -450", [](StateFileFields& f) { f.fileSize = -450; }, false},
        {"negative resume offset", [](StateFileFields& f) { f.resumeOffsets[3] = -1; }, false},
        {"negative block index", [](StateFileFields& f) { f.workerBlocks[4] = -1; }, false},
        {"block index past the end", [](StateFileFields& f) { f.workerBlocks[0] = 1000; }, true},
        {"resume offset inside the block", [](StateFileFields& f) { f.resumeOffsets[1] = 99; }, true},
        {"resume offset at the block length", [](StateFileFields& f) { f.resumeOffsets[1] = 100; }, false},
        {"resume offset past the short last block", [](StateFileFields& f) { f.resumeOffsets[4] = 50; },
         false},
        {"resume offset of a finished worker",
         [](StateFileFields& f) {
             // Block 5 is past the last index, 4, so this worker has finished and its offset is
             // not held against a block length.
             f.workerBlocks[0] = 5;
             f.resumeOffsets[0] = 5000;
         },
         true},
        {"empty block hash", [](StateFileFields& f) { f.blockHashes[2].clear(); }, false},
        {"block hash of 1,048,576 bytes", [&](StateFileFields& f) { f.blockHashes[4] = longText; }, false},
        {"no servers", [](StateFileFields& f) { f.servers.clear(); }, false},
        {"empty server", [](StateFileFields& f) { f.servers[1].clear(); }, false},
        {"server of 1,048,576 bytes", [&](StateFileFields& f) { f.servers[0] = longText; }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StateFileFields fields;
        c.change(fields);
        EXPECT_EQ(load(fields.encode()), c.loads);
    }
}

TEST_F(StateFile, ReadSideRequirementsOnRawCounts) {
    const StateFileFields fields;
    // The cut below drops the server count and two servers of 4 + 18 bytes, 48 bytes in all. It
    // depends on the default servers being 18 characters each.
    const std::string valid = fields.encode();
    // Bytes up to and including the block hashes (items 1 to 9).
    const std::string head = valid.substr(0, valid.size() - 4 - 2 * (4 + 18));
    struct Case {
        const char* name;
        std::string bytes;
        bool loads;
    };
    // The text length 1,048,575 is within the allowed range, so that case fails because the file
    // ends, not because of the limit.
    const Case cases[] = {
        {"trailing bytes ignored", valid + "trailing garbage", true},
        {"negative server count", head + StateFileBytes().int32(-1).bytes(), false},
        {"more servers than present",
         head + StateFileBytes().int32(3).text("http://a").text("http://b").bytes(), false},
        {"server count without servers", head + StateFileBytes().int32(INT32_MAX).bytes(), false},
        {"negative text length", StateFileBytes().int32(-5).raw(std::string(100, 'x')).bytes(), false},
        {"text length past the end", StateFileBytes().int32(1048575).raw("short").bytes(), false},
        {"empty file", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(load(c.bytes), c.loads);
    }
}

TEST_F(StateFile, TruncationAtEveryByteFails) {
    // Saved as full.txt because load() overwrites state.txt on each round.
    ASSERT_TRUE(exampleJob().saveState(path("full.txt")));
    const std::string full = read("full.txt");
    ASSERT_EQ(full.size(), 446u);
    // Covers the lengths 0 to 445, so cuts fall inside lengths, texts and tables as well as
    // between them. A cut at 398, for example, leaves a count of 2 with no server after it.
    for (size_t length = 0; length < full.size(); ++length) {
        SCOPED_TRACE(testing::Message() << "cut at " << length);
        EXPECT_FALSE(load(full.substr(0, length)));
    }
    EXPECT_TRUE(load(full));
}

TEST_F(StateFile, MissingOrUnreadableFileFails) {
    DownloadJob job = sentinelJob();
    EXPECT_FALSE(job.loadState(path("absent.txt")));
    EXPECT_FALSE(job.loadState(dir_.path().u16string()));  // a folder
    // An unpaired surrogate cannot name a file here.
    EXPECT_FALSE(job.loadState(path() + u'\xd800'));
    EXPECT_FALSE(exampleJob().saveState(path() + u'\xd800'));
    // The same job went through all the failed loads above, so a change made by one of them would
    // still show here.
    expectSameJob(job, sentinelJob());
}

// Declared lengths and counts are not trusted: the reader stops at the end of
// the file and never reserves what the file does not hold.
TEST_F(StateFile, HostileSizesFailWithoutLargeAllocations) {
    // The sizes declare far more blocks than the encoder writes hashes for, so a reader that
    // reserved its hash list from the block count would ask for gigabytes.
    StateFileFields billions;  // 2,147,483,647 one-byte blocks
    billions.blockSize = 1;
    billions.fileSize = INT32_MAX;
    StateFileFields valid;
    // Holds a whole valid file; the last case cuts its servers off and puts a count of its own in
    // their place.
    const std::string servers = valid.encode();

    const std::string cases[] = {
        billions.encode(),
        StateFileBytes().int32(1048575).raw("/f").bytes(),
        StateFileBytes().text("/f").text("sha").int32(1048575).raw("ab").bytes(),
        StateFileBytes().int32(INT32_MAX).bytes(),
        // A valid head followed by a huge server count.
        servers.substr(0, servers.size() - 4 - 2 * (4 + 18)) + StateFileBytes().int32(INT32_MAX - 1).bytes(),
    };
    for (const std::string& bytes : cases) {
        write(bytes);
        DownloadJob job = sentinelJob();
        largestAllocation = 0;
        watchingAllocations = true;
        const bool loaded = job.loadState(path());
        // Stops before the expectations, whose messages allocate memory as well.
        watchingAllocations = false;
        EXPECT_FALSE(loaded);
        // The smallest oversized length declared above is 1,048,575, about 16 times this limit, so
        // reserving it up front would fail while ordinary small buffers pass.
        EXPECT_LT(largestAllocation.load(), 64u * 1024) << "file of " << bytes.size() << " bytes";
        expectSameJob(job, sentinelJob());
    }
}

// Adds a finished file on disk to the state file fixture. The content is complete from the start;
// tests change just the job's progress or the bytes on disk, so a verdict can be traced to one of
// them.
class ExistingFile : public StateFile {
protected:
    // A destination file of 10 blocks of 64 bytes and a last one of 20, with
    // the job that describes it; workers are prepared (none finished).
    void SetUp() override {
        // 660 bytes in blocks of 64 give 11 blocks; block 10 starts at 640 and is 20 bytes long.
        content_ = test::pseudoRandomBytes(10 * 64 + 20);
        test::writeFile(dir_ / "product.exe", content_);
        job_.setFileUrl("/files/product.exe");
        job_.setFileSha1(referenceSha1Hex(content_));
        job_.setDestinationPath((dir_ / "product.exe").u16string());
        job_.setFileSize(static_cast<int32_t>(content_.size()));
        job_.setBlockSize(64);
        job_.prepareWorkers();
        std::vector<std::string> hashes;
        // blockCount, blockOffset and blockLength follow from the sizes set above, so the hashes
        // can only be built after them.
        for (int32_t b = 0; b < job_.blockCount(); ++b) {
            hashes.push_back(referenceSha1Hex(content_.substr(job_.blockOffset(b), job_.blockLength(b))));
        }
        job_.setBlockHashes(hashes);
        job_.setServers({"http://127.0.0.1:8080"});
    }

    // Moves workers on without downloading anything. All 11 blocks start out held by a worker, so
    // one pass is enough, and the workers end on numbers past the last block.
    void finishAll() {
        while (!job_.isComplete()) {
            for (int32_t i = 0; i < job_.activeWorkerCount(); ++i) {
                if (!job_.isWorkerFinished(i)) job_.assignNextBlock(i);
            }
        }
    }

    // Starts from the intact content, so damage from an earlier call is undone and one block at a
    // time is wrong. One byte changes and the size stays the same, which leaves the hash as the
    // only way to notice; for block 5 it is byte 323.
    void damage(int32_t block) {
        std::string bytes = content_;
        bytes[static_cast<size_t>(job_.blockOffset(block)) + 3] ^= 0x5a;
        test::writeFile(dir_ / "product.exe", bytes);
    }

    std::string content_;
    DownloadJob job_;
};

TEST_F(ExistingFile, CompletedIntactFileIsAccepted) {
    finishAll();
    // Verification therefore has to stop at the block count and must not take the highest assigned
    // number as the end of the file.
    ASSERT_GT(job_.highestAssignedBlock(), job_.blockCount());
    EXPECT_TRUE(job_.verifyExistingFile());
    // Also through the state file, as the next run sees it.
    ASSERT_TRUE(job_.saveState(path()));
    DownloadJob loaded;
    ASSERT_TRUE(loaded.loadState(path()));
    EXPECT_TRUE(loaded.verifyExistingFile());
}

TEST_F(ExistingFile, CompletedFileWithADamagedBlockIsRefused) {
    finishAll();
    // The first block, a middle one and the short last one, which a check of full blocks alone
    // would miss.
    for (int32_t block : {0, 5, 10}) {
        SCOPED_TRACE(block);
        damage(block);
        EXPECT_FALSE(job_.verifyExistingFile());
    }
}

TEST_F(ExistingFile, WrongSizeOrMissingFileIsRefused) {
    finishAll();
    // One byte too many, then one too few, while the job still expects 660.
    test::writeFile(dir_ / "product.exe", content_ + "x");
    EXPECT_FALSE(job_.verifyExistingFile());
    test::writeFile(dir_ / "product.exe", content_.substr(1));
    EXPECT_FALSE(job_.verifyExistingFile());
    std::filesystem::remove(dir_ / "product.exe");
    EXPECT_FALSE(job_.verifyExistingFile());
}

TEST_F(ExistingFile, NothingSavedIsRefusedEvenWithSavedParts) {
    job_.setWorkerResumeOffset(0, 30);
    job_.setWorkerResumeOffset(4, 10);
    // The saved parts of 30 and 10 bytes do not count, as savedBytes covers finished blocks. With
    // none finished, even an intact file is refused.
    ASSERT_EQ(job_.savedBytes(), 0);
    EXPECT_FALSE(job_.verifyExistingFile());
}

TEST_F(ExistingFile, OnlyBlocksBeforeTheLowestBlockInProgressAreRehashed) {
    // Workers 0 and 2 finish blocks 0 and 2: block 0 lies before every block
    // in progress, block 2 lies after block 1, which is still in progress.
    job_.assignNextBlock(0);
    job_.assignNextBlock(2);
    // Two finished blocks of 64 bytes. Block 2 counts as saved here although verification will not
    // reach it.
    ASSERT_EQ(job_.savedBytes(), 128);
    EXPECT_TRUE(job_.verifyExistingFile());
    damage(2);
    EXPECT_TRUE(job_.verifyExistingFile());
    damage(1);
    EXPECT_TRUE(job_.verifyExistingFile());
    // Rewriting the file has repaired blocks 1 and 2, so the refusal comes from block 0 alone.
    damage(0);
    EXPECT_FALSE(job_.verifyExistingFile());
}

TEST_F(ExistingFile, AJobThatBreaksThePlanIsRefused) {
    finishAll();
    // Progress and file are both complete; the refusal comes from having 0 hashes for 11 blocks.
    job_.setBlockHashes({});
    EXPECT_FALSE(job_.verifyExistingFile());
}

// The block buffer is as large as a block of this file, not as blockSize
// says; a block size above the largest one downloaded is refused.
TEST_F(ExistingFile, HugeBlockSizeReadsOnlyTheFile) {
    // At this size the 660 bytes form a single block, so one hash is set and the workers are
    // prepared again; the plan of 11 blocks no longer fits.
    job_.setBlockSize(DownloadJob::kMaxBlockSize + 1);
    job_.setBlockHashes({referenceSha1Hex(content_)});
    job_.prepareWorkers();
    job_.assignNextBlock(0);
    EXPECT_FALSE(job_.verifyExistingFile());

    job_.setBlockSize(DownloadJob::kMaxBlockSize);
    job_.setBlockHashes({referenceSha1Hex(content_)});
    job_.prepareWorkers();
    job_.assignNextBlock(0);
    // The one block was held by worker 0, so a single assignment finishes the job. This must hold
    // before measuring, since an unfinished job would be refused without reading the block.
    ASSERT_TRUE(job_.isComplete());
    largestAllocation = 0;
    watchingAllocations = true;
    const bool verified = job_.verifyExistingFile();
    watchingAllocations = false;
    EXPECT_TRUE(verified);
    EXPECT_LT(largestAllocation.load(), 64u * 1024);
}

}  // namespace
}  // namespace veltrano
