// The state file that carries a DownloadJob between runs: a flat sequence of
// little-endian int32 values and length-prefixed texts, without header.
// Order: fileUrl, fileSha1, destinationPath (UTF-16), blockSize, fileSize,
// workerCount, activeWorkerCount resume offsets, activeWorkerCount block
// indexes, blockCount block hashes, number of servers, servers.

#include "downloader/download_job.h"

#include "support/diagnostic_log.h"
#include "support/file_path.h"
#include "support/owned_file.h"
#include "support/sha1.h"
#include "support/stdio_file.h"
#include "support/text.h"

#include <algorithm>
#include <limits>
#include <new>
#include <system_error>
#include <vector>

namespace veltrano {
namespace {

// Smallest encoding of a text that passes the checks: its length and one byte.
constexpr int64_t kMinTextBytes = 5;

// An existing file of the user's own at `path`, for reading; anything else
// at that name is refused, and the log says what it is.
OwnedFile openOwned(const std::u16string& path, const char* what) {
    OwnedFile file = OwnedFile::openExisting(FilePath(path), OwnedFile::Access::Read);
    if (file.outcome() == OwnedFile::Outcome::Refused) {
        logLine("%s refused: %s is %s, not a file of this user's.", what, utf16ToUtf8(path), file.refusal());
    }
    return file;
}

class StateWriter {
public:
    explicit StateWriter(StdioFile& out) : out_(out) {}

    bool int32(int32_t value) {
        const auto bits = static_cast<uint32_t>(value);
        const char bytes[4] = {static_cast<char>(bits & 0xff), static_cast<char>((bits >> 8) & 0xff),
                               static_cast<char>((bits >> 16) & 0xff),
                               static_cast<char>((bits >> 24) & 0xff)};
        return raw(bytes, 4);
    }

    bool text(const std::string& value) {
        if (value.size() > static_cast<size_t>(DownloadJob::kMaxTextLength)) return false;
        if (!int32(static_cast<int32_t>(value.size()))) return false;
        return value.empty() || raw(value.data(), value.size());
    }

    bool wideText(const std::u16string& value) {
        if (value.size() > static_cast<size_t>(DownloadJob::kMaxTextLength)) return false;
        if (!int32(static_cast<int32_t>(value.size()))) return false;
        std::string bytes;
        bytes.reserve(value.size() * 2);
        for (char16_t unit : value) {
            bytes.push_back(static_cast<char>(unit & 0xff));
            bytes.push_back(static_cast<char>((unit >> 8) & 0xff));
        }
        return bytes.empty() || raw(bytes.data(), bytes.size());
    }

private:
    bool raw(const char* data, size_t size) { return out_.write(std::string_view(data, size)); }

    StdioFile& out_;
};

// Reads values while tracking how many bytes the file still holds, so that no
// declared length or count makes it reserve more than the file can deliver.
class StateReader {
public:
    StateReader(StdioFile& in, int64_t size) : in_(in), remaining_(size) {}

    bool failed() const { return failed_; }
    int64_t remaining() const { return remaining_; }

    int32_t int32() {
        unsigned char bytes[4];
        if (!raw(reinterpret_cast<char*>(bytes), 4)) return 0;
        return static_cast<int32_t>(static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
                                    (static_cast<uint32_t>(bytes[2]) << 16) |
                                    (static_cast<uint32_t>(bytes[3]) << 24));
    }

    // Empty when the length is outside 1 .. kMaxTextLength or the bytes are
    // not there; the caller treats an empty text as a failed item.
    std::string text() {
        const int32_t length = int32();
        if (failed_ || !acceptableLength(length, 1)) return {};
        std::string value(static_cast<size_t>(length), '\0');
        if (!raw(value.data(), value.size())) return {};
        return value;
    }

