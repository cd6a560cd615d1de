#include <gtest/gtest.h>

#include "app/payload_tag.h"
#include "support/text.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano {
namespace {

// Copies handed to partners may be renamed by users to anything; the tag must
// be read also when the name has characters outside the ANSI code page.
TEST(PayloadTagWin32, ReadThroughAWidePath) {
    test::TempDir dir;
    const std::filesystem::path copy =
        dir.path() / pathFromWide(u"\u0443\u0441\u0442\u0430\u043D\u043E\u0432\u043A\u0430 \u4E2D+p1.exe");
    test::writeFile(copy, std::string(1000, 'x') + "PayloadInfo:partnerId=p100;programId=vs;vid=;");
    EXPECT_EQ(readPayloadValue(copy, "partnerId"), "p100");
    EXPECT_EQ(readPayloadValue(copy, "programId"), "vs");
    EXPECT_EQ(readPayloadValue(copy, "vid"), "");
    EXPECT_EQ(readPayloadValue(dir.path() / "missing.exe", "programId"), "");
}

}  // namespace
}  // namespace veltrano
