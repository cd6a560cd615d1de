// veltrano-serve: a local distribution server for development and demos. It
// answers the installer's distribution request from the replies of a folder
// published by veltrano-publish and serves the installer files with byte
// ranges, the way the production nginx configuration does.

#include <fcntl.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "byte_range.h"
#include "published_layout.h"

namespace fs = std::filesystem;
using namespace veltrano::tools;

namespace {

const char kUsage[] =
    "Usage: veltrano-serve --root PUBLISHED [--host ADDRESS] [--port N] [--quiet]\n"
    "\n"
    "Serves a folder made by veltrano-publish --published:\n"
    "  GET /program_downloader.php and GET /distr/info answer\n"
    "      PUBLISHED/replies/CODE.json for the request header \"product: CODE\";\n"
    "      {\"X-Message-Error\": 404} (status 404) when no reply is published for CODE,\n"
    "      {\"X-Message-Error\": 400} (status 400) when the header is missing or CODE\n"
    "      is not made of a-z 0-9 _.\n"
    "  GET /PATH serves PUBLISHED/files/PATH, whole (200) or one byte range\n"
    "      (206, or 416 when the range lies outside the file).\n"
    "\n"
    "  --root PUBLISHED   the published folder\n"
    "  --host ADDRESS     address to listen on (default 127.0.0.1)\n"
    "  --port N           port to listen on (default 8080; 0 picks a free one)\n"
    "  --quiet            no request log on standard error\n"
    "  --help             this text\n"
    "\n"
    "The first line on standard output is the port listened on. SIGINT or SIGTERM\n"
    "stops the server.\n";

// Error codes of the reply endpoints; the installer shows them as numbers.
constexpr int kErrorNoProduct = 400;
constexpr int kErrorUnknownProduct = 404;
// Replies above this are refused by the installer anyway.
constexpr off_t kMaxReplyBytes = 16 << 20;
// The installer opens twelve connections and keeps them alive.
constexpr std::size_t kServerThreads = 32;

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Options {
    fs::path root;
    std::string host = "127.0.0.1";
    int port = 8080;
    bool quiet = false;
};

Options parseOptions(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 == argc) throw UsageError(arg + " needs a value");
            return argv[++i];
        };
        if (arg == "--root") {
            options.root = value();
        } else if (arg == "--host") {
            options.host = value();
        } else if (arg == "--port") {
            std::string text = value();
            auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), options.port);
            if (error != std::errc() || end != text.data() + text.size() || options.port < 0 ||
                options.port > 65535) {
                throw UsageError("--port needs a number from 0 to 65535, not \"" + text + "\"");
            }
        } else if (arg == "--quiet") {
            options.quiet = true;
        } else {
            throw UsageError("unknown argument " + arg);
        }
    }
    if (options.root.empty()) throw UsageError("--root is required");
    return options;
}

