#include "frontends/win32/accessible_names.h"

// The annotation service's class and property ids are defined here, so that
// nothing links oleacc.dll: the service comes through COM.
#include <initguid.h>
// After <initguid.h>.
#include <oleacc.h>

namespace veltrano {

namespace {

void annotate(HWND window, const MSAAPROPID& property, const std::wstring* text) {
    IAccPropServices* services = nullptr;
    if (FAILED(CoCreateInstance(CLSID_AccPropServices, nullptr, CLSCTX_INPROC_SERVER, IID_IAccPropServices,
                                reinterpret_cast<void**>(&services)))) {
        return;
    }
    if (text) {
        services->SetHwndPropStr(window, OBJID_CLIENT, CHILDID_SELF, property,
                                 const_cast<wchar_t*>(text->c_str()));
    } else {
        MSAAPROPID properties[] = {PROPID_ACC_NAME, PROPID_ACC_DESCRIPTION};
        services->ClearHwndProps(window, OBJID_CLIENT, CHILDID_SELF, properties, 2);
    }
    services->Release();
}

}  // namespace

void setAccessibleName(HWND window, const std::wstring& name) { annotate(window, PROPID_ACC_NAME, &name); }

void setAccessibleDescription(HWND window, const std::wstring& description) {
    annotate(window, PROPID_ACC_DESCRIPTION, &description);
}

void clearAccessibleProperties(HWND window) { annotate(window, PROPID_ACC_NAME, nullptr); }

}  // namespace veltrano
