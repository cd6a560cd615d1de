#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tools {

// The product codes the installer knows, as its product catalogue holds them
// (app/product_catalogue.h, made from the build's products file), in the
// catalogue's order. The tools take them from there so that they never accept
// or list a code an installer of the same build does not.
std::vector<std::string> productCodes();

// Whether an installer would know `code` (case matters, as in the tag).
bool isKnownProductCode(std::string_view code);

// The codes for messages and help texts: "vs, dm, arp, ar, sv or orveknavigator".
std::string productCodeList();

}  // namespace veltrano::tools