class FileHandle {
public:
    explicit FileHandle(int fd) : fd_(fd) {}
    ~FileHandle() {
        if (fd_ >= 0) close(fd_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

// Opens a regular file and checks where it really lies: the path the kernel
// resolved for the open descriptor must be inside `folder`, so neither ".."
// nor a symbolic link (nor one swapped in meanwhile) can lead outside.
// Returns the HTTP status to answer with when it cannot be served.
int openInside(const fs::path& folder, const fs::path& path, std::shared_ptr<FileHandle>& file, off_t& size) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? 404 : 403;
    auto handle = std::make_shared<FileHandle>(fd);
    char resolved[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = readlink(link.c_str(), resolved, sizeof resolved);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof resolved) return 403;
    std::string real(resolved, static_cast<std::size_t>(length));
    std::string prefix = folder.string() + "/";
    if (real.compare(0, prefix.size(), prefix) != 0) return 403;
    struct stat st {};
    if (fstat(fd, &st) != 0) return 403;
    if (S_ISDIR(st.st_mode)) return 404;
    if (!S_ISREG(st.st_mode)) return 403;
    file = std::move(handle);
    size = st.st_size;
    return 200;
}

// The folder's real path; the folder itself may be reached through links.
fs::path realFolder(const fs::path& folder) {
    std::error_code error;
    fs::path real = fs::canonical(folder, error);
    return error ? fs::weakly_canonical(folder) : real;
}

// httplib 0.11 applies Range headers to every response by itself and gets the
// lengths wrong for ranges that run past the end. Answers here handle ranges
// themselves, so the parsed ranges are hidden from the library. The request
// object is httplib's own non-const one, handed to handlers as const.
void takeOverRanges(const httplib::Request& request) {
    const_cast<httplib::Request&>(request).ranges.clear();
}

void sendError(httplib::Response& response, int code) {
    response.status = code;
    response.set_content("{\"X-Message-Error\": " + std::to_string(code) + "}\n", "application/json");
}

void answerReply(const fs::path& replies, const httplib::Request& request, httplib::Response& response) {
    takeOverRanges(request);
    std::string product = request.get_header_value("product");
    if (!isProductCode(product)) return sendError(response, kErrorNoProduct);
    std::shared_ptr<FileHandle> file;
    off_t size = 0;
    if (openInside(replies, replies / (product + ".json"), file, size) != 200) {
        return sendError(response, kErrorUnknownProduct);
    }
    if (size > kMaxReplyBytes) return sendError(response, 500);
    std::string body(static_cast<std::size_t>(size), '\0');
    ssize_t got = pread(file->fd(), body.data(), body.size(), 0);
    if (got != size) return sendError(response, 500);
    response.status = 200;
    response.set_content(body, "application/json");
}

void sendStatus(httplib::Response& response, int status) {
    const char* text = status == 400 ? "Bad Request" : status == 403 ? "Forbidden" : "Not Found";
    response.status = status;
    response.set_content(std::to_string(status) + " " + text + "\n", "text/plain");
}

// Maps the decoded request path to a file below `files`; 0 when it may not be.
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

void answerFile(const fs::path& files, const httplib::Request& request, httplib::Response& response) {
    takeOverRanges(request);
    fs::path path;
    if (int refused = filePathFor(files, request.path, path)) return sendStatus(response, refused);
    std::shared_ptr<FileHandle> file;
    off_t size = 0;
    if (int status = openInside(files, path, file, size); status != 200) return sendStatus(response, status);

    response.set_header("Accept-Ranges", "bytes");
    ByteRangeAnswer range = answerRange(request.get_header_value("Range"), size);
    if (range.kind == ByteRangeAnswer::Unsatisfiable) {
        response.status = 416;
        response.set_header("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
    int64_t first = 0;
    int64_t length = size;
    response.status = 200;
    if (range.kind == ByteRangeAnswer::Partial) {
        first = range.first;
        length = range.last - range.first + 1;
        response.status = 206;
        response.set_header("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                 std::to_string(range.last) + "/" + std::to_string(size));
    }
    response.set_content_provider(
        static_cast<std::size_t>(length), "application/octet-stream",
        [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buffer[64 * 1024];
            std::size_t todo = std::min(length, sizeof buffer);
            ssize_t got = pread(file->fd(), buffer, todo, static_cast<off_t>(first + offset));
            // A file cut short under the server ends the connection rather
            // than sending bytes that are not the file's.
            if (got <= 0) return false;
            return sink.write(buffer, static_cast<std::size_t>(got));
        });
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::cout << kUsage;
            return 0;
        }
    }
    Options options;
    try {
        options = parseOptions(argc, argv);
    } catch (const UsageError& e) {
        std::cerr << "veltrano-serve: " << e.what() << "\n\n" << kUsage;
        return 2;
    }
    std::error_code error;
    if (!fs::is_directory(options.root, error)) {
        std::cerr << "veltrano-serve: " << options.root.string() << " is not a folder\n";
        return 1;
    }
    fs::path root = realFolder(options.root);
    fs::path replies = repliesFolder(root);
    fs::path files = filesFolder(root);

    // Signals are taken by one thread with sigwait; every other thread,
    // httplib's workers included, inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    auto reply = [&replies](const httplib::Request& request, httplib::Response& response) {
        answerReply(replies, request, response);
    };
    server.Get("/program_downloader.php", reply);
    server.Get("/distr/info", reply);
    server.Get(R"(/.*)", [&files](const httplib::Request& request, httplib::Response& response) {
        answerFile(files, request, response);
    });
    if (!options.quiet) {
        server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
            std::string range = request.get_header_value("Range");
            std::fprintf(stderr, "%s %s %s%s%s -> %d\n", request.remote_addr.c_str(), request.method.c_str(),
                         request.path.c_str(), range.empty() ? "" : " ", range.c_str(), response.status);
        });
    }

    int port = options.port;
    if (port == 0) {
        port = server.bind_to_any_port(options.host);
        if (port < 0) port = -1;
    } else if (!server.bind_to_port(options.host, port)) {
        port = -1;
    }
    if (port <= 0) {
        std::cerr << "veltrano-serve: cannot listen on " << options.host << ":" << options.port << '\n';
        return 1;
    }
    std::cout << port << std::endl;
    if (!options.quiet) {
        std::cerr << "veltrano-serve: serving " << root.string() << " on http://" << options.host << ":"
                  << port << "/\n";
    }

    std::atomic<bool> listenEnded{false};
    std::thread signalWaiter([&server, &stopSignals, &listenEnded] {
        int received = 0;
        sigwait(&stopSignals, &received);
        // httplib ignores stop() until its accept loop runs; a signal right
        // after start-up waits for it.
        while (!listenEnded && !server.is_running()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!listenEnded) server.stop();
    });
    bool clean = server.listen_after_bind();
    // Listening ended without a signal: wake the waiter so it can be joined.
    listenEnded = true;
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return clean ? 0 : 1;
}
