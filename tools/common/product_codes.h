#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/command_line.h"

namespace veltrano::tools {

// The products the tools know: by default those of the installer's product
// catalogue (app/product_catalogue.h, made from the build's products file),
// so that they never accept or list a code an installer of the same build
// does not. A publisher whose installers were built from a products file of
// its own gives the tools that file (--products FILE), or installs it as
// kSystemProductsFile, which the tools read when it is present.
struct ToolProduct {
    std::string code;
    bool browserEndpoint = false;  // asks /distr/info instead of /program_downloader.php
    std::string slug;
    std::string displayName;

    bool operator==(const ToolProduct&) const = default;
};

// Where the Debian package installs the default products file, and where the
// tools look for a publisher's own.
inline constexpr std::string_view kSystemProductsFile = "/etc/veltrano/products.txt";

// The rows of a products file, checked with the rules the build applies to
// it (cmake/VeltranoProducts.cmake): the same format, the same refusals.
// Throws std::runtime_error "products file PATH: line N: WHAT".
std::vector<ToolProduct> parseProductsFile(std::string_view text, const std::string& path);
std::vector<ToolProduct> readProductsFile(const std::filesystem::path& path);

// Chooses the products every later call below answers from: `given` (from
// --products) when set, else `systemFile` when it exists, else the build's
// catalogue. A `given` file that cannot be used throws as readProductsFile
// does; a faulty `systemFile` makes every later call but productSource and
// productCodeList throw that instead, so that a help text still shows.
// Without a call, the first use chooses as if called with no file and
// kSystemProductsFile.
void useProducts(const std::optional<std::filesystem::path>& given,
                 const std::filesystem::path& systemFile = std::filesystem::path(kSystemProductsFile));

// The option every tool that takes product codes has, and useProducts with
// its value (or none).
inline constexpr OptionSpec kProductsOption{"--products", true};
void useProductsOption(const Arguments& args);

// Where the products in use come from, for messages: "this build" or
// "the products file PATH".
std::string productSource();

const std::vector<ToolProduct>& products();
// The product with exactly this code (case matters, as in the tag); none else.
const ToolProduct* findProduct(std::string_view code);

// The product codes in order.
std::vector<std::string> productCodes();

// Whether an installer would know `code` (case matters, as in the tag).
bool isKnownProductCode(std::string_view code);

// The codes for messages and help texts: "vs, dm, arp, ar, sv or orveknavigator".
std::string productCodeList();

// "unknown product code "x" (vs, ... or orveknavigator)", with "; from the
// products file F" when the products come from one,
// for a code that is none of them.
std::string unknownProductMessage(std::string_view code);

}  // namespace veltrano::tools
