#include "frontends/win32/win32_window.h"

#include <commctrl.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "frontends/win32/accessible_names.h"
#include "frontends/win32/dialog_layout.h"
#include "frontends/win32/resource.h"
#include "installation/message_box_dialog.h"

namespace veltrano {

namespace {

// The three private messages that carry the workflow's events, one id per
// kind; wParam holds a heap WorkflowEvent that the dialog procedure frees.
constexpr UINT WM_DOWNLOAD_PROGRESS = WM_APP + 0x10;
constexpr UINT WM_SET_STATUS_TEXT = WM_APP + 0x11;
constexpr UINT WM_CLOSE_DOWNLOADER = WM_APP + 0x12;

UINT messageOf(const WorkflowEvent& event) {
    constexpr UINT kIds[] = {WM_DOWNLOAD_PROGRESS, WM_SET_STATUS_TEXT, WM_CLOSE_DOWNLOADER};
    static_assert(std::variant_size_v<WorkflowEvent> == std::size(kIds));
    return kIds[event.index()];
}

// Asks the progress dialog, from another thread, to disable or enable itself
// around a notice that it owns.
constexpr UINT kDisableOwner = WM_APP + 0x20;
constexpr UINT kEnableOwner = WM_APP + 0x21;

static_assert(kResultOk == IDOK && kResultCancel == IDCANCEL);

std::wstring wide(std::u16string_view text) { return std::wstring(text.begin(), text.end()); }

// One message box run: what it shows, and its answer when it is not modal
// to the system's dialog manager.
struct BoxRun {
    const MessageBoxContent* content = nullptr;
    bool ownLoop = false;
    bool done = false;
    int result = kResultCancel;
    // Told the box's window once it exists, when set.
    HWND* window = nullptr;
};

void placeButtons(HWND box, const MessageBoxContent& content) {
    const HWND first = GetDlgItem(box, IDOK);
    const HWND second = GetDlgItem(box, IDCANCEL);
    ShowWindow(first, content.yesText.empty() ? SW_HIDE : SW_SHOW);
    SetWindowTextW(first, wide(content.yesText).c_str());
    if (!content.noText.empty()) {
        ShowWindow(second, SW_SHOW);
    } else {
        ShowWindow(second, SW_HIDE);
        // Alone, the first button is centred under the message: the box's
        // window rectangle in client coordinates decides, as the button's.
        RECT boxRect{}, buttonRect{};
        GetWindowRect(box, &boxRect);
        GetWindowRect(first, &buttonRect);
        MapWindowPoints(HWND_DESKTOP, box, reinterpret_cast<POINT*>(&boxRect), 2);
        MapWindowPoints(HWND_DESKTOP, box, reinterpret_cast<POINT*>(&buttonRect), 2);
        const int x = CMessageBoxDialog::centredButtonX(boxRect.left, boxRect.right - boxRect.left,
                                                        buttonRect.right - buttonRect.left);
        SetWindowPos(first, nullptr, x, buttonRect.top, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    SetWindowTextW(second, wide(content.noText).c_str());
    SetDlgItemTextW(box, IDC_MESSAGE_TEXT, wide(content.messageText).c_str());
    SetWindowTextW(box, wide(content.caption).c_str());
}

// Centred over the owner, as a message box is.
void centreOver(HWND box, HWND owner) {
    RECT boxRect{}, area{};
    GetWindowRect(box, &boxRect);
    if (!owner || !GetWindowRect(owner, &area)) SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    const int width = boxRect.right - boxRect.left;
    const int height = boxRect.bottom - boxRect.top;
    SetWindowPos(box, nullptr, area.left + (area.right - area.left - width) / 2,
                 area.top + (area.bottom - area.top - height) / 2, 0, 0,
                 SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// The window property that marks the progress dialog of the run holding an
// instance's lock.
std::wstring instanceProperty(std::u16string_view instance) { return L"VeltranoInstaller." + wide(instance); }

struct InstanceSearch {
    const std::wstring* property = nullptr;
    HWND found = nullptr;
};

BOOL CALLBACK findMarkedWindow(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<InstanceSearch*>(lParam);
    if (!GetPropW(window, search->property->c_str())) return TRUE;
    search->found = window;
    return FALSE;
}

// Keyboard focus starts on the default button: the first, or the second
// when the first is hidden, which then also answers Enter (a hidden button
// answers nothing). Screen readers read the message as the box's description
// when it opens, and the text control as itself.
void prepareForKeyboardAndScreenReaders(HWND box, const MessageBoxContent& content) {
    const bool firstShown = !content.yesText.empty();
    const int initial = firstShown || content.noText.empty() ? IDOK : IDCANCEL;
    SendMessageW(box, DM_SETDEFID, initial, 0);
    SetFocus(GetDlgItem(box, initial));
    setAccessibleDescription(box, wide(content.messageText));
}

INT_PTR CALLBACK messageBoxProc(HWND box, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            auto* run = reinterpret_cast<BoxRun*>(lParam);
            SetWindowLongPtrW(box, DWLP_USER, lParam);
            if (run->window) *run->window = box;
            takeOverDpiChanges(box);
            placeButtons(box, *run->content);
            centreOver(box, GetWindow(box, GW_OWNER));
            prepareForKeyboardAndScreenReaders(box, *run->content);
            return FALSE;  // the focus is set
        }
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            if (id != kResultOk && id != kResultCancel) return FALSE;
            auto* run = reinterpret_cast<BoxRun*>(GetWindowLongPtrW(box, DWLP_USER));
            if (run->ownLoop) {
                run->result = id;
                run->done = true;
            } else {
                EndDialog(box, id);
            }
            return TRUE;
        }
        case WM_DPICHANGED: {
            const auto instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(box, GWLP_HINSTANCE));
            if (!handleDpiChanged(box, instance, IDD_MESSAGE_BOX, wParam, lParam)) return FALSE;
            // The template puts the first button where two buttons have it.
            placeButtons(box, *reinterpret_cast<BoxRun*>(GetWindowLongPtrW(box, DWLP_USER))->content);
            return TRUE;
        }
        case WM_DESTROY:
            clearAccessibleProperties(box);
            return FALSE;
        case WM_NCDESTROY:
            releaseDialogFont(box);
            return FALSE;
        default:
            return FALSE;
    }
}

}  // namespace

namespace {

int runModalBox(HINSTANCE instance, HWND owner, const MessageBoxContent& content, HWND* window) {
    BoxRun run{&content};
    run.window = window;
    const INT_PTR result = DialogBoxParamW(instance, MAKEINTRESOURCEW(IDD_MESSAGE_BOX), owner, messageBoxProc,
                                           reinterpret_cast<LPARAM>(&run));
    return result == kResultOk ? kResultOk : kResultCancel;
}

}  // namespace

int runMessageBoxDialog(HINSTANCE instance, HWND owner, const MessageBoxContent& content) {
    return runModalBox(instance, owner, content, nullptr);
}

Win32Window::Win32Window(HINSTANCE instance)
    : instance_(instance), icon_(LoadIconW(instance, MAKEINTRESOURCEW(IDR_MAINFRAME))) {}

void Win32Window::setCaption(std::u16string_view caption) { SetWindowTextW(window_, wide(caption).c_str()); }

void Win32Window::setUpperText(std::u16string_view text) {
    SetDlgItemTextW(window_, IDC_STATUS_TEXT, wide(text).c_str());
    nameProgressBar();
}

void Win32Window::setLowerText(std::u16string_view text) {
    SetDlgItemTextW(window_, IDC_PROGRESS_TEXT, wide(text).c_str());
    nameProgressBar();
}

void Win32Window::nameProgressBar() {
    // After the upper line, which says what is being installed; before it
    // has a text, after the lower one ("Preparing to Install...").
    std::wstring name(1024, L'\0');
    name.resize(GetDlgItemTextW(window_, IDC_STATUS_TEXT, name.data(), static_cast<int>(name.size())));
    if (name.empty()) {
        name.resize(1024);
        name.resize(GetDlgItemTextW(window_, IDC_PROGRESS_TEXT, name.data(), static_cast<int>(name.size())));
    }
    if (name == progressBarName_) return;
    progressBarName_ = name;
    const HWND bar = GetDlgItem(window_, IDC_PROGRESS_BAR);
    setAccessibleName(bar, name);
    // Also its window text, which a progress bar does not draw, for the
    // accessibility clients that take a window's name from its text.
    SetWindowTextW(bar, name.c_str());
}

void Win32Window::setWindowIcons(HWND window) {
    // The icon's own image for each size the DPI asks for, rather than one
    // size scaled for both.
    const UINT dpi = windowDpi(window);
    const auto load = [&](int width, int height) {
        return static_cast<HICON>(LoadImageW(instance_, MAKEINTRESOURCEW(IDR_MAINFRAME), IMAGE_ICON,
                                             systemMetricForDpi(width, dpi), systemMetricForDpi(height, dpi),
                                             0));
    };
    const HICON big = load(SM_CXICON, SM_CYICON);
    const HICON small = load(SM_CXSMICON, SM_CYSMICON);
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(big ? big : icon_));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(small ? small : icon_));
    destroyWindowIcons();
    bigIcon_ = big;
    smallIcon_ = small;
}

