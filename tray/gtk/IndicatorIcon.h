#pragma once
// The status icon as a status-notifier item on the session bus (libayatana-
// appindicator), whose menu the desktop reads over the bus. Where no desktop
// watches for such items, the library shows an XEmbed tray icon instead. A
// tray that appears anew (a watcher registering us again, or the fallback
// icon embedding again) is passed to the window as OnTaskbarCreated.
#include "tray/CWind.h"
#include "tray/TrayPorts.h"

#include <optional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef unsigned int guint;

class IndicatorIcon : public TrayIcon {
public:
    // `iconFolder` holds the six pictures, named after their icon names.
    explicit IndicatorIcon(std::string iconFolder);
    ~IndicatorIcon() override;
    IndicatorIcon(const IndicatorIcon&) = delete;
    IndicatorIcon& operator=(const IndicatorIcon&) = delete;

    // The window that receives the menu's commands and the tray's return.
    void SetTarget(CWind* window) { m_Target = window; }

    void Add(int state) override;
    void SetState(int state) override;
    void Remove() override;
    void SetMenu(const std::vector<MenuItem>& menu) override;

    // Called from the GTK signal handlers.
    void TrayAppeared();
    void MenuOpened();
    void MenuHidden();
    void Command(uint32_t id);

private:
    static const char* IconName(int state);
    void Create(int state);
    GtkWidget* BuildMenu(const std::vector<MenuItem>& items);
    void ReplaceMenu(const std::vector<MenuItem>& menu);
    // Applies a change that waited for the menu to close.
    void MenuClosed();

    std::string m_IconFolder;
    CWind* m_Target = nullptr;
    AppIndicator* m_Indicator = nullptr;
    GtkWidget* m_Menu = nullptr;
    // A change that came while the menu was open, applied once it closes.
    std::optional<std::vector<MenuItem>> m_PendingMenu;
    guint m_PendingSource = 0;
};
