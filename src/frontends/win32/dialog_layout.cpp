#include "frontends/win32/dialog_layout.h"

#include <cstring>

namespace veltrano {

namespace {

// The font layOutForDpi gave a dialog's controls, kept on the dialog until
// the next layout or its end.
constexpr wchar_t kFontProperty[] = L"Veltrano.DialogFont";

// Reads a resource field by field; a read past its end makes it fail (and
// every later read yield zeros), never reads outside it.
class ResourceReader {
public:
    ResourceReader(const BYTE* data, size_t size) : data_(data), size_(size) {}

    bool ok() const { return ok_; }

    template <typename T>
    T read() {
        T value{};
        if (!ok_ || size_ - at_ < sizeof(T)) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }

    std::wstring text() {
        std::wstring out;
        for (WORD c = read<WORD>(); ok_ && c != 0; c = read<WORD>()) out += static_cast<wchar_t>(c);
        return out;
    }

    // A name or an ordinal (menu, class, title of the template).
    void skipNameOrOrdinal() {
        const WORD first = read<WORD>();
        if (first == 0xffff) {
            read<WORD>();
        } else if (first != 0) {
            text();
        }
    }

    void skip(size_t bytes) {
        if (!ok_ || size_ - at_ < bytes) {
            ok_ = false;
            return;
        }
        at_ += bytes;
    }

    // Items start at DWORD boundaries of the template.
    void alignToDword() { skip((4 - at_ % 4) % 4); }

private:
    const BYTE* data_;
    size_t size_;
    size_t at_ = 0;
    bool ok_ = true;
};

template <typename Function>
Function user32Function(const char* name) {
    const HMODULE user32 = GetModuleHandleW(L"user32.dll");
    return user32 ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)))
                  : nullptr;
}

// The window rectangle around a client area at `dpi`.
void adjustForDpi(RECT& frame, DWORD style, DWORD exStyle, UINT dpi) {
    using AdjustForDpi = BOOL(WINAPI*)(RECT*, DWORD, BOOL, DWORD, UINT);
    static const auto adjust = user32Function<AdjustForDpi>("AdjustWindowRectExForDpi");
    if (!adjust || !adjust(&frame, style, FALSE, exStyle, dpi))
        AdjustWindowRectEx(&frame, style, FALSE, exStyle);
}

}  // namespace

