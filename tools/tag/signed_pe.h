#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace veltrano::tools {

// Where a signed Windows executable keeps its Authenticode signature: the
// certificate table the security directory points at. The Authenticode hash
// skips the PE checksum, the security directory entry and this table, so the
// signature's unauthenticated parts may change (with both lengths following)
// and the signature stays valid.
// A WIN_CERTIFICATE's header: dwLength, wRevision, wCertificateType.
inline constexpr std::uint64_t kCertificateHeaderSize = 8;

struct CertificateTable {
    std::uint64_t checksumOffset = 0;   // the optional header's CheckSum field
    std::uint64_t directoryOffset = 0;  // the security directory entry (offset, size)
    std::uint64_t offset = 0;           // the table itself: a file offset, not an RVA
    std::uint64_t size = 0;
    std::uint64_t lastEntryOffset = 0;  // the last WIN_CERTIFICATE in the table
    std::uint32_t lastEntryLength = 0;  // its dwLength, header included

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

// Puts `content` in place of what the last WIN_CERTIFICATE holds after its
// 8-byte header, in a file whose certificate table ends the file, followed by
// NUL bytes up to the next multiple of 8 (entries are 8-byte aligned; the
// entry's dwLength covers them, as signing tools write it). The entry's
// dwLength and the security directory's size follow, the file ends with the
// entry, and a non-zero PE checksum is recomputed.
void replaceLastCertificate(std::string& bytes, const CertificateTable& table, std::string_view content);

// The PE checksum as Windows computes it: 16-bit one's-complement-style sum of
// the file with the CheckSum field taken as zero, plus the file length.
std::uint32_t peChecksum(std::string_view bytes, std::uint64_t checksumOffset);

}  // namespace veltrano::tools
