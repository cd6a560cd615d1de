/*
 * Locates the certificate table of a Windows executable and rewrites its last entry. inspectPe()
 * walks from the DOS header through the COFF and optional headers to the security directory, then
 * along the certificate entries, and records the file offsets it finds in a CertificateTable.
 * replaceLastCertificate() relies on those offsets, so the table must come from inspectPe() on the
 * same bytes, unchanged since. It writes the content first, then the two lengths, and the checksum
 * last, because the checksum covers all of them.
 */
#include "tag/signed_pe.h"

#include <limits>
#include <stdexcept>

namespace veltrano::tools {

namespace {

constexpr std::uint16_t kPe32Magic = 0x10b;
constexpr std::uint16_t kPe32PlusMagic = 0x20b;
constexpr std::uint32_t kSecurityDirectory = 4;

// Every read goes through these: a field that does not lie wholly inside the
// file is a malformed header, never a read past the buffer.
std::uint64_t readLittleEndian(std::string_view bytes, std::uint64_t offset, unsigned width,
                               const char* field) {
    // Compares by subtraction because offset + width could wrap. In a 100-byte file a 4-byte field
    // passes at offset 96 and is refused at 97.
    if (offset > bytes.size() || bytes.size() - offset < width) {
        throw std::invalid_argument(std::string("the Windows executable is cut off inside its ") + field);
    }
    std::uint64_t value = 0;
    for (unsigned i = 0; i < width; ++i) {
        // The cast to unsigned char keeps bytes from 0x80 up from being sign-extended into the
        // higher bits. The bytes 0b 02 read as 0x20b.
        value |= std::uint64_t(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
    }
    return value;
}

std::uint16_t u16(std::string_view bytes, std::uint64_t offset, const char* field) {
    return static_cast<std::uint16_t>(readLittleEndian(bytes, offset, 2, field));
}

std::uint32_t u32(std::string_view bytes, std::uint64_t offset, const char* field) {
    return static_cast<std::uint32_t>(readLittleEndian(bytes, offset, 4, field));
}

void putU32(std::string& bytes, std::uint64_t offset, std::uint32_t value) {
    // A logic_error, not an invalid_argument: the offsets come from a CertificateTable, so a miss
    // is the caller's mistake and not a malformed file.
    if (offset > bytes.size() || bytes.size() - offset < 4) throw std::logic_error("PE field out of bounds");
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

std::invalid_argument malformed(const std::string& what) {
    return std::invalid_argument("the Windows executable's headers are inconsistent: " + what +
                                 "; refusing to tag it");
}

std::string hex(std::uint64_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // The loop body runs at least once, so zero gives "0x0" and not a bare "0x".
    do {
        out.insert(out.begin(), digits[value & 0xf]);
        value >>= 4;
    } while (value != 0);
    return "0x" + out;
}

void updateChecksum(std::string& bytes, const CertificateTable& table) {
    // A zero checksum means "not used"; only a file that carries one gets it
    // brought up to date (signature checkers warn about a stale one).
    if (u32(bytes, table.checksumOffset, "optional header") != 0) {
        putU32(bytes, table.checksumOffset, peChecksum(bytes, table.checksumOffset));
    }
}

}  // namespace

PeLayout inspectPe(std::string_view bytes) {
    PeLayout layout;
    if (bytes.size() < 2 || bytes[0] != 'M' || bytes[1] != 'Z') return layout;
    const std::uint64_t fileSize = bytes.size();

    // The field at 0x3c holds the file offset of the PE header. A file that starts with "MZ" but
    // ends before offset 0x40 throws here; it is not reported as NotPe.
    const std::uint64_t peOffset = u32(bytes, 0x3c, "DOS header");
    if (peOffset > fileSize || fileSize - peOffset < 4) {
        throw malformed("the PE header offset " + std::to_string(peOffset) +
                        " points past the end of the file (" + std::to_string(fileSize) + " bytes)");
    }
    // An MZ program without the PE signature (a DOS program) has no
    // certificate table: it is tagged like any other file.
    if (bytes.substr(peOffset, 4) != std::string_view("PE\0\0", 4)) return layout;

    const std::uint64_t coff = peOffset + 4;
    const std::uint64_t optionalSize = u16(bytes, coff + 16, "COFF header");
    // The COFF header is 20 bytes long, and its field at offset 16 gives the size of the optional
    // header that follows it.
    const std::uint64_t optional = coff + 20;
    if (optional > fileSize || fileSize - optional < optionalSize) {
        throw malformed("the optional header (" + std::to_string(optionalSize) + " bytes at offset " +
                        std::to_string(optional) + ") runs past the end of the file");
    }
    const std::uint16_t magic = u16(bytes, optional, "optional header");
    std::uint64_t countField = 0;
    std::uint64_t directories = 0;
    if (magic == kPe32Magic) {
        countField = 92;
        directories = 96;
    } else if (magic == kPe32PlusMagic) {
        // PE32+ lies 16 bytes further on: four stack and heap sizes grow by 4 bytes each, while
        // the wider image base is offset by the dropped BaseOfData field.
        countField = 108;
        directories = 112;
    } else {
        throw malformed("the optional header is neither PE32 nor PE32+ (magic " + hex(magic) + ")");
    }
    // Must come before the directory count is read and before the subtraction below, which would
    // wrap for a shorter header.
    if (optionalSize < directories) {
        throw malformed("the optional header is " + std::to_string(optionalSize) +
                        " bytes, too short for a " + (magic == kPe32Magic ? "PE32" : "PE32+") + " image");
    }
    const std::uint64_t count = u32(bytes, optional + countField, "optional header");
    // The count is held in 64 bits, so multiplying any 32-bit value by 8 cannot wrap. Sixteen
    // directories in a PE32 image need 96 + 128 = 224 bytes.
    if (count * 8 > optionalSize - directories) {
        throw malformed("the optional header lists " + std::to_string(count) +
                        " data directories but has room for " +
                        std::to_string((optionalSize - directories) / 8));
    }
    layout.kind = PeLayout::Kind::Unsigned;
    if (count <= kSecurityDirectory) return layout;

    CertificateTable table;
    // CheckSum sits at offset 64 in both PE32 and PE32+, so it needs no case of its own.
    table.checksumOffset = optional + 64;
    table.directoryOffset = optional + directories + 8 * kSecurityDirectory;
    table.offset = u32(bytes, table.directoryOffset, "security directory");
    table.size = u32(bytes, table.directoryOffset + 4, "security directory");
    if (table.offset == 0 && table.size == 0) return layout;
    if (table.offset == 0 || table.size == 0) {
        throw malformed("the security directory has offset " + std::to_string(table.offset) + " but size " +
                        std::to_string(table.size));
    }
    if (table.offset > fileSize || fileSize - table.offset < table.size) {
        throw malformed("the certificate table (" + std::to_string(table.size) + " bytes at offset " +
                        std::to_string(table.offset) + ") runs past the end of the file (" +
                        std::to_string(fileSize) + " bytes)");
    }
    if (table.offset < optional + optionalSize) {
        throw malformed("the certificate table at offset " + std::to_string(table.offset) +
                        " overlaps the headers");
    }
    // Entries follow each other at 8-byte aligned offsets; each step moves on
    // by at least 8 bytes, so the walk ends.
    const std::uint64_t end = table.end();
    std::uint64_t entry = table.offset;
    for (;;) {
        // `entry` is below `end` on every pass, as the table is not empty and the loop goes on
        // only while next < end, so the subtraction cannot wrap.
        if (end - entry < kCertificateHeaderSize) {
            throw malformed("the certificate table ends inside the header of the entry at offset " +
                            std::to_string(entry));
        }
        const std::uint32_t length = u32(bytes, entry, "certificate table");
        if (length < kCertificateHeaderSize || length > end - entry) {
            throw malformed("the certificate entry at offset " + std::to_string(entry) + " claims " +
                            std::to_string(length) + " bytes, but " + std::to_string(end - entry) +
                            " remain in its table");
        }
        // Rounds the length up to a multiple of 8, so 13 becomes 16. It is done in 64 bits because
        // a length close to 4 GiB would wrap to a small step in 32.
        const std::uint64_t next = entry + ((std::uint64_t(length) + 7) & ~std::uint64_t(7));
        // Uses >= because the table may end without the last entry's padding: a lone 21-byte entry
        // in a 21-byte table gives a step of 24.
        if (next >= end) {
            table.lastEntryOffset = entry;
            table.lastEntryLength = length;
            break;
        }
        entry = next;
    }
    layout.kind = PeLayout::Kind::Signed;
    layout.table = table;
    return layout;
}

void replaceLastCertificate(std::string& bytes, const CertificateTable& table, std::string_view content) {
    // The resize below cuts everything behind the last entry's header, which would also drop data
    // that follows the table.
    if (table.end() != bytes.size()) throw std::logic_error("the certificate table does not end the file");
    // The outer % 8 turns a padding of 8 into 0: 13 bytes of content get 3 NUL bytes, 16 get none.
    const std::uint64_t padding = (8 - content.size() % 8) % 8;
    const std::uint64_t entryLength = kCertificateHeaderSize + content.size() + padding;
    // Earlier entries keep their size. With the last entry 24 bytes into the table and 16 bytes of
    // content, the entry is 24 bytes and the table 48.
    const std::uint64_t tableSize = table.lastEntryOffset - table.offset + entryLength;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (entryLength > kMax || tableSize > kMax)
        throw std::invalid_argument("the certificate table would grow past 4 GiB");
    // Keeps the entry's 8-byte header, so its revision and type stay and only dwLength is
    // rewritten. The size checks come first, so those refusals leave `bytes` unchanged.
    bytes.resize(table.lastEntryOffset + kCertificateHeaderSize);
    bytes.append(content);
    bytes.append(padding, '\0');
    putU32(bytes, table.lastEntryOffset, static_cast<std::uint32_t>(entryLength));
    putU32(bytes, table.directoryOffset + 4, static_cast<std::uint32_t>(tableSize));
    updateChecksum(bytes, table);
}

std::uint32_t peChecksum(std::string_view bytes, std::uint64_t checksumOffset) {
    // The CheckSum field counts as zero, wherever it lies.
    auto byteAt = [&](std::uint64_t i) -> std::uint64_t {
        // An index past the end reads as zero, which pads a file of odd length to a whole 16-bit
        // word.
        if (i >= bytes.size() || (i >= checksumOffset && i - checksumOffset < 4)) return 0;
        return static_cast<unsigned char>(bytes[i]);
    };
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < bytes.size(); i += 2) {
        sum += byteAt(i) | (byteAt(i + 1) << 8);
        // Adds the carry back into the low 16 bits: 0xffff + 0x0002 = 0x10001 becomes 0x0002.
        sum = (sum & 0xffff) + (sum >> 16);
    }
    sum = (sum & 0xffff) + (sum >> 16);
    return static_cast<std::uint32_t>(sum + bytes.size());
}

}  // namespace veltrano::tools
