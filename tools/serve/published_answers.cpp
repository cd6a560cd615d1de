#include "serve/published_answers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/published_layout.h"
#include "serve/byte_range.h"
#include "serve/http_validators.h"
#include "support/sha1.h"

namespace veltrano::tools {

namespace fs = std::filesystem;

namespace {

// Error codes of the reply endpoints; the installer shows them as numbers.
constexpr int kErrorNoProduct = 400;
constexpr int kErrorUnknownProduct = 404;
// Replies above this are refused by the installer anyway.
constexpr off_t kMaxReplyBytes = 16 << 20;

// A reply changes at the same address whenever a version is published, and
// which one is meant depends on the "product:" header: a cache must keep one
// per product and ask again every time (cheap with the validators).
const char kReplyCacheControl[] = "no-cache";
// A file's address names its version, so its bytes never change there.
const char kFileCacheControl[] = "max-age=31536000";

// The folder's real path; the folder itself may be reached through links.
fs::path realFolder(const fs::path& folder) {
    std::error_code error;
    fs::path real = fs::canonical(folder, error);
    return error ? fs::weakly_canonical(folder) : real;
}

struct OpenedFile {
    std::shared_ptr<OpenFile> file;
    struct stat info {};
};

// Opens a regular file and checks where it really lies: the path the kernel
// resolved for the open descriptor must be inside `folder`, so neither ".."
// nor a symbolic link (nor one swapped in meanwhile) can lead outside.
// Returns the HTTP status to answer with when it cannot be served.
int openInside(const fs::path& folder, const fs::path& path, OpenedFile& opened) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 404 : 403;
    auto file = std::make_shared<OpenFile>(fd);
    char resolved[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), resolved, sizeof resolved);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof resolved) return 403;
    std::string real(resolved, static_cast<std::size_t>(length));
    std::string prefix = folder.string() + "/";
    if (real.compare(0, prefix.size(), prefix) != 0) return 403;
    if (fstat(fd, &opened.info) != 0) return 403;
    if (S_ISDIR(opened.info.st_mode)) return 404;
    if (!S_ISREG(opened.info.st_mode)) return 403;
    opened.file = std::move(file);
    return 200;
}

// A file's entity tag: its identity, modification time and size, which all
// change when veltrano-publish renames a new copy into place.
std::string fileEtag(const struct stat& info) {
    char text[96];
    std::snprintf(text, sizeof text, "\"%llx-%llx.%lx-%llx\"", static_cast<unsigned long long>(info.st_ino),
                  static_cast<unsigned long long>(info.st_mtim.tv_sec),
                  static_cast<long>(info.st_mtim.tv_nsec), static_cast<unsigned long long>(info.st_size));
    return text;
}

void addValidators(HttpAnswer& answer, const Validators& validators) {
    answer.headers.emplace_back("ETag", validators.etag);
    answer.headers.emplace_back("Last-Modified", httpDate(validators.lastModified));
}

HttpAnswer plainStatus(int status) {
    HttpAnswer answer;
    answer.status = status;
    answer.headers.emplace_back("Content-Type", "text/plain");
    answer.body = std::to_string(status) + " " + reasonPhrase(status) + "\n";
    return answer;
}

HttpAnswer replyError(int code) {
    HttpAnswer answer;
    answer.status = code;
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = "{\"X-Message-Error\": " + std::to_string(code) + "}\n";
    return answer;
}

// Path of an origin-form ("/a/b?q") or absolute-form ("http://host/a/b")
// request target, without its query.
std::string_view targetPath(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        std::string_view start = target.substr(0, scheme.size());
        if (std::equal(start.begin(), start.end(), scheme.begin(), scheme.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; })) {
            std::size_t slash = target.find('/', scheme.size());
            target = slash == std::string_view::npos ? "/" : target.substr(slash);
            break;
        }
    }
    return target.substr(0, target.find('?'));
}

