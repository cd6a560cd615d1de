#include "app/product_catalogue.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(ProductCatalogue, MatchesWholeCodesExactly) {
    struct Case {
        std::u16string code;
        uint32_t index;
    };
    const Case cases[] = {
        {u"vs", 1},
        {u"dm", 2},
        {u"arp", 3},
        {u"ar", 4},
        {u"sv", 5},
        {u"orveknavigator", 6},
        {u"", 0},
        {u"VS", 0},
        {u"Vs", 0},
        {u"vs ", 0},
        {u" vs", 0},
        {u"a", 0},
        {u"arpx", 0},
        {u"orvek_navigator", 0},
        {std::u16string(u"vs\0", 3), 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProductCatalogue(c.code).index, c.index) << c.code.size();
    }
}

TEST(ProductCatalogue, GivesTheRowOfItsIndex) {
    const ProductCatalogue arp(u"arp");
    EXPECT_EQ(arp.code(), u"arp");
    EXPECT_EQ(arp.displayName(), u"Veltrano App Refresher Pro");
    EXPECT_EQ(arp.slug(), u"veltrano_app_refresher_pro");

    EXPECT_FALSE(arp.usesBrowserEndpoint());

    const ProductCatalogue browser(u"orveknavigator");
    EXPECT_EQ(browser.index, 6u);
    EXPECT_TRUE(browser.usesBrowserEndpoint());
    EXPECT_EQ(browser.displayName(), u"Orvek Navigator");
    EXPECT_EQ(browser.slug(), u"orvek_navigator");

    // Every code leads back to its own row; only number 6 asks the browser's endpoint.
    ASSERT_EQ(ProductCatalogue::count(), 6u);
    for (uint32_t i = 1; i <= 6; ++i) {
        ProductCatalogue p;
        p.index = i;
        EXPECT_EQ(ProductCatalogue(p.code()).index, i);
        EXPECT_FALSE(p.displayName().empty());
        EXPECT_FALSE(p.slug().empty());
        EXPECT_EQ(p.usesBrowserEndpoint(), i == 6) << i;
    }
}

TEST(ProductCatalogue, NoProductGivesEmptyTexts) {
    for (uint32_t index : {0u, 7u, 0xFFFFFFFFu}) {
        ProductCatalogue p;
        p.index = index;
        EXPECT_EQ(p.code(), u"") << index;
        EXPECT_EQ(p.displayName(), u"") << index;
        EXPECT_EQ(p.slug(), u"") << index;
        EXPECT_FALSE(p.usesBrowserEndpoint()) << index;
    }
    EXPECT_EQ(ProductCatalogue().index, 0u);
}

}  // namespace
}  // namespace veltrano
