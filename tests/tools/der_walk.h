#pragma once

// The tests' own reading of DER, independent of veltrano-tag's: every
// constructed element is opened and its children must fill it exactly, so a
// length that is off anywhere in a signature shows.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano::test {

struct DerNode {
    unsigned char tag = 0;
    std::size_t offset = 0;  // of the tag byte
    std::size_t header = 0;
    std::size_t length = 0;
    std::vector<DerNode> children;  // of a constructed element

    std::size_t content() const { return offset + header; }
    std::size_t end() const { return offset + header + length; }
};

// The element at `offset` with all it holds; throws std::runtime_error for
// anything that is not definite-length DER ending by `limit`.
inline DerNode readDer(std::string_view bytes, std::size_t offset, std::size_t limit) {
    auto fail = [&](const std::string& what) {
        return std::runtime_error("DER at offset " + std::to_string(offset) + ": " + what);
    };
    if (limit > bytes.size() || offset + 2 > limit) throw fail("cut off");
    DerNode node;
    node.offset = offset;
    node.tag = static_cast<unsigned char>(bytes[offset]);
    if ((node.tag & 0x1f) == 0x1f) throw fail("multi-byte tag");
    const unsigned char first = static_cast<unsigned char>(bytes[offset + 1]);
    node.header = 2;
    std::size_t length = first;
    if (first == 0x80) throw fail("indefinite length");
    if (first > 0x80) {
        const std::size_t count = first & 0x7f;
        if (count > 4 || offset + 2 + count > limit) throw fail("bad length of length");
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = length << 8 | static_cast<unsigned char>(bytes[offset + 2 + i]);
        if (length < 0x80 || (count > 1 && static_cast<unsigned char>(bytes[offset + 2]) == 0)) {
            throw fail("length not in its shortest form");
        }
        node.header += count;
    }
    if (length > limit - offset - node.header) throw fail("runs past its parent");
    node.length = length;
    if (node.tag & 0x20) {
        for (std::size_t at = node.content(); at < node.end(); at = node.children.back().end()) {
            node.children.push_back(readDer(bytes, at, node.end()));
        }
    }
    return node;
}

// The tags from `root` down its last children to a primitive element, and that element.
inline std::vector<const DerNode*> lastPath(const DerNode& root) {
    std::vector<const DerNode*> path{&root};
    while (!path.back()->children.empty()) path.push_back(&path.back()->children.back());
    return path;
}

}  // namespace veltrano::test
