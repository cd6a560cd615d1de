#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano::tools {

// Where a signed Windows executable keeps its Authenticode signature: the
// certificate table the security directory points at. The Authenticode hash
// skips the PE checksum, the security directory entry and this table, so bytes
// added at the table's end (with both lengths grown to cover them) leave the
// signature valid.
struct CertificateTable {
    std::uint64_t checksumOffset = 0;    // the optional header's CheckSum field
    std::uint64_t directoryOffset = 0;   // the security directory entry (offset, size)
    std::uint64_t offset = 0;            // the table itself: a file offset, not an RVA
    std::uint64_t size = 0;
    std::uint64_t lastEntryOffset = 0;   // the last WIN_CERTIFICATE in the table
    std::uint32_t lastEntryLength = 0;   // its dwLength, header included

    std::uint64_t end() const { return offset + size; }
};

struct PeLayout {
    enum class Kind { NotPe, Unsigned, Signed };
    Kind kind = Kind::NotPe;
    CertificateTable table;  // only for Kind::Signed
};

// Reads the headers of a file's bytes. Bytes without the "MZ" and "PE\0\0"
// signatures are NotPe; a PE32 or PE32+ image without a security directory is
// Unsigned. Throws std::invalid_argument for a Windows executable whose
// headers contradict themselves or the file: fields pointing past the end, a
// certificate table overlapping the headers, a WIN_CERTIFICATE entry running
// past its table. Every field is bounds-checked; the table may end before the
// file does (the caller decides what that means).
PeLayout inspectPe(std::string_view bytes);

// Appends `tail` to a signed file whose certificate table ends at the end of
// the file, grows the last entry's dwLength and the security directory's size
// by its length and, when the file carries a PE checksum, recomputes it.
// `tail` must be a multiple of 8 bytes long, as entries are 8-byte aligned.
void growCertificateTable(std::string& bytes, const CertificateTable& table, std::string_view tail);

// The reverse: cuts the file at `newEnd` (inside the last entry) and shrinks
// both lengths by what was cut.
void shrinkCertificateTable(std::string& bytes, const CertificateTable& table, std::uint64_t newEnd);

// The PE checksum as Windows computes it: 16-bit one's-complement-style sum of
// the file with the CheckSum field taken as zero, plus the file length.
std::uint32_t peChecksum(std::string_view bytes, std::uint64_t checksumOffset);

}  // namespace veltrano::tools
