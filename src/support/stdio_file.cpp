/*
 * Wraps one C stdio stream that the object owns and closes, and builds a bounded whole-file read
 * on it. A failed read, write or flush sets a flag that stays set while the file is open, so a
 * caller may do several operations and ask once at the end, through good() or the result of
 * close().
 */
#include "support/stdio_file.h"

#include <utility>

namespace veltrano {

namespace {

std::FILE* openFile(const FilePath& path, StdioFile::Mode mode) {
#ifdef _WIN32
    const wchar_t* how = mode == StdioFile::Mode::Read       ? L"rb"
                         : mode == StdioFile::Mode::Truncate ? L"wb"
                                                             : L"ab";
    return _wfopen(path.c_str(), how);
#else
    const char* how = mode == StdioFile::Mode::Read ? "rb" : mode == StdioFile::Mode::Truncate ? "wb" : "ab";
    return std::fopen(path.c_str(), how);
#endif
}

}  // namespace

StdioFile::StdioFile(const FilePath& path, Mode mode) : file_(openFile(path, mode)) {}

StdioFile::~StdioFile() { close(); }

// The source is left closed with its flag cleared, so its destructor has nothing to close.
StdioFile::StdioFile(StdioFile&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), failed_(std::exchange(other.failed_, false)) {}

StdioFile& StdioFile::operator=(StdioFile&& other) noexcept {
    if (this != &other) {
        // The file held so far is closed first, or its stream would leak; the result of that close
        // is dropped.
        close();
        file_ = std::exchange(other.file_, nullptr);
        failed_ = std::exchange(other.failed_, false);
    }
    return *this;
}

bool StdioFile::read(void* data, std::size_t size) { return readSome(data, size) == size; }

std::size_t StdioFile::readSome(void* data, std::size_t size) {
    if (!file_ || size == 0) return 0;
    const std::size_t got = std::fread(data, 1, size, file_);
    // A short count alone may just be the end of the file; ferror tells a real failure apart.
    if (got < size && std::ferror(file_)) failed_ = true;
    return got;
}

bool StdioFile::write(std::string_view bytes) {
    if (!file_) return false;
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) failed_ = true;
    // Reports the flag, not just this call: after an earlier failure it is false even when these
    // bytes were taken.
    return !failed_;
}

bool StdioFile::flush() {
    if (!file_) return false;
    if (std::fflush(file_) != 0) failed_ = true;
    return !failed_;
}

bool StdioFile::seek(int64_t offset) {
    if (!file_ || offset < 0) return false;
#ifdef _WIN32
    return _fseeki64(file_, offset, SEEK_SET) == 0;
#else
    return fseeko(file_, static_cast<off_t>(offset), SEEK_SET) == 0;
#endif
}

int64_t StdioFile::size() {
    if (!file_) return -1;
#ifdef _WIN32
    const int64_t at = _ftelli64(file_);
    // Measures by moving to the end, then returns to the saved position so that the next read goes
    // on where it was. If that return fails, the answer is -1 although the length is known.
    if (at < 0 || _fseeki64(file_, 0, SEEK_END) != 0) return -1;
    const int64_t end = _ftelli64(file_);
    return _fseeki64(file_, at, SEEK_SET) == 0 ? end : -1;
#else
    const off_t at = ftello(file_);
    if (at < 0 || fseeko(file_, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file_);
    return fseeko(file_, at, SEEK_SET) == 0 ? static_cast<int64_t>(end) : -1;
#endif
}

bool StdioFile::close() {
    if (!file_) return false;
    // The pointer is cleared as the stream is handed over, since fclose ends the stream even when
    // it fails; a second close() finds null and returns false.
    const bool closed = std::fclose(std::exchange(file_, nullptr)) == 0;
    return closed && !std::exchange(failed_, false);
}

std::optional<std::string> readWholeFile(const FilePath& path, std::size_t limit) {
    StdioFile file(path, StdioFile::Mode::Read);
    if (!file.isOpen()) return std::nullopt;
    std::string text;
    char chunk[16 * 1024];
    for (;;) {
        const std::size_t got = file.readSome(chunk, sizeof chunk);
        // text never exceeds limit, so the subtraction cannot wrap. With a limit of 20000, a first
        // chunk of 16384 leaves 3616, and a second chunk of 3617 gives nothing.
        if (got > limit - text.size()) return std::nullopt;
        text.append(chunk, got);
        if (got < sizeof chunk) break;
    }
    // A short chunk ends the loop at the end of the file and on an error alike; only here are they
    // told apart.
    if (!file.good()) return std::nullopt;
    return text;
}

}  // namespace veltrano
