#include "tray/gtk/GtkDialogs.h"

#include "tray/gtk/Latin1.h"

#include <gtk/gtk.h>

namespace {

// The buttons are named here, in the texts' language: GTK's own stock
// buttons follow the desktop's locale and would say "Yes" to a German question.
gint RunDialog(GtkMessageType type, bool yesNo, const std::string& text, const std::string& caption) {
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", Utf8FromLatin1(text).c_str());
    if (yesNo)
        gtk_dialog_add_buttons(GTK_DIALOG(dialog), "_Nein", GTK_RESPONSE_NO, "_Ja", GTK_RESPONSE_YES, nullptr);
    else
        gtk_dialog_add_button(GTK_DIALOG(dialog), "_OK", GTK_RESPONSE_OK);
    gtk_window_set_title(GTK_WINDOW(dialog), Utf8FromLatin1(caption).c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const gint response = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return response;
}

} // namespace

void GtkDialogs::ShowError(const std::string& text, const std::string& caption) {
    RunDialog(GTK_MESSAGE_ERROR, false, text, caption);
}

bool GtkDialogs::AskYesNo(const std::string& text, const std::string& caption) {
    return RunDialog(GTK_MESSAGE_QUESTION, true, text, caption) == GTK_RESPONSE_YES;
}
