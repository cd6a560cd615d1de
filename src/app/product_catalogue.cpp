#include "app/product_catalogue.h"

#include <array>
#include <string_view>

namespace veltrano {

namespace {

struct Product {
    std::u16string_view code;
    std::u16string_view displayName;
    std::u16string_view slug;
};

// Row i holds product number i + 1.
constexpr std::array<Product, 6> kProducts{{
    {u"vs", u"Veltrano Sweeper", u"veltrano_sweeper"},
    {u"dm", u"Veltrano Device Mender", u"veltrano_device_mender"},
    {u"arp", u"Veltrano App Refresher Pro", u"veltrano_app_refresher_pro"},
    {u"ar", u"Veltrano App Refresher", u"veltrano_app_refresher"},
    {u"sv", u"Veltrano Snapvoyage", u"veltrano_snapvoyage"},
    {u"orveknavigator", u"Orvek Navigator", u"orvek_navigator"},
}};

const Product* row(uint32_t index) {
    if (index == 0 || index > kProducts.size()) return nullptr;
    return &kProducts[index - 1];
}

}  // namespace

ProductCatalogue::ProductCatalogue(std::u16string code) {
    for (std::size_t i = 0; i < kProducts.size(); ++i) {
        if (kProducts[i].code == code) {
            index = static_cast<uint32_t>(i + 1);
            return;
        }
    }
}

std::u16string ProductCatalogue::code() const {
    const Product* p = row(index);
    return p ? std::u16string(p->code) : std::u16string();
}

std::u16string ProductCatalogue::displayName() const {
    const Product* p = row(index);
    return p ? std::u16string(p->displayName) : std::u16string();
}

std::u16string ProductCatalogue::slug() const {
    const Product* p = row(index);
    return p ? std::u16string(p->slug) : std::u16string();
}

}  // namespace veltrano
