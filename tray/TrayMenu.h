#pragma once
// The tray program's menu as data: the core decides what it holds, the
// desktop layer shows it.
#include <cstdint>
#include <string>
#include <vector>

struct MenuItem {
    uint32_t id = 0;      // the command it sends; 0 for separators and submenus
    std::string text;     // ISO-8859-1, as in "Texte.dat"
    bool enabled = true;
    bool checkable = false;
    bool checked = false;
    bool separator = false;
    std::vector<MenuItem> submenu;

    bool operator==(const MenuItem&) const = default;
};

// What the menu depends on.
struct MenuFacts {
    bool daemonKnown = false;        // a daemon address is known
    bool privileged = false;         // the daemon grants us its privileged commands
    bool dialLock = false;
    bool programPresent = false;     // the daemon program lies beside us
    bool autostartInstalled = false;
};

namespace menu_id {
constexpr uint32_t kExit = 2;
constexpr uint32_t kSettings = 10000;
constexpr uint32_t kFetchMail = 10001;
constexpr uint32_t kDialLock = 10002;
constexpr uint32_t kHangUp = 10003;
constexpr uint32_t kStopDaemon = 10004;
constexpr uint32_t kStartDaemon = 10005;
constexpr uint32_t kAutostart = 10006;
} // namespace menu_id

std::vector<MenuItem> BuildTrayMenu(const MenuFacts& facts);
