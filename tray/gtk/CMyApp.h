#pragma once
// The tray program's application: one copy per user, its main window wired
// to the desktop through GTK.
#include "tray/CWindowApp.h"
#include "tray/ProcessLauncher.h"
#include "tray/SingleInstance.h"
#include "tray/SystemDaemonSetup.h"
#include "tray/UdpNetwork.h"
#include "tray/gtk/GtkDialogs.h"
#include "tray/gtk/IndicatorIcon.h"

#include <memory>
#include <optional>
#include <string>

class CMyApp : public CWindowApp {
public:
    explicit CMyApp(const std::string& programFolder);
    // The window goes before the icon, sockets and launcher it uses.
    ~CMyApp() override { SetMainWindow(nullptr); }

    // False when another copy runs already.
    bool InitInstance() override;

private:
    std::optional<SingleInstance> m_Instance;
    IndicatorIcon m_Icon;
    UdpNetwork m_Network;
    ProcessLauncher m_Launcher;
    SystemDaemonSetup m_Daemon;
    GtkDialogs m_Dialogs;
    SteadyClock m_Clock;
};
