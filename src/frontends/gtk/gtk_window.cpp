#include "frontends/gtk/gtk_window.h"

#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

#include "installation/progress_dialog.h"
#include "installation/ui_dispatcher.h"
#include "support/text.h"

namespace veltrano {

namespace {

constexpr int kWindowWidth = 380;

class GtkProgressWindow;

// What idle callbacks queued from other threads hold: they may run after the
// window is gone, and then find no window here. Read and cleared on the
// user-interface thread only.
struct Liveness {
    // Set by the window's constructor and nulled by its destructor; it does not own the window.
    GtkProgressWindow* window = nullptr;
};

class GtkProgressWindow : public Window {
public:
    GtkProgressWindow();
    ~GtkProgressWindow() override;

    void setCaption(std::u16string_view caption) override {
        gtk_window_set_title(GTK_WINDOW(window_), utf16ToUtf8(caption).c_str());
    }
    void setUpperText(std::u16string_view text) override {
        gtk_label_set_text(GTK_LABEL(upper_), utf16ToUtf8(text).c_str());
    }
    void setLowerText(std::u16string_view text) override {
        gtk_label_set_text(GTK_LABEL(lower_), utf16ToUtf8(text).c_str());
    }
    void setProgress(int32_t percent) override {
        const int32_t clamped = percent < 0 ? 0 : (percent > 100 ? 100 : percent);
        gtk_progress_bar_set_fraction(GTK_PROGRESS_BAR(bar_), clamped / 100.0);
    }
    void show() override {
        gtk_widget_show_all(window_);
        gtk_window_present(GTK_WINDOW(window_));
    }
    void endDialog(int result) override;
    bool post(WorkflowEvent event) override { return dispatcher_.post(std::move(event)); }
    int runMessageBox(const MessageBoxContent& box, std::stop_token abandon) override {
        return dispatcher_.runMessageBox(box, std::move(abandon));
    }
    int doModal(CUpdateProgressDlg& dialog) override;
    void showStartupError(std::u16string_view caption, std::u16string_view text) override;

    void deliver() { dispatcher_.deliver(); }

private:
    static gboolean onDelete(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer);
    // Draws one box as a GTK message dialog over the progress window; the
    // dispatcher decides when a box is shown.
    int runBox(const MessageBoxContent& box);

    // Each queued callback holds its own share, so the record outlives the window for as long as a
    // callback is pending.
    std::shared_ptr<Liveness> liveness_;
    UiDispatcher dispatcher_;
    // The window holds a reference of its own here; the labels and the bar below are owned by
    // their container and go when the window is destroyed.
    GtkWidget* window_ = nullptr;
    GtkWidget* upper_ = nullptr;
    GtkWidget* lower_ = nullptr;
    GtkWidget* bar_ = nullptr;
    GMainLoop* loop_ = nullptr;
    // The innermost open message box, or null; endDialog uses it to close a box that is still
    // waiting.
    GtkWidget* openBox_ = nullptr;
};

gboolean deliverOnUiThread(gpointer data) {
    auto* liveness = static_cast<std::shared_ptr<Liveness>*>(data);
    if (GtkProgressWindow* window = (*liveness)->window) window->deliver();
    // Runs once per wake-up. GLib then calls freeLiveness, which deletes the heap copy of the
    // shared pointer, whether or not the window was still there.
    return G_SOURCE_REMOVE;
}

void freeLiveness(gpointer data) { delete static_cast<std::shared_ptr<Liveness>*>(data); }

GtkProgressWindow::GtkProgressWindow()
    : liveness_(std::make_shared<Liveness>()),
      dispatcher_([this](const MessageBoxContent& box) { return runBox(box); }) {
    liveness_->window = this;
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK keeps its own reference to a top-level window. This one keeps the pointer valid until
    // the destructor gives it back.
    g_object_ref_sink(window_);
    gtk_window_set_title(GTK_WINDOW(window_), "caption");
    gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
    gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
    gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, -1);
    gtk_window_set_icon_name(GTK_WINDOW(window_), "system-software-install");

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(box), 12);
    upper_ = gtk_label_new("");
    lower_ = gtk_label_new("");
    for (GtkWidget* label : {upper_, lower_}) {
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        // Long text is shortened with an ellipsis; otherwise the label would ask for its full
        // width and widen this fixed-size window.
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
    }
    bar_ = gtk_progress_bar_new();
    gtk_box_pack_start(GTK_BOX(box), bar_, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    g_signal_connect(window_, "delete-event", G_CALLBACK(onDelete), this);
    g_signal_connect(window_, "key-press-event", G_CALLBACK(onKey), this);

    // Captures the shared record and not this, so a callback that runs late has no dangling window
    // pointer to follow.
    dispatcher_.setWakeup([liveness = liveness_] {
        // From any thread: one idle callback per message, run in order by
        // the default main context.
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, deliverOnUiThread,
                                   new std::shared_ptr<Liveness>(liveness), freeLiveness);
    });
    loop_ = g_main_loop_new(nullptr, FALSE);
}

