#pragma once
// Message boxes as GTK message dialogs, each waited for by the user.
#include "tray/TrayPorts.h"

class GtkDialogs : public Dialogs {
public:
    void ShowError(const std::string& text, const std::string& caption) override;
    bool AskYesNo(const std::string& text, const std::string& caption) override;
};
