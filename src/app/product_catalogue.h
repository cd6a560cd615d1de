#pragma once

#include <cstdint>
#include <string>

namespace veltrano {

// The products this installer knows, by number: 0 is none, 1 to count() the
// rows of the products file the build was configured with (the default file
// holds six; number 6, the browser, has its own distribution endpoint).
class ProductCatalogue {
public:
    ProductCatalogue() = default;
    // The product whose code equals `code` exactly (case matters); none else.
    explicit ProductCatalogue(std::u16string code);

    // How many products the catalogue holds.
    static uint32_t count();

    uint32_t index = 0;

    // Empty for index 0 or a number beyond the table.
    std::u16string code() const;
    std::u16string displayName() const;
    std::u16string slug() const;
    // Whether the product asks the browser's endpoint ("/distr/info") for its
    // distribution info instead of the catalogue's; false for no product.
    bool usesBrowserEndpoint() const;
};

}  // namespace veltrano
