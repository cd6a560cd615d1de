#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "common/command_line.h"

namespace veltrano::tools {

// How long a signed reply stays valid unless --valid-for says otherwise:
// renewed daily, it keeps six days in hand, and a captured reply outlives
// its replacement by a week at most.
inline constexpr int32_t kDefaultValidDays = 7;
// Longest validity: a reply meant to be replaced only every few years still fits.
inline constexpr int32_t kMaxValidDays = 3650;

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
    unsigned threads = 0;                            // 0: one per processor
    std::vector<std::filesystem::path> signingKeys;  // none: unsigned
    // Sign the release's own values too ("release-signatures"); kept offline.
    std::vector<std::filesystem::path> releaseKeys;
    int32_t validDays = kDefaultValidDays;  // of a signed reply
    bool force = false;                     // overwrite a different file at the file url
    bool stage = false;                     // reply to the staged folder, for go-live
};

// The options of a publish run (without keygen or verify), for parseArguments.
// Its "--version" takes the reply's version text.
std::span<const OptionSpec> publishOptionSpecs();

// The run's options from its command line. Throws UsageError for what is
// missing, malformed or does not go together, and for a product code no
// installer of this build knows; std::invalid_argument for a file url or server the
// installer could not use (blanks or control characters, a scheme other
// than http or https, a "//" between server and path, and with --published a
// path that would leave the files folder).
PublishOptions readPublishOptions(const Arguments& args);

}  // namespace veltrano::tools
