#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tag/payload_stamp.h"

namespace veltrano::tools {

// What an installer of this build makes of a tag, beyond reading it back:
// it looks the product up by programId (one of the products file's codes,
// exactly), hands on vid and partnerId, and reads no other name. A copy
// whose tag misses that says "Invalid installer!" or loses the partner's
// identifiers. veltrano-tag refuses such tags unless told to stamp them all
// the same (--force).

// Why no installer of this build would act on these entries as meant; nothing
// when it would. One reason, the first found.
std::optional<std::string> tagProblem(const std::vector<TagEntry>& entries);

// The same for a partner table's programId alone (the other names are fixed).
std::optional<std::string> programIdProblem(std::string_view programId);

// Whether the bytes begin an executable program: a Windows (PE) or Linux
// (ELF) image. Throws std::invalid_argument for a Windows image whose headers
// contradict themselves (see inspectPe).
bool isExecutableImage(std::string_view bytes);

}  // namespace veltrano::tools
