// Feeds arbitrary bytes to the tag parser as a file's last bytes. Whatever it
// returns for a key must be text that the tag itself holds: a value never
// contains ';' and is a piece of the input.

#include "app/payload_tag.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view window(reinterpret_cast<const char*>(data), size);
    for (const char* key : {"vid", "partnerId", "programId", ""}) {
        const std::string value = veltrano::parsePayloadValue(window, key);
        if (value.find(';') != std::string::npos) std::abort();
        if (!value.empty() && window.find(value) == std::string_view::npos) std::abort();
    }
    return 0;
}
