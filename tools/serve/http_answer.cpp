/*
 * Closes the descriptor behind a file answer and names the HTTP statuses. OpenFile cannot be
 * copied, so answers share one through a shared_ptr and the descriptor is closed once, with the
 * last of them.
 */
#include "serve/http_answer.h"

#include <unistd.h>

namespace veltrano::tools {

OpenFile::~OpenFile() {
    if (fd_ >= 0) close(fd_);
}

// Returns string literals, so the caller frees nothing; a status not listed gives "Unknown", never
// null.
const char* reasonPhrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 206:
            return "Partial Content";
        case 304:
            return "Not Modified";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 413:
            return "Content Too Large";
        case 416:
            return "Range Not Satisfiable";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        default:
            return "Unknown";
    }
}

}  // namespace veltrano::tools