void Win32Window::destroyWindowIcons() {
    for (HICON* icon : {&bigIcon_, &smallIcon_}) {
        if (*icon) DestroyIcon(*icon);
        *icon = nullptr;
    }
}

void Win32Window::setProgress(int32_t percent) {
    SendDlgItemMessageW(window_, IDC_PROGRESS_BAR, PBM_SETPOS, static_cast<WPARAM>(percent), 0);
}

void Win32Window::show() {
    const HWND window = window_;
    setWindowIcons(window);
    centreOver(window, nullptr);
    ShowWindow(window, SW_SHOW);
    if (const HMENU menu = GetSystemMenu(window, FALSE))
        EnableMenuItem(menu, SC_CLOSE, MF_BYCOMMAND | MF_ENABLED);
    SendDlgItemMessageW(window, IDC_PROGRESS_BAR, PBM_SETRANGE, 0, MAKELPARAM(0, 100));
    SendDlgItemMessageW(window, IDC_PROGRESS_BAR, PBM_SETSTEP, 1, 0);
}

void Win32Window::endDialog(int result) {
    turns_.close();
    // A box still open closes unanswered.
    if (uiBox_) EndDialog(uiBox_, kResultCancel);
    const HWND window = window_.exchange(nullptr);
    if (window) EndDialog(window, result);
}

