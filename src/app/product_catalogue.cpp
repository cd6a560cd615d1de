#include "app/product_catalogue.h"

#include <iterator>
#include <string_view>

namespace veltrano {

namespace {

struct Product {
    std::u16string_view code;
    std::u16string_view displayName;
    std::u16string_view slug;
    bool browserEndpoint;
};

// Row i holds product number i + 1. The rows come from the products file
// given to the build (VELTRANO_PRODUCTS_FILE, cmake/VeltranoProducts.cmake),
// which checked them: codes and slugs unique, codes in lower case.
constexpr Product kProducts[] = {
#include "product_table.inc"
};

const Product* row(uint32_t index) {
    if (index == 0 || index > std::size(kProducts)) return nullptr;
    return &kProducts[index - 1];
}

}  // namespace

ProductCatalogue::ProductCatalogue(std::u16string code) {
    for (std::size_t i = 0; i < std::size(kProducts); ++i) {
        if (kProducts[i].code == code) {
            index = static_cast<uint32_t>(i + 1);
            return;
        }
    }
}

uint32_t ProductCatalogue::count() { return static_cast<uint32_t>(std::size(kProducts)); }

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

bool ProductCatalogue::usesBrowserEndpoint() const {
    const Product* p = row(index);
    return p && p->browserEndpoint;
}

}  // namespace veltrano
