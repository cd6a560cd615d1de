/*
 * Hashes an installer file and writes the distribution reply that describes it. hashInstallerFile
 * maps the file once and lets several threads hash it, whole and by block; distributionReplyJson
 * joins the digests with a ReplyDescription into text, and signedValuesOf gathers the values to be
 * signed. The block size given to hashInstallerFile must be the description's blockSize, or the
 * part hashes belong to other blocks than the reply states. Signatures are not among the signed
 * values, so they can be made first and then put into the description for the text.
 */
#include "publish/distribution_reply_writer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>
#include <thread>

#include "common/json_text.h"
#include "support/sha1.h"
#include "support/sha256.h"

namespace veltrano::tools {

namespace {

// A read-only view of a whole file, shared by the hashing threads.
class MappedFile {
public:
    // The destructor does not run when a constructor throws, so each refusal after the open closes
    // fd itself.
    explicit MappedFile(const std::filesystem::path& path) {
        // O_NONBLOCK: a FIFO must not hold the open up; it is refused below.
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd < 0) fail("cannot open", path);
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            close(fd);
            fail("cannot stat", path);
        }
        if (!S_ISREG(st.st_mode)) {
            close(fd);
            throw std::runtime_error(path.string() + " is not a regular file; only regular files are read");
        }
        // mmap refuses a length of 0, and hashInstallerFile relies on at least one block.
        if (st.st_size == 0) {
            close(fd);
            throw std::runtime_error(path.string() + " is empty; there is nothing to download");
        }
        // The limit also makes the later casts of sizes to int32_t exact.
        if (st.st_size > std::numeric_limits<int32_t>::max()) {
            close(fd);
            throw std::runtime_error(
                path.string() + " is " + std::to_string(st.st_size) +
                " bytes long; the installer handles files of at most 2,147,483,647 bytes");
        }
        size_ = static_cast<std::size_t>(st.st_size);
        void* map = mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
        // close may change errno, from which fail takes the reason mmap gave; the mapping itself
        // outlives the descriptor.
        int saved = errno;
        close(fd);
        errno = saved;
        if (map == MAP_FAILED) fail("cannot map", path);
        data_ = static_cast<const unsigned char*>(map);
    }
    ~MappedFile() { munmap(const_cast<unsigned char*>(data_), size_); }
    // A copy would unmap the same view twice.
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    const unsigned char* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    [[noreturn]] static void fail(const char* what, const std::filesystem::path& path) {
        throw std::runtime_error(std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    }

    const unsigned char* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace

FileDigests hashInstallerFile(const std::filesystem::path& path, int32_t blockSize, unsigned threads) {
    if (blockSize <= 0) throw std::runtime_error("the block size must be above 0");
    MappedFile file(path);
    FileDigests digests;
    digests.fileSize = static_cast<int32_t>(file.size());
    // Rounds up: 2500 bytes in blocks of 1000 give (2500 + 999) / 1000 = 3, the last one 500 bytes
    // long.
    std::size_t blockCount =
        (file.size() + static_cast<std::size_t>(blockSize) - 1) / static_cast<std::size_t>(blockSize);
    // Sized before the threads start, so that no entry moves while workers write.
    digests.blockHashes.resize(blockCount);
    digests.blockSha256s.resize(blockCount);

    // Workers take blocks in turn from a shared counter; each writes only its
    // own entries. One extra thread hashes the whole file meanwhile.
    std::atomic<std::size_t> next{0};
    std::exception_ptr failure;
    std::atomic<bool> failed{false};
    auto hashBlocks = [&] {
        try {
            // next++ hands each number out once; a worker that draws blockCount or more is done.
            for (std::size_t b = next++; b < blockCount; b = next++) {
                std::size_t offset = b * static_cast<std::size_t>(blockSize);
                std::size_t length = std::min(static_cast<std::size_t>(blockSize), file.size() - offset);
                digests.blockHashes[b] = sha1Hex(file.data() + offset, static_cast<int32_t>(length));
                digests.blockSha256s[b] = sha256Hex(file.data() + offset, length);
            }
        } catch (...) {
            // exchange lets only the first failing worker write failure; the other workers go on,
            // and it is read after the joins.
            if (!failed.exchange(true)) failure = std::current_exception();
        }
    };
    // 0 threads becomes 1, and there are never more workers than blocks or 256: 8 threads for 3
    // blocks make 3. clamp needs its upper bound to be at least 1, which the non-empty file
    // ensures.
    unsigned workers =
        std::clamp<unsigned>(threads, 1, static_cast<unsigned>(std::min<std::size_t>(blockCount, 256)));
    std::vector<std::thread> pool;
    std::string whole;
    std::string whole256;
    std::exception_ptr wholeFailure;
    std::exception_ptr whole256Failure;
    // Two threads besides the workers hash the whole file, one for each digest, each with its own
    // result and exception_ptr. An exception leaving a thread would end the program, so it is
    // carried over to the caller.
    pool.emplace_back([&] {
        try {
            whole = sha1Hex(file.data(), digests.fileSize);
        } catch (...) {
            wholeFailure = std::current_exception();
        }
    });
    pool.emplace_back([&] {
        try {
            whole256 = sha256Hex(file.data(), file.size());
        } catch (...) {
            whole256Failure = std::current_exception();
        }
    });
    for (unsigned i = 0; i < workers; ++i) pool.emplace_back(hashBlocks);
    // Joined before anything is rethrown, as the threads refer to locals of this function.
    for (std::thread& t : pool) t.join();
    if (wholeFailure) std::rethrow_exception(wholeFailure);
    if (whole256Failure) std::rethrow_exception(whole256Failure);
    if (failure) std::rethrow_exception(failure);
    digests.fileSha1 = std::move(whole);
    digests.fileSha256 = std::move(whole256);
    return digests;
}

std::string distributionReplyJson(const ReplyDescription& description, const FileDigests& digests) {
    auto list = [](const std::vector<std::string>& items) {
        std::string out = "[";
        for (std::size_t i = 0; i < items.size(); ++i) {
            out += i == 0 ? "\n    " : ",\n    ";
            out += jsonString(items[i]);
        }
        return out + (items.empty() ? "]" : "\n  ]");
    };
    std::string json = "{\n";
    json += "  \"version\": " + jsonString(description.version) + ",\n";
    json += "  \"fileurl\": " + jsonString(description.fileUrl) + ",\n";
    json += "  \"filename\": " + jsonString(description.fileName) + ",\n";
    json += "  \"filesize\": " + std::to_string(digests.fileSize) + ",\n";
    json += "  \"sha1-block-size\": " + std::to_string(description.blockSize) + ",\n";
    json += "  \"sha1\": " + jsonString(digests.fileSha1) + ",\n";
    json += "  \"servers\": " + list(description.servers) + ",\n";
    // No comma after the last required member: each optional one below brings its own in front, so
    // the commas come out right whichever are left out.
    json += "  \"sha1-parts\": " + list(digests.blockHashes);
    if (!digests.fileSha256.empty()) json += ",\n  \"sha256\": " + jsonString(digests.fileSha256);
    if (!digests.blockSha256s.empty()) json += ",\n  \"sha256-parts\": " + list(digests.blockSha256s);
    if (!description.releaseSignatures.empty())
        json += ",\n  \"release-signatures\": " + list(description.releaseSignatures);
    if (description.issued) json += ",\n  \"issued\": " + jsonString(*description.issued);
    if (description.expires) json += ",\n  \"expires\": " + jsonString(*description.expires);
    if (!description.signatures.empty())
        json += ",\n  \"signature\": " + jsonString(description.signatures.front());
    // "signature" holds the first and "signatures" all of them, the first included; a lone
    // signature gets no list.
    if (description.signatures.size() > 1) json += ",\n  \"signatures\": " + list(description.signatures);
    json += "\n}\n";
    return json;
}

SignedReplyValues signedValuesOf(const ReplyDescription& description, const FileDigests& digests,
                                 std::string_view product) {
    SignedReplyValues values;
    values.product = product;
    values.version = description.version;
    values.fileUrl = description.fileUrl;
    values.fileName = description.fileName;
    values.fileSize = digests.fileSize;
    values.blockSize = description.blockSize;
    values.fileSha1 = digests.fileSha1;
    values.servers = description.servers;
    values.blockHashes = digests.blockHashes;
    if (description.expires) values.expires = *description.expires;
    if (!digests.fileSha256.empty()) values.fileSha256 = digests.fileSha256;
    // A view, not a copy: digests must outlive the returned values. An empty list leaves the field
    // unset, as the text leaves its member out.
    if (!digests.blockSha256s.empty())
        values.blockSha256s = std::span<const std::string>(digests.blockSha256s);
    if (description.issued) values.issued = *description.issued;
    return values;
}

}  // namespace veltrano::tools