std::optional<DialogTemplate> loadDialogTemplate(HINSTANCE instance, int id) {
    const HRSRC resource = FindResourceW(instance, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
    const HGLOBAL loaded = resource ? LoadResource(instance, resource) : nullptr;
    const auto* data = loaded ? static_cast<const BYTE*>(LockResource(loaded)) : nullptr;
    if (!data) return std::nullopt;
    ResourceReader in(data, SizeofResource(instance, resource));
    DialogTemplate dialog;
    if (in.read<WORD>() != 1 || in.read<WORD>() != 0xffff) return std::nullopt;  // not DLGTEMPLATEEX
    in.read<DWORD>();                                                            // help id
    dialog.exStyle = in.read<DWORD>();
    dialog.style = in.read<DWORD>();
    const WORD count = in.read<WORD>();
    in.read<short>();  // x, y: the window is placed by its owner
    in.read<short>();
    dialog.width = in.read<short>();
    dialog.height = in.read<short>();
    in.skipNameOrOrdinal();  // menu
    in.skipNameOrOrdinal();  // window class
    in.text();               // caption
    if (dialog.style & DS_SETFONT) {
        dialog.pointSize = in.read<WORD>();
        dialog.weight = in.read<WORD>();
        dialog.italic = in.read<BYTE>() != 0;
        dialog.charset = in.read<BYTE>();
        dialog.typeface = in.text();
    }
    for (WORD i = 0; i < count && in.ok(); ++i) {
        in.alignToDword();
        DialogTemplate::Item item;
        in.read<DWORD>();  // help id
        in.read<DWORD>();  // extended style
        in.read<DWORD>();  // style
        item.x = in.read<short>();
        item.y = in.read<short>();
        item.width = in.read<short>();
        item.height = in.read<short>();
        item.id = static_cast<int>(in.read<DWORD>());
        in.skipNameOrOrdinal();    // class
        in.skipNameOrOrdinal();    // text
        in.skip(in.read<WORD>());  // creation data
        dialog.items.push_back(item);
    }
    if (!in.ok()) return std::nullopt;
    return dialog;
}

UINT windowDpi(HWND window) {
    using GetDpiForWindow = UINT(WINAPI*)(HWND);
    static const auto forWindow = user32Function<GetDpiForWindow>("GetDpiForWindow");
    if (forWindow && window) {
        if (const UINT dpi = forWindow(window)) return dpi;
    }
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

int systemMetricForDpi(int index, UINT dpi) {
    using GetMetricForDpi = int(WINAPI*)(int, UINT);
    static const auto forDpi = user32Function<GetMetricForDpi>("GetSystemMetricsForDpi");
    return forDpi ? forDpi(index, dpi) : GetSystemMetrics(index);
}

HFONT createDialogFont(const DialogTemplate& dialog, UINT dpi) {
    LOGFONTW font{};
    font.lfHeight = -MulDiv(dialog.pointSize, static_cast<int>(dpi), 72);
    font.lfWeight = dialog.weight;
    font.lfItalic = dialog.italic;
    font.lfCharSet = dialog.charset;
    std::wstring typeface = dialog.typeface;
    if ((dialog.style & DS_SHELLFONT) == DS_SHELLFONT && typeface == L"MS Shell Dlg")
        typeface = L"MS Shell Dlg 2";
    wcsncpy(font.lfFaceName, typeface.c_str(), LF_FACESIZE - 1);
    return CreateFontIndirectW(&font);
}

SIZE dialogBaseUnits(HFONT font) {
    // The width as the dialog manager measures it (GdiGetCharDimensions):
    // the Latin alphabet's average, rounded; the height is the font's.
    static const wchar_t alphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    const HDC dc = CreateCompatibleDC(nullptr);
    const HGDIOBJ previous = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SIZE extent{};
    GetTextExtentPoint32W(dc, alphabet, 52, &extent);
    SelectObject(dc, previous);
    DeleteDC(dc);
    return {(extent.cx / 26 + 1) / 2, metrics.tmHeight};
}

void layOutForDpi(HWND dialog, const DialogTemplate& layout, UINT dpi, const RECT& around) {
    const HFONT font = createDialogFont(layout, dpi);
    if (!font) return;
    const SIZE base = dialogBaseUnits(font);
    // Only the controls get the font: a dialog that is sent a font of its
    // own deletes it when it ends on some systems (Wine), and keeps the one
    // it was made with on others.
    for (const DialogTemplate::Item& item : layout.items) {
        const HWND control = GetDlgItem(dialog, item.id);
        if (!control) continue;
        SetWindowPos(control, nullptr, MulDiv(item.x, base.cx, 4), MulDiv(item.y, base.cy, 8),
                     MulDiv(item.width, base.cx, 4), MulDiv(item.height, base.cy, 8),
                     SWP_NOZORDER | SWP_NOACTIVATE);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    }
    const SIZE client{MulDiv(layout.width, base.cx, 4), MulDiv(layout.height, base.cy, 8)};
    RECT frame{0, 0, client.cx, client.cy};
    adjustForDpi(frame, static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_STYLE)),
                 static_cast<DWORD>(GetWindowLongPtrW(dialog, GWL_EXSTYLE)), dpi);
    SIZE size{frame.right - frame.left, frame.bottom - frame.top};
    const auto place = [&] {
        SetWindowPos(dialog, nullptr, (around.left + around.right - size.cx) / 2,
                     (around.top + around.bottom - size.cy) / 2, size.cx, size.cy,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    };
    place();
    // Where the frame is drawn at another DPI than the one asked for (a
    // system without per-monitor frames), the client area is corrected by
    // what it misses.
    RECT placed{};
    GetClientRect(dialog, &placed);
    if (placed.right != client.cx || placed.bottom != client.cy) {
        size.cx += client.cx - placed.right;
        size.cy += client.cy - placed.bottom;
        place();
    }
    releaseDialogFont(dialog);
    SetPropW(dialog, kFontProperty, font);
    RedrawWindow(dialog, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

bool handleDpiChanged(HWND dialog, HINSTANCE instance, int id, WPARAM wParam, LPARAM lParam) {
    const std::optional<DialogTemplate> layout = loadDialogTemplate(instance, id);
    const auto* suggested = reinterpret_cast<const RECT*>(lParam);
    if (!layout || !suggested) return false;
    layOutForDpi(dialog, *layout, LOWORD(wParam), *suggested);
    return true;
}

void takeOverDpiChanges(HWND dialog) {
    // DDC_DISABLE_ALL for both the mask and the values.
    using SetBehavior = BOOL(WINAPI*)(HWND, int, int);
    static const auto set = user32Function<SetBehavior>("SetDialogDpiChangeBehavior");
    if (set) set(dialog, 1, 1);
}

void releaseDialogFont(HWND dialog) {
    if (const HANDLE font = RemovePropW(dialog, kFontProperty)) DeleteObject(font);
}

}  // namespace veltrano
