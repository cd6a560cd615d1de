// Range headers as veltrano-serve answers them: one range of a file, cut to
// the file where HTTP says so, the whole file where HTTP says to ignore the
// header, and 416 where nothing of the file can be given.

#include "serve/byte_range.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace veltrano::tools {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(AnswerRange, TableOfHeaders) {
    using Kind = ByteRangeAnswer::Kind;
    struct Case {
        std::string header;
        int64_t size;
        Kind kind;
        int64_t first = 0;  // with Partial
        int64_t last = 0;
    };
    const Case cases[] = {
        // What the installer and caches send.
        {"bytes=0-1048575", 3000000, Kind::Partial, 0, 1048575},
        {"bytes=1048576-2097151", 3000000, Kind::Partial, 1048576, 2097151},
        {"bytes=5-5", 10, Kind::Partial, 5, 5},
        {"bytes=9-9", 10, Kind::Partial, 9, 9},
        {"bytes=3-", 10, Kind::Partial, 3, 9},
        {"bytes=-4", 10, Kind::Partial, 6, 9},
        // An end past the file, however large, is cut to the file.
        {"bytes=3-10", 10, Kind::Partial, 3, 9},
        {"bytes=0-18446744073709551616", 10, Kind::Partial, 0, 9},
        {"bytes=0-99999999999999999999999999", 10, Kind::Partial, 0, 9},
        // A suffix longer than the file is the whole file, as a range.
        {"bytes=-11", 10, Kind::Partial, 0, 9},
        {"bytes=-" + std::to_string(kMax), 10, Kind::Partial, 0, 9},
        // The unit in any case, blanks around the numbers, as nginx reads them.
        {"Bytes=0-1", 10, Kind::Partial, 0, 1},
        {"BYTES=0-1", 10, Kind::Partial, 0, 1},
        {"bytes= 1 - 2 ", 10, Kind::Partial, 1, 2},
        {" bytes=1-2", 10, Kind::Partial, 1, 2},
        {"bytes=\t1-\t2", 10, Kind::Partial, 1, 2},

        // Nothing of the file: 416.
        {"bytes=10-", 10, Kind::Unsatisfiable},
        {"bytes=10-20", 10, Kind::Unsatisfiable},
        {"bytes=99999999999999999999-", 10, Kind::Unsatisfiable},
        {"bytes=5-3", 10, Kind::Unsatisfiable},
        {"bytes=-0", 10, Kind::Unsatisfiable},
        {"bytes=0-", 0, Kind::Unsatisfiable},
        {"bytes=-5", 0, Kind::Unsatisfiable},
        {"bytes=abc-", 10, Kind::Unsatisfiable},
        {"bytes=1-x", 10, Kind::Unsatisfiable},
        {"bytes=+1-2", 10, Kind::Unsatisfiable},
        {"bytes=--1", 10, Kind::Unsatisfiable},
        {"bytes=-", 10, Kind::Unsatisfiable},
        {"bytes=5", 10, Kind::Unsatisfiable},
        {"bytes=1 2-3", 10, Kind::Unsatisfiable},

        // The whole file: no header, an empty range set, another unit (which
        // HTTP says to ignore), or several ranges.
        {"", 10, Kind::Whole},
        {"bytes=", 10, Kind::Whole},
        {"bytes= ", 10, Kind::Whole},
        {"items=0-5", 10, Kind::Whole},
        {"bytes 0-5", 10, Kind::Whole},
        {"byte=0-5", 10, Kind::Whole},
        {"bytes=0-1,5-6", 10, Kind::Whole},
        {"bytes=0-1,", 10, Kind::Whole},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("\"" + c.header + "\" of " + std::to_string(c.size) + " bytes");
        const ByteRangeAnswer answer = answerRange(c.header, c.size);
        EXPECT_EQ(answer.kind, c.kind);
        if (c.kind != Kind::Partial) continue;
        EXPECT_EQ(answer.first, c.first);
        EXPECT_EQ(answer.last, c.last);
    }
}

}  // namespace
}  // namespace veltrano::tools
