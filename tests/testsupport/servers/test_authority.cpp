#include "testsupport/servers/test_authority.h"

#include <chrono>
#include <stdexcept>

#include "testsupport/process/program_runner.h"

namespace veltrano::test {

TestAuthority::TestAuthority(const std::filesystem::path& folder, const std::string& subjectAltName)
    : folder_(folder) {
    const ChildResult made = runChild(std::string(VELTRANO_SOURCE_DIR) + "/tests/tls/make-test-authority",
                                      {{folder.string(), subjectAltName}, {}}, std::chrono::seconds(120));
    if (made.exitStatus != 0) throw std::runtime_error("make-test-authority failed: " + made.err);
}

}  // namespace veltrano::test