bool Win32Window::post(WorkflowEvent event) {
    const HWND window = window_;
    if (!window) return false;
    // The event travels with the message: freed by the dialog procedure, or
    // here when the post fails. Messages still queued when the dialog ends
    // go with the process, which ends right afterwards.
    auto carried = std::make_unique<WorkflowEvent>(std::move(event));
    if (!PostMessageW(window, messageOf(*carried), reinterpret_cast<WPARAM>(carried.get()), 0)) return false;
    carried.release();
    return true;
}

int Win32Window::runMessageBox(const MessageBoxContent& box, std::stop_token abandon) {
    if (GetCurrentThreadId() != uiThread_) {
        const std::optional<MessageBoxTurns::Turn> turn = turns_.waitForTurn(abandon);
        return turn ? runBoxOnOtherThread(box, std::move(abandon)) : kResultCancel;
    }
    const std::optional<MessageBoxTurns::Turn> turn = turns_.openNow();
    if (!turn) return kResultCancel;
    const HWND outer = uiBox_;
    const int result = runModalBox(instance_, window_, box, &uiBox_);
    uiBox_ = outer;
    return result;
}

int Win32Window::runBoxOnOtherThread(const MessageBoxContent& box, std::stop_token abandon) {
    const HWND owner = window_;
    if (abandon.stop_requested() || !owner) return kResultCancel;
    // Signalled the moment the run is abandoned, so the loop below waits for
    // that and for its own window's messages at once.
    const HANDLE abandoned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!abandoned) return kResultCancel;
    const std::unique_ptr<void, decltype(&CloseHandle)> abandonedOwner(abandoned, &CloseHandle);
    const std::stop_callback signalAbandon(abandon, [abandoned] { SetEvent(abandoned); });
    BoxRun run{&box, true};
    const HWND dialog = CreateDialogParamW(instance_, MAKEINTRESOURCEW(IDD_MESSAGE_BOX), owner,
                                           messageBoxProc, reinterpret_cast<LPARAM>(&run));
    if (!dialog) return kResultCancel;
    PostMessageW(owner, kDisableOwner, 0, 0);
    ShowWindow(dialog, SW_SHOW);
    SetForegroundWindow(dialog);
    // Made hidden, the box takes the keyboard focus only now.
    SetFocus(GetDlgItem(dialog, static_cast<int>(LOWORD(SendMessageW(dialog, DM_GETDEFID, 0, 0)))));
    while (!run.done && !abandon.stop_requested()) {
        MsgWaitForMultipleObjects(1, &abandoned, FALSE, INFINITE, QS_ALLINPUT);
        MSG message;
        while (!run.done && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            if (!IsDialogMessageW(dialog, &message)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
    }
    // Hidden before it goes, so that closing it does not hand activation to
    // the owner synchronously.
    SetWindowPos(dialog, nullptr, 0, 0, 0, 0,
                 SWP_HIDEWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE | SWP_NOZORDER);
    DestroyWindow(dialog);
    PostMessageW(owner, kEnableOwner, 0, 0);
    return run.done ? run.result : kResultCancel;
}

int Win32Window::doModal(CUpdateProgressDlg& dialog) {
    dialog_ = &dialog;
    uiThread_ = GetCurrentThreadId();
    initError_ = nullptr;
    const INT_PTR result = DialogBoxParamW(instance_, MAKEINTRESOURCEW(IDD_PROGRESS), nullptr, progressProc,
                                           reinterpret_cast<LPARAM>(this));
    window_ = nullptr;
    destroyWindowIcons();
    // Messages still queued for the ended dialog went with its window; their
    // payloads are not freed, as the process ends right after.
    if (initError_) std::rethrow_exception(initError_);
    return static_cast<int>(result);
}

void Win32Window::showStartupError(std::u16string_view caption, std::u16string_view text) {
    MessageBoxW(nullptr, wide(text).c_str(), wide(caption).c_str(), MB_OK);
}

void Win32Window::markInstance(std::u16string_view instance) {
    // Removed by the system when the window is destroyed.
    SetPropW(window_, instanceProperty(instance).c_str(), reinterpret_cast<HANDLE>(1));
}

void Win32Window::showAlreadyRunning(std::u16string_view instance, std::u16string_view caption,
                                     std::u16string_view text) {
    const std::wstring property = instanceProperty(instance);
    InstanceSearch search{&property};
    EnumWindows(findMarkedWindow, reinterpret_cast<LPARAM>(&search));
    if (!search.found) {
        // The other run has no window (yet, or any more): say it instead.
        showStartupError(caption, text);
        return;
    }
    if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
    // The stop question or an error notice, when one is open over it.
    SetForegroundWindow(GetLastActivePopup(search.found));
}

INT_PTR CALLBACK Win32Window::progressProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) SetWindowLongPtrW(window, DWLP_USER, lParam);
    auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(window, DWLP_USER));
    return self ? self->handleProgressMessage(window, message, wParam, lParam) : FALSE;
}