std::optional<std::string> percentDecoded(std::string_view text) {
    auto hexValue = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        int high = hexValue(text[i + 1]), low = hexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Maps the decoded request path to a file below `files`; 0 when it may be
// served, else the status to answer with.
int filePathFor(const fs::path& files, const std::string& path, fs::path& out) {
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos ||
        path.find('\\') != std::string::npos) {
        return 400;
    }
    fs::path result = files;
    std::size_t start = 1;
    bool any = false;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string segment =
            path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (segment == "." || segment == "..") return 400;
        if (!segment.empty()) {
            result /= segment;
            any = true;
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    if (!any) return 404;
    out = result;
    return 0;
}

}  // namespace

PublishedAnswers::PublishedAnswers(const fs::path& published) {
    fs::path root = realFolder(published);
    replies_ = repliesFolder(root);
    files_ = filesFolder(root);
}

HttpAnswer PublishedAnswers::answer(const RequestHead& request) const {
    if (request.method != "GET" && request.method != "HEAD") {
        HttpAnswer refused = plainStatus(405);
        refused.headers.emplace_back("Allow", "GET, HEAD");
        return refused;
    }
    std::optional<std::string> path = percentDecoded(targetPath(request.target));
    if (!path) return plainStatus(400);
    if (*path == "/program_downloader.php" || *path == "/distr/info") return answerReply(request);
    return answerFile(request, *path);
}

HttpAnswer PublishedAnswers::answerReply(const RequestHead& request) const {
    HttpAnswer answer = [&] {
        if (!request.product || !canNameReplyFile(*request.product)) return replyError(kErrorNoProduct);
        OpenedFile reply;
        if (openInside(replies_, replies_ / (*request.product + ".json"), reply) != 200) {
            return replyError(kErrorUnknownProduct);
        }
        if (reply.info.st_size > kMaxReplyBytes) return replyError(500);
        std::string body(static_cast<std::size_t>(reply.info.st_size), '\0');
        ssize_t got = pread(reply.file->fd(), body.data(), body.size(), 0);
        if (got != reply.info.st_size) return replyError(500);
        // The reply's own digest: two versions published within the same
        // second still get different tags.
        Validators validators{"\"" + sha1Hex(body.data(), static_cast<int32_t>(body.size())) + "\"",
                              reply.info.st_mtim.tv_sec};
        HttpAnswer found;
        if (notModified(request.ifNoneMatch, request.ifModifiedSince, validators)) {
            found.status = 304;
        } else {
            found.headers.emplace_back("Content-Type", "application/json");
            found.body = std::move(body);
        }
        addValidators(found, validators);
        return found;
    }();
    // Error answers depend on the header as much as replies do.
    answer.headers.emplace_back("Vary", "product");
    answer.headers.emplace_back("Cache-Control", kReplyCacheControl);
    return answer;
}

HttpAnswer PublishedAnswers::answerFile(const RequestHead& request, const std::string& path) const {
    fs::path filePath;
    if (int refused = filePathFor(files_, path, filePath)) return plainStatus(refused);
    OpenedFile opened;
    if (int status = openInside(files_, filePath, opened); status != 200) return plainStatus(status);
    const int64_t size = opened.info.st_size;
    const Validators validators{fileEtag(opened.info), opened.info.st_mtim.tv_sec};

    HttpAnswer answer;
    answer.headers.emplace_back("Accept-Ranges", "bytes");
    if (notModified(request.ifNoneMatch, request.ifModifiedSince, validators)) {
        answer.status = 304;
    } else {
        ByteRangeAnswer range;
        if (request.range && rangeApplies(request.ifRange, validators))
            range = answerRange(*request.range, size);
        if (range.kind == ByteRangeAnswer::Unsatisfiable) {
            answer.status = 416;
            answer.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
            return answer;
        }
        answer.headers.emplace_back("Content-Type", "application/octet-stream");
        answer.file = std::move(opened.file);
        answer.length = size;
        if (range.kind == ByteRangeAnswer::Partial) {
            answer.status = 206;
            answer.first = range.first;
            answer.length = range.last - range.first + 1;
            answer.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                             std::to_string(range.last) + "/" +
                                                             std::to_string(size));
        }
    }
    addValidators(answer, validators);
    answer.headers.emplace_back("Cache-Control", kFileCacheControl);
    return answer;
}

}  // namespace veltrano::tools
