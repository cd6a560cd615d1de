#pragma once

// Windows executables made up byte by byte for the tests of veltrano-tag:
// small, but with every header field a signature checker reads.

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltrano::test {

inline void put16(std::string& bytes, std::size_t offset, std::uint16_t value) {
    for (int i = 0; i < 2; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

inline void put32(std::string& bytes, std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

inline void put64(std::string& bytes, std::size_t offset, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

inline std::uint32_t get32(const std::string& bytes, std::size_t offset) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= std::uint32_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    return value;
}

// Where the fields of windowsImage() lie.
inline constexpr std::size_t kPeOffset = 0x40;
inline constexpr std::size_t kOptionalHeader = kPeOffset + 24;
inline constexpr std::size_t kChecksumField = kOptionalHeader + 64;
inline constexpr std::size_t kCodeOffset = 0x200;
inline constexpr std::size_t kImageSize = 0x400;

// The security directory entry (offset, size) of the certificate table.
inline std::size_t securityDirectory(bool pe32plus) {
    return kOptionalHeader + (pe32plus ? 112 : 96) + 4 * 8;
}

// A minimal Windows image: DOS header, PE header, optional header with 16
// data directories, and one .text section holding a `ret`.
inline std::string windowsImage(bool pe32plus) {
    std::string b(kImageSize, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3c, kPeOffset);
    b.replace(kPeOffset, 4, std::string("PE\0\0", 4));
    const std::size_t coff = kPeOffset + 4;
    const std::uint16_t optionalSize = pe32plus ? 240 : 224;
    put16(b, coff, pe32plus ? 0x8664 : 0x14c);  // machine
    put16(b, coff + 2, 1);                      // sections
    put16(b, coff + 16, optionalSize);
    put16(b, coff + 18, pe32plus ? 0x22 : 0x102);  // executable image
    const std::size_t o = kOptionalHeader;
    put16(b, o, pe32plus ? 0x20b : 0x10b);
    b[o + 2] = 14;             // linker version
    put32(b, o + 4, 0x200);    // size of code
    put32(b, o + 16, 0x1000);  // entry point
    put32(b, o + 20, 0x1000);  // base of code
    if (pe32plus) {
        put64(b, o + 24, 0x140000000);
    } else {
        put32(b, o + 24, 0x1000);  // base of data
        put32(b, o + 28, 0x400000);
    }
    put32(b, o + 32, 0x1000);  // section alignment
    put32(b, o + 36, 0x200);   // file alignment
    put16(b, o + 40, 6);       // OS version
    put16(b, o + 48, 6);       // subsystem version
    put32(b, o + 56, 0x2000);  // size of image
    put32(b, o + 60, 0x200);   // size of headers
    put16(b, o + 68, 3);       // console
    put16(b, o + 70, 0x8140);
    if (pe32plus) {
        for (std::size_t field : {72, 88}) put64(b, o + field, 0x100000);  // stack, heap reserve
        for (std::size_t field : {80, 96}) put64(b, o + field, 0x1000);    // and commit
        put32(b, o + 108, 16);
    } else {
        for (std::size_t field : {72, 80}) put32(b, o + field, 0x100000);
        for (std::size_t field : {76, 84}) put32(b, o + field, 0x1000);
        put32(b, o + 92, 16);
    }
    const std::size_t section = o + optionalSize;
    b.replace(section, 5, ".text");
    put32(b, section + 8, 0x10);     // virtual size
    put32(b, section + 12, 0x1000);  // virtual address
    put32(b, section + 16, 0x200);   // raw size
    put32(b, section + 20, kCodeOffset);
    put32(b, section + 36, 0x60000020);  // code, execute, read
    b[kCodeOffset] = '\xc3';
    return b;
}

// One DER element with the shortest length encoding.
inline std::string der(unsigned char tag, const std::string& content) {
    std::string out(1, static_cast<char>(tag));
    if (content.size() < 0x80) {
        out += static_cast<char>(content.size());
    } else {
        std::string digits;
        for (std::size_t rest = content.size(); rest != 0; rest >>= 8)
            digits.insert(digits.begin(), static_cast<char>(rest & 0xff));
        out += static_cast<char>(0x80 | digits.size());
        out += digits;
    }
    return out + content;
}

// An unauthenticated attribute of made-up type 1.2.3.4 (standing in for a
// timestamp or a nested signature) whose value is `size` bytes of text.
inline std::string madeUpAttribute(std::size_t size = 20, char fill = 't') {
    return der(0x30, der(0x06, "\x2a\x03\x04") + der(0x31, der(0x04, std::string(size, fill))));
}

// A PKCS#7 ContentInfo of signed data with the shape of an Authenticode
// signature (version, digest algorithms, content, SignerInfos; a SignerInfo
// that ends with its encrypted digest and, when given, the unauthenticated
// attributes), its content made up: enough for veltrano-tag, not for a
// signature checker.
inline std::string madeUpSignature(const std::string& unauthenticatedAttributes = "") {
    const std::string nothing = der(0x30, "");
    std::string signer =
        der(0x02, "\x01") + nothing + nothing + nothing + der(0x04, "made-up encrypted digest");
    if (!unauthenticatedAttributes.empty()) signer += der(0xa1, unauthenticatedAttributes);
    const std::string signedData =
        der(0x02, "\x01") + der(0x31, "") + der(0x30, der(0x06, "\x2a\x03")) + der(0x31, der(0x30, signer));
    return der(0x30, der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02") + der(0xa0, der(0x30, signedData)));
}

// A WIN_CERTIFICATE holding `signature`, padded with NULs to 8 bytes as
// signing tools write it (dwLength covers the padding).
inline std::string certificateEntry(const std::string& signature) {
    std::string entry(8, '\0');
    entry += signature;
    entry.resize((entry.size() + 7) / 8 * 8, '\0');
    put32(entry, 0, static_cast<std::uint32_t>(entry.size()));
    put16(entry, 4, 0x200);  // revision 2.0
    put16(entry, 6, 2);      // PKCS#7 signed data
    return entry;
}

// Where madeUpSignedImage() keeps its certificate table: the security
// directory entry, and the table's one entry right after the image.
inline const std::size_t kTable = securityDirectory(true);
inline constexpr std::size_t kEntry = kImageSize;

// windowsImage(true) with a certificate table of one WIN_CERTIFICATE that
// holds `signature`.
inline std::string madeUpSignedImage(const std::string& signature = madeUpSignature()) {
    std::string b = windowsImage(true);
    const std::string entry = certificateEntry(signature);
    put32(b, kTable, kImageSize);
    put32(b, kTable + 4, static_cast<std::uint32_t>(entry.size()));
    return b + entry;
}

// The length of madeUpSignedImage()'s certificate entry.
inline const std::uint32_t kEntryLength =
    static_cast<std::uint32_t>(certificateEntry(madeUpSignature()).size());

// An MZ program without the PE signature: a DOS program, no certificate table.
inline std::string dosProgram() {
    std::string b = windowsImage(true);
    b[kPeOffset] = 'N';
    b[kPeOffset + 1] = 'E';
    return b;
}

}  // namespace veltrano::test
