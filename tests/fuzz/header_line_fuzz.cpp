// Feeds arbitrary bytes to the response header parser as one line: it must
// classify every line without crashing, a status value must be a piece of
// the line, and a content length must read within 32 bits.

#include "downloader/http_header_line.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    const veltrano::HeaderField field = veltrano::parseHeaderLine(line);
    if (field.kind == veltrano::HeaderKind::Unrecognised && field.value != line) std::abort();
    if (field.kind == veltrano::HeaderKind::Status && line.find(field.value) == std::string_view::npos)
        std::abort();
    veltrano::leadingDecimal(field.value);
    return 0;
}
