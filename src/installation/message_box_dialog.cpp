/*
 * Works in floating point so that halves round only once: left 0, widths 101 and 40 give 30.5,
 * hence 31.
 */
#include "installation/message_box_dialog.h"

#include <cmath>

namespace veltrano {

int CMessageBoxDialog::centredButtonX(int dialogLeft, int dialogWidth, int buttonWidth) {
    const double x = dialogLeft + dialogWidth / 2.0 - buttonWidth / 2.0;
    return static_cast<int>(std::lround(x));
}

}  // namespace veltrano
