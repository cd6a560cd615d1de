/*
 * Reads the codes from the product catalogue afresh on each call; the lookup and the message text
 * both build on that list.
 */
#include "common/product_codes.h"

#include <algorithm>

#include "app/product_catalogue.h"
#include "support/text.h"

namespace veltrano::tools {

std::vector<std::string> productCodes() {
    std::vector<std::string> codes;
    // The catalogue numbers its products from 1.
    for (ProductCatalogue product; product.index < ProductCatalogue::count();) {
        // The index is raised before the code is read, so the last product, at count(), is
        // included.
        ++product.index;
        codes.push_back(utf16ToUtf8(product.code()));
    }
    return codes;
}

bool isKnownProductCode(std::string_view code) {
    const std::vector<std::string> codes = productCodes();
    return std::find(codes.begin(), codes.end(), code) != codes.end();
}

std::string productCodeList() {
    const std::vector<std::string> codes = productCodes();
    std::string list;
    for (std::size_t i = 0; i < codes.size(); ++i) {
        // Three codes read "a, b or c"; a single one gets no separator.
        if (i > 0) list += i + 1 == codes.size() ? " or " : ", ";
        list += codes[i];
    }
    return list;
}

}  // namespace veltrano::tools
