/*
 * Takes the single-instance lock, then builds the main window over ports that refer to this
 * object's own members.
 */
#include "tray/gtk/CMyApp.h"

#include "tray/CMainWnd.h"

CMyApp::CMyApp(const std::string& programFolder) : m_Icon(programFolder + "/icons"), m_Daemon(programFolder) {}

bool CMyApp::InitInstance() {
    m_Instance.emplace(SingleInstance::DefaultLockPath());
    if (m_Instance->AnotherCopyRuns()) return false;
    TrayPorts ports{m_Icon, m_Network, m_Launcher, m_Daemon, m_Dialogs, m_Clock};
    const std::string& given = GetCommandLineText();
    auto window = std::make_unique<CMainWnd>(ports, given, TrustedSenders(given));
    // Set before Create, so that an icon event already finds its window.
    m_Icon.SetTarget(window.get());
    window->Create(Loop());
    SetMainWindow(std::move(window));
    return true;
}
