// Which products the tools know: the build's catalogue, a products file
// installed for the whole system, or one given on the command line.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "common/product_codes.h"
#include "testsupport/fixtures/temp_dir.h"

namespace veltrano::tools {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

// Back to the build's products for the next test.
struct ProductsInUseGuard {
    ~ProductsInUseGuard() { useProducts(std::nullopt, "/nonexistent/products.txt"); }
};

TEST(ProductsFile, TheDefaultFileGivesTheBuildsCatalogue) {
    ProductsInUseGuard guard;
    useProducts(std::nullopt, "/nonexistent/products.txt");
    const std::vector<ToolProduct> build = products();
    EXPECT_EQ(productSource(), "this build");
    const std::vector<ToolProduct> file =
        readProductsFile(fs::path(VELTRANO_SOURCE_DIR) / "src/app/products.txt");
    EXPECT_EQ(file, build);
    ASSERT_EQ(file.size(), 6u);
    EXPECT_TRUE(file[5].browserEndpoint);
    EXPECT_EQ(file[0].displayName, "Veltrano Sweeper");
}

TEST(ProductsFile, TheGivenFileBeforeTheSystemsBeforeTheBuilds) {
    ProductsInUseGuard guard;
    TempDir dir;
    const fs::path system = dir / "etc-products.txt";
    const fs::path given = dir / "given.txt";
    writeFile(given, "\xEF\xBB\xBFgiven_one catalogue given  Given One  \r\n");

    useProducts(std::nullopt, system);
    EXPECT_TRUE(isKnownProductCode("vs"));

    writeFile(system, "sys_a browser sys-a System A\n# comment\n  \nsys_b catalogue sys_b System \"B\"\n");
    useProducts(std::nullopt, system);
    EXPECT_EQ(productCodes(), (std::vector<std::string>{"sys_a", "sys_b"}));
    EXPECT_EQ(productSource(), "the products file " + system.string());
    EXPECT_FALSE(isKnownProductCode("vs"));
    ASSERT_NE(findProduct("sys_a"), nullptr);
    EXPECT_TRUE(findProduct("sys_a")->browserEndpoint);
    EXPECT_EQ(findProduct("sys_b")->displayName, "System \"B\"");
    EXPECT_EQ(unknownProductMessage("vs"),
              "unknown product code \"vs\" (sys_a or sys_b; from the products file " + system.string() + ")");

    useProducts(given, system);
    ASSERT_EQ(products().size(), 1u);
    EXPECT_EQ(products()[0], (ToolProduct{"given_one", false, "given", "Given One"}));

    // A given file that is not there is an error, never a quiet fallback.
    EXPECT_THROW(useProducts(dir / "missing.txt", system), std::runtime_error);

    // Nor is a faulty system file: every use says what is wrong with it, and
    // only the help text goes on.
    writeFile(system, "Sys_A browser sys-a System A\n");
    useProducts(std::nullopt, system);
    EXPECT_EQ(productCodeList(), "those of the products file " + system.string());
    try {
        isKnownProductCode("sys_a");
        ADD_FAILURE() << "a faulty products file was used";
    } catch (const std::runtime_error& e) {
        EXPECT_THAT(e.what(), ::testing::HasSubstr("products file " + system.string() +
                                                   ": line 1: the code "
                                                   "\"Sys_A\" holds capitals"));
    }
}

}  // namespace
}  // namespace veltrano::tools