    std::u16string wideText() {
        const int32_t length = int32();
        if (failed_ || !acceptableLength(length, 2)) return {};
        std::string bytes(static_cast<size_t>(length) * 2, '\0');
        if (!raw(bytes.data(), bytes.size())) return {};
        std::u16string value(static_cast<size_t>(length), u'\0');
        for (size_t i = 0; i < value.size(); ++i) {
            value[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                             (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
        }
        return value;
    }

private:
    bool acceptableLength(int32_t length, int64_t unitBytes) {
        if (length < 1 || length > DownloadJob::kMaxTextLength) return false;
        if (length * unitBytes > remaining_) {
            failed_ = true;
            return false;
        }
        return true;
    }

    bool raw(char* data, size_t size) {
        if (failed_ || static_cast<int64_t>(size) > remaining_) {
            failed_ = true;
            return false;
        }
        if (!in_.read(data, size)) {
            failed_ = true;
            return false;
        }
        remaining_ -= static_cast<int64_t>(size);
        return true;
    }

    StdioFile& in_;
    int64_t remaining_;
    bool failed_ = false;
};

}  // namespace

bool DownloadJob::saveState(const std::u16string& path) const {
    // A job that cannot be downloaded would only give a file that never loads
    // (and its hash list may be shorter than its block plan).
    if (!meetsInvariants()) return false;
    try {
        // Renamed over the target once written whole (replaceOwnedFile): a
        // process killed in the middle of a save leaves the previous state,
        // not a torn file, and nothing planted in the shared folder is ever
        // written through.
        std::string refusal;
        if (replaceOwnedFile(FilePath(path), refusal,
                             [this](const FilePath& partial) { return writeStateTo(partial); }))
            return true;
        if (!refusal.empty())
            logLine("state file refused: %s is %s, not a file of this user's.", utf16ToUtf8(path), refusal);
        return false;
    } catch (...) {
        // Path conversion or allocation: the file is not written.
        return false;
    }
}

bool DownloadJob::writeStateTo(const FilePath& file) const {
    StdioFile out(file, StdioFile::Mode::Truncate);
    if (!out.isOpen()) return false;
    StateWriter writer(out);
    if (!writer.text(fileUrl_) || !writer.text(fileSha1_) || !writer.wideText(destinationPath_)) return false;
    if (!writer.int32(blockSize_) || !writer.int32(fileSize_) || !writer.int32(workerCount_)) return false;
    const int32_t active = activeWorkerCount();
    for (int32_t i = 0; i < active; ++i) {
        if (!writer.int32(workerResumeOffsets_.get(i))) return false;
    }
    for (int32_t i = 0; i < active; ++i) {
        if (!writer.int32(workerBlocks_.get(i))) return false;
    }
    const int32_t count = blockCount();
    for (int32_t b = 0; b < count; ++b) {
        if (!writer.text(blockHashes_[static_cast<size_t>(b)])) return false;
    }
    if (servers_.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return false;
    if (!writer.int32(static_cast<int32_t>(servers_.size()))) return false;
    for (const std::string& server : servers_) {
        if (!writer.text(server)) return false;
    }
    return out.close();
}

bool DownloadJob::loadState(const std::u16string& path) {
    try {
        const OwnedFile file = openOwned(path, "state file");
        if (!file.isOpen()) return false;
        const int64_t size = file.size();
        StdioFile in(file.streamPath(), StdioFile::Mode::Read);
        if (!in.isOpen() || size < 0) return false;
        StateReader reader(in, size);

        DownloadJob loaded;
        loaded.fileUrl_ = reader.text();
        if (reader.failed() || loaded.fileUrl_.empty()) return false;
        loaded.fileSha1_ = reader.text();
        if (reader.failed() || loaded.fileSha1_.empty()) return false;
        loaded.destinationPath_ = reader.wideText();
        if (reader.failed() || loaded.destinationPath_.empty()) return false;
        loaded.blockSize_ = reader.int32();
        if (reader.failed() || loaded.blockSize_ <= 0) return false;
        loaded.fileSize_ = reader.int32();
        if (reader.failed() || loaded.fileSize_ <= 0) return false;
        loaded.workerCount_ = reader.int32();
        if (reader.failed() || loaded.workerCount_ < 1 || loaded.workerCount_ > kMaxWorkerCount) return false;

        const int32_t active = loaded.activeWorkerCount();
        if (active < 1) return false;
        loaded.workerResumeOffsets_.resize(active);
        loaded.workerBlocks_.resize(active);
        for (int32_t i = 0; i < active; ++i) {
            const int32_t offset = reader.int32();
            if (reader.failed() || offset < 0) return false;
            loaded.workerResumeOffsets_.set(i, offset);
        }
        const int32_t count = loaded.blockCount();
        for (int32_t i = 0; i < active; ++i) {
            const int32_t block = reader.int32();
            if (reader.failed() || block < 0) return false;
            // A saved part of a block is shorter than the block; a larger
            // offset would make the next transfer start past the block.
            if (block < count && loaded.workerResumeOffsets_.get(i) >= loaded.blockLength(block))
                return false;
            loaded.workerBlocks_.set(i, block);
        }

        // Every hash takes at least kMinTextBytes; refuse a plan the file
        // cannot hold before reading any of it.
        if (count < 1 || count > reader.remaining() / kMinTextBytes) return false;
        for (int32_t b = 0; b < count; ++b) {
            std::string hash = reader.text();
            if (reader.failed() || hash.empty()) return false;
            loaded.blockHashes_.push_back(std::move(hash));
        }

        const int32_t serverCount = reader.int32();
        if (reader.failed() || serverCount < 1 || serverCount > reader.remaining() / kMinTextBytes)
            return false;
        for (int32_t s = 0; s < serverCount; ++s) {
            std::string server = reader.text();
            if (reader.failed() || server.empty()) return false;
            loaded.servers_.push_back(std::move(server));
        }

        // Whatever else a downloader requires of a job (a block size it can
        // hold, among others) holds for a loaded one too: a state file that
        // reads cleanly but breaks it is refused here, not met later.
        if (!loaded.meetsInvariants()) return false;
        *this = std::move(loaded);
        return true;
    } catch (...) {
        // Allocation failure or an unconvertible path: a failed load.
        return false;
    }
}

bool DownloadJob::verifyExistingFile() const {
    if (!meetsInvariants()) return false;
    try {
        const OwnedFile file = openOwned(destinationPath_, "dest file");
        if (!file.isOpen() || file.size() != fileSize_) return false;
        StdioFile in(file.streamPath(), StdioFile::Mode::Read);
        if (!in.isOpen()) return false;
        if (savedBytes() == 0) return false;
        const int32_t highest = highestAssignedBlock();
        if (highest < 0) return true;

        const int32_t active = activeWorkerCount();
        int32_t lowest = workerBlocks_.get(0);
        for (int32_t i = 1; i < active; ++i) lowest = std::min(lowest, workerBlocks_.get(i));
        // Blocks before the lowest block in progress are finished; a finished
        // worker holds an index at or past the end, which names no block.
        const int32_t end = std::min({lowest, highest + 1, blockCount()});
        if (end < 1) return true;

        // fileSize equals the size on disk, so one block never asks for more
        // memory than the file itself holds.
        std::vector<char> buffer(static_cast<size_t>(std::min(blockSize_, fileSize_)));
        for (int32_t b = 0; b < end; ++b) {
            const int32_t length = blockLength(b);
            // A short read means the file changed under us: a mismatch.
            if (!in.seek(blockOffset(b)) || !in.read(buffer.data(), static_cast<size_t>(length)))
                return false;
            if (sha1Hex(buffer.data(), length) != blockHashes_[static_cast<size_t>(b)]) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace veltrano
