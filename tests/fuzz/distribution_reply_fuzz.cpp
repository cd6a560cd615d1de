// Any reply body either reads, or fails with ErrorClass or std::runtime_error:
// nothing else escapes, nothing crashes, nothing grows without bound.
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "exchange/distribution_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        veltrano::parseDistributionReply(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const veltrano::ErrorClass&) {
    } catch (const std::runtime_error&) {
    }
    return 0;
}
