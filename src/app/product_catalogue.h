#pragma once

#include <cstdint>
#include <string>

namespace veltrano {

// One of the six products this installer knows, by number: 0 is none, 6 the
// browser (which has its own distribution endpoint).
class ProductCatalogue {
public:
    static constexpr uint32_t kBrowserIndex = 6;

    ProductCatalogue() = default;
    // The product whose code equals `code` exactly (case matters); none else.
    explicit ProductCatalogue(std::u16string code);

    uint32_t index = 0;

    // Empty for index 0 or a number beyond the table.
    std::u16string code() const;
    std::u16string displayName() const;
    std::u16string slug() const;
};

}  // namespace veltrano