INT_PTR Win32Window::handleProgressMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG:
            window_ = window;
            takeOverDpiChanges(window);
            // An error cannot travel through the system's dialog code: it is
            // kept, the dialog ends before it is ever shown, and doModal
            // raises it again.
            try {
                dialog_->OnInitDialog();
            } catch (...) {
                initError_ = std::current_exception();
                endDialog(-1);
                return TRUE;
            }
            // The keyboard focus starts on the progress bar, the one control
            // that says how the installation goes (the dialog has no buttons:
            // Esc and Alt+F4 ask to stop, Enter does nothing); a screen
            // reader reads its name and value.
            SetFocus(GetDlgItem(window, IDC_PROGRESS_BAR));
            return FALSE;
        case WM_DPICHANGED:
            if (!handleDpiChanged(window, instance_, IDD_PROGRESS, wParam, lParam)) return FALSE;
            setWindowIcons(window);
            return TRUE;
        case WM_DESTROY:
            clearAccessibleProperties(GetDlgItem(window, IDC_PROGRESS_BAR));
            return FALSE;
        case WM_NCDESTROY:
            releaseDialogFont(window);
            return FALSE;
        case WM_CLOSE:
            deliverClose();
            return TRUE;
        case WM_COMMAND:
            // Esc asks as the close box does; Enter does nothing: the dialog
            // has no buttons, and only its three ways out may end it.
            if (LOWORD(wParam) == IDCANCEL) deliverClose();
            return TRUE;
        case WM_DOWNLOAD_PROGRESS:
        case WM_SET_STATUS_TEXT:
        case WM_CLOSE_DOWNLOADER: {
            const std::unique_ptr<WorkflowEvent> event(reinterpret_cast<WorkflowEvent*>(wParam));
            dialog_->handleEvent(std::move(*event));
            SetWindowLongPtrW(window, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        case kDisableOwner:
            EnableWindow(window, FALSE);
            return TRUE;
        case kEnableOwner:
            EnableWindow(window, TRUE);
            return TRUE;
        case WM_PAINT:
            if (!IsIconic(window)) return FALSE;
            paintMinimised(window);
            return TRUE;
        case WM_QUERYDRAGICON:
            return reinterpret_cast<INT_PTR>(icon_);
        default:
            return FALSE;
    }
}

void Win32Window::deliverClose() {
    // Dropped while a box is open or due; held while the dialog handles it,
    // so that the stop question holds back a notice asked for meanwhile.
    if (const std::optional<MessageBoxTurns::Turn> turn = turns_.tryOpen()) dialog_->handleCloseRequest();
}

void Win32Window::paintMinimised(HWND window) {
    PAINTSTRUCT paint;
    const HDC dc = BeginPaint(window, &paint);
    SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
    RECT client{};
    GetClientRect(window, &client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    DrawIcon(dc, x, y, icon_);
    EndPaint(window, &paint);
}

}  // namespace veltrano