GtkProgressWindow::~GtkProgressWindow() {
    dispatcher_.finish();
    dispatcher_.setWakeup(nullptr);
    // Cleared before the widgets go, so a callback still in the queue finds null and does nothing.
    liveness_->window = nullptr;
    gtk_widget_destroy(window_);
    g_object_unref(window_);
    g_main_loop_unref(loop_);
}

gboolean GtkProgressWindow::onDelete(GtkWidget*, GdkEvent*, gpointer self) {
    // The close box is the stop request; the window itself stays until the
    // dialog ends.
    static_cast<GtkProgressWindow*>(self)->dispatcher_.deliverClose();
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

gboolean GtkProgressWindow::onKey(GtkWidget*, GdkEventKey* event, gpointer) {
    // Enter and Esc must not end the window behind the workflow's back.
    switch (event->keyval) {
        case GDK_KEY_Escape:
        case GDK_KEY_Return:
        case GDK_KEY_KP_Enter:
            // TRUE consumes the key before the window's own handling sees it. Message boxes are
            // separate windows, so Enter and Esc still work there.
            return TRUE;
        default:
            return FALSE;
    }
}

void GtkProgressWindow::endDialog(int result) {
    dispatcher_.endDialog(result);
    // An open box closes unanswered.
    if (openBox_) gtk_dialog_response(GTK_DIALOG(openBox_), GTK_RESPONSE_DELETE_EVENT);
    // Only marks the loop as finished; doModal goes on once any nested box loop has returned.
    g_main_loop_quit(loop_);
}

int GtkProgressWindow::runBox(const MessageBoxContent& box) {
    GtkWindow* parent = GTK_WINDOW(window_);
    // The text is passed as an argument to "%s", so a percent sign in a message is not taken for a
    // format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_OTHER, GTK_BUTTONS_NONE, "%s", utf16ToUtf8(box.messageText).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), utf16ToUtf8(box.caption).c_str());
    GtkWidget* first = nullptr;
    if (!box.yesText.empty())
        first = gtk_dialog_add_button(GTK_DIALOG(dialog), utf16ToUtf8(box.yesText).c_str(), kResultOk);
    if (!box.noText.empty()) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), utf16ToUtf8(box.noText).c_str(), kResultCancel);
    } else if (first) {
        // Alone, the first button sits in the middle.
        gtk_widget_set_halign(gtk_widget_get_parent(first), GTK_ALIGN_CENTER);
    }
    // Enter then picks the first button, as an empty line does in the console prompt.
    if (first) gtk_dialog_set_default_response(GTK_DIALOG(dialog), kResultOk);
    gtk_window_set_position(GTK_WINDOW(dialog), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);

    // A message delivered while this box runs can open another one. Remembering the outer box lets
    // endDialog find it again after the inner one closes.
    GtkWidget* outer = openBox_;
    openBox_ = dialog;
    const int response = gtk_dialog_run(GTK_DIALOG(dialog));
    openBox_ = outer;
    gtk_widget_destroy(dialog);
    // Anything but the first button counts as cancel, including Esc, the box's close button and
    // the response sent by endDialog.
    return response == kResultOk ? kResultOk : kResultCancel;
}

int GtkProgressWindow::doModal(CUpdateProgressDlg& dialog) {
    dispatcher_.begin(dialog);
    dialog.OnInitDialog();
    // OnInitDialog may already have ended the dialog. A quit made before the loop starts is
    // forgotten by g_main_loop_run, which would then wait with nothing left to stop it.
    if (!dispatcher_.ended()) g_main_loop_run(loop_);
    // Hiding needs event processing to show on screen, and the loop has stopped, so the pending
    // events are worked off below before returning.
    gtk_widget_hide(window_);
    dispatcher_.finish();
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
    return dispatcher_.result();
}

// Uses neither the progress window nor the dispatcher, so it needs no doModal around it; it blocks
// until the user closes the box.
void GtkProgressWindow::showStartupError(std::u16string_view caption, std::u16string_view text) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_OK,
                                               "%s", utf16ToUtf8(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), utf16ToUtf8(caption).c_str());
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
}

}  // namespace

std::unique_ptr<Window> makeGtkWindow(int& argc, char**& argv) {
    // Must succeed before any widget is created, so the constructor runs only after it. GTK
    // removes the options it recognises from argc and argv, which is why both come by reference.
    if (!gtk_init_check(&argc, &argv)) return nullptr;
    return std::make_unique<GtkProgressWindow>();
}

}  // namespace veltrano
