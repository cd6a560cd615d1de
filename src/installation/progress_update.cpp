/*
 * Keeps at most kTextUnits - 2 units of the text and zeroes the rest, so it stays terminated.
 */
#include <algorithm>

#include "installation/window.h"

namespace veltrano {

void ProgressUpdate::setText(std::u16string_view value) {
    const size_t kept = std::min(value.size(), kTextUnits - 2);
    std::copy_n(value.data(), kept, text);
    std::fill(text + kept, text + kTextUnits, u'\0');
}

}  // namespace veltrano
