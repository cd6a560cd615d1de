#pragma once

#include <windows.h>

#include <string>

namespace veltrano {

// What screen readers say for a window where Windows' defaults would not say
// it: a name or a description put on the window through the system's dynamic
// annotation (IAccPropServices), which the system's accessibility proxies
// (Microsoft Active Accessibility and UI Automation) read before their own
// guess. Needs COM on the calling thread; without it, or where the system
// has no annotation service, nothing is annotated.
void setAccessibleName(HWND window, const std::wstring& name);
void setAccessibleDescription(HWND window, const std::wstring& description);

// From the window's WM_NCDESTROY: drops what was annotated on it.
void clearAccessibleProperties(HWND window);

}  // namespace veltrano
