#pragma once

#include <memory>

#include "installation/window.h"

namespace veltrano {

// The GTK 3 front end: the progress window (title, two lines, progress bar;
// its close box asks the stop question, Enter and Esc do nothing) and GTK
// message dialogs with the installer's own button texts. Messages from other
// threads reach the GTK main context as idle callbacks. Null when GTK cannot
// open a display.
std::unique_ptr<Window> makeGtkWindow(int& argc, char**& argv);

}  // namespace veltrano
