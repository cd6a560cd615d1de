// The checked start on POSIX: the file is read through one descriptor that
// stays open until the program has been started.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/locale/encoding_utf.hpp>
#include <cerrno>

#include "platform/platform.h"

namespace veltrano::platform {

// False stands alike for a file that cannot be opened, one that is not regular, a refusal by check
// and a failed start.
bool launchProgram(const std::u16string& path, const std::vector<std::u16string>& arguments,
                   const LaunchCheck& check) {
    const std::string file = boost::locale::conv::utf_to_utf<char>(path);
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool started = false;
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // All or nothing: after false the buffer may be partly filled. pread leaves the
        // descriptor's position alone, so ranges may be read in any order.
        const ReadFileRange read = [fd](int64_t offset, char* buffer, std::size_t length) {
            while (length > 0) {
                const ssize_t got = pread(fd, buffer, length, static_cast<off_t>(offset));
                if (got < 0 && errno == EINTR) continue;
                // Zero is the end of the file; without this the loop would never end.
                if (got <= 0) return false;
                // After 60 of 100 bytes at offset 0, 40 remain at offset 60.
                buffer += got;
                offset += got;
                length -= static_cast<std::size_t>(got);
            }
            return true;
        };
        if (check(static_cast<int64_t>(status.st_size), read)) started = launchProgram(path, arguments);
    }
    close(fd);
    return started;
}

}  // namespace veltrano::platform
