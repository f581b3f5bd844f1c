#include "tray/gtk/GtkDialogs.h"

#include "tray/gtk/Latin1.h"

#include <gtk/gtk.h>

namespace {

gint RunDialog(GtkMessageType type, GtkButtonsType buttons, const std::string& text, const std::string& caption) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s",
                                               Utf8FromLatin1(text).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), Utf8FromLatin1(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

} // namespace

void GtkDialogs::ShowError(const std::string& text, const std::string& caption) {
    RunDialog(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, text, caption);
}

bool GtkDialogs::AskYesNo(const std::string& text, const std::string& caption) {
    return RunDialog(GTK_MESSAGE_QUESTION, GTK_BUTTONS_YES_NO, text, caption) == GTK_RESPONSE_YES;
}
