#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrano::tools {

// One row of a batch: the copy for one partner.
struct PartnerRow {
    int line = 0;  // 1-based line in the table, for messages
    std::string partnerId;
    std::string programId;
    std::string vid;
    std::string subalias;  // empty: the copy's name carries none
};

// Reads a table of partnerId,programId,vid[,subalias] rows: plain comma
// separated fields without quoting, an optional header row, blank lines
// skipped, CRLF line ends accepted. Throws std::invalid_argument naming the
// line of the first malformed row.
std::vector<PartnerRow> parsePartnerTable(std::string_view table);

// Throws std::invalid_argument when the subalias cannot travel in a file name
// as the installer reads it (between the first '+' and the next '.').
void checkSubalias(std::string_view subalias);

// The copy's file name: base + "+" + subalias + ".exe", or base + ".exe"
// without a subalias. Throws std::invalid_argument when the base holds a '+'
// (the installer would read a different subalias) or a '/'.
std::string copyFileName(std::string_view base, std::string_view subalias);

// What Windows compares when it looks a file name up: the name with every
// letter in upper case. Two copies whose names give the same key would be
// one file on Windows.
std::u16string windowsNameKey(std::string_view fileName);

}  // namespace veltrano::tools
