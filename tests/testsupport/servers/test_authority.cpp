/*
 * Runs the make-test-authority script from the source tree with the folder and the certificate's
 * names as arguments, and throws with the script's error output if it exits with anything but
 * zero.
 */
#include "testsupport/servers/test_authority.h"

#include <chrono>
#include <stdexcept>

#include "testsupport/process/program.h"

namespace veltrano::test {

TestAuthority::TestAuthority(const std::filesystem::path& folder, const std::string& subjectAltName)
    : folder_(folder) {
    const ProgramResult made =
        runProgram(std::string(VELTRANO_SOURCE_DIR) + "/tests/tls/make-test-authority",
                   {.arguments = {folder.string(), subjectAltName}}, std::chrono::seconds(120));
    if (made.exitCode != 0) throw std::runtime_error("make-test-authority failed: " + made.err);
}

}  // namespace veltrano::test
