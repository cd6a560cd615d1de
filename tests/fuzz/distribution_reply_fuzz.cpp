// Any reply body either reads, or fails with ErrorClass or std::runtime_error
// (a refused signature among them): nothing else escapes, nothing crashes,
// nothing grows without bound. Each body is read as an installer without
// keys reads it and as one with a key does.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "exchange/distribution_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<veltrano::ReplyPublicKey> keys =
        veltrano::parseReplyKeys("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
    const std::string body(reinterpret_cast<const char*>(data), size);
    for (const auto* trusted : {&keys, static_cast<const std::vector<veltrano::ReplyPublicKey>*>(nullptr)}) {
        try {
            veltrano::readDistributionReply(body, "vs",
                                            trusted ? *trusted : std::vector<veltrano::ReplyPublicKey>{},
                                            std::chrono::system_clock::time_point{});
        } catch (const veltrano::ErrorClass&) {
        } catch (const std::runtime_error&) {
        }
    }
    return 0;
}
