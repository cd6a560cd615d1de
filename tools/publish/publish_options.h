#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace veltrano::tools {

// What a veltrano-publish run is asked to do.
struct PublishOptions {
    std::filesystem::path installer;
    std::string version;
    std::vector<std::string> servers;
    std::string fileUrl;
    int32_t blockSize = 1 << 20;
    std::filesystem::path output;
    std::filesystem::path published;
    std::string product;
    unsigned threads = 0;  // 0: one per processor
    std::filesystem::path signingKey;
    int32_t validDays = 0;  // 0: the reply does not expire
};

// The options of a publish run (without keygen or verify), for parseArguments.
// Its "--version" takes the reply's version text.
std::span<const OptionSpec> publishOptionSpecs();

// The run's options from its command line. Throws UsageError for what is
// missing, malformed or does not go together, and for a product code no
// installer knows; std::invalid_argument for a file url or server the
// installer could not use (blanks or control characters, a scheme other
// than http or https, a "//" between server and path, and with --published a
// path that would leave the files folder).
PublishOptions readPublishOptions(const Arguments& args);

}  // namespace veltrano::tools
