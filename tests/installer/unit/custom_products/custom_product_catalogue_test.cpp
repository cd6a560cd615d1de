// The product catalogue as a publisher's own products file makes it: this
// test program is built with the catalogue of products.txt beside it instead
// of the build's, and so is every part of the installer and the tools it
// links, as an installer and its tools built from that file are.

#include <gtest/gtest.h>

#include "app/product_catalogue.h"
#include "common/product_codes.h"
#include "exchange/distribution_info.h"

namespace veltrano {
namespace {

TEST(CustomProductCatalogue, HoldsTheRowsOfItsProductsFile) {
    ASSERT_EQ(ProductCatalogue::count(), 2u);
    const ProductCatalogue browser(u"acmebrowser");
    EXPECT_EQ(browser.index, 1u);
    EXPECT_EQ(browser.displayName(), u"Браузер «Акме» \\ \"beta\"");
    EXPECT_EQ(browser.slug(), u"acme-browser");
    EXPECT_TRUE(browser.usesBrowserEndpoint());
    const ProductCatalogue cleaner(u"acme_cleaner");
    EXPECT_EQ(cleaner.index, 2u);
    EXPECT_EQ(cleaner.slug(), u"Acme_Cleaner");
    EXPECT_FALSE(cleaner.usesBrowserEndpoint());
    // The default file's products are not there.
    EXPECT_EQ(ProductCatalogue(u"vs").index, 0u);
    EXPECT_EQ(ProductCatalogue(u"orveknavigator").index, 0u);
}

TEST(CustomProductCatalogue, TheInstallerAndTheToolsAgree) {
    const BuildSettings settings{"catalogue.test", "browser.test", "", "https"};
    EXPECT_EQ(distributionEndpoint(ProductCatalogue(u"acmebrowser"), settings),
              "https://browser.test/distr/info");
    EXPECT_EQ(distributionEndpoint(ProductCatalogue(u"acme_cleaner"), settings),
              "https://catalogue.test/program_downloader.php");
    EXPECT_EQ(tools::productCodes(), (std::vector<std::string>{"acmebrowser", "acme_cleaner"}));
    EXPECT_EQ(tools::productCodeList(), "acmebrowser or acme_cleaner");
    EXPECT_FALSE(tools::isKnownProductCode("vs"));
}

}  // namespace
}  // namespace veltrano
