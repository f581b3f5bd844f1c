/*
 * Builds the whole menu anew from a MenuFacts value and keeps no state of its own. BuildTrayMenu
 * decides which entries exist and in what order, DaemonSubmenu does the same for the nested part,
 * and both gray out what doesn't fit the daemon's state.
 */
#include "tray/TrayMenu.h"

#include "foundation/CLanguage.h"

namespace {

MenuItem Item(uint32_t id, int32_t textNumber, const char* defaultText, bool enabled) {
    MenuItem item;
    item.id = id;
    item.text = CLanguage::GetText(textNumber, defaultText);
    item.enabled = enabled;
    return item;
}

MenuItem Separator() {
    MenuItem item;
    item.separator = true;
    return item;
}

// The daemon's own submenu: stop it, set up or remove its autostart, start it.
MenuItem DaemonSubmenu(const MenuFacts& facts) {
    MenuItem popup;
    popup.text = "Linux";
    popup.submenu.push_back(Item(menu_id::kStopDaemon, 1005, "Ixta Beenden", facts.daemonKnown));
    popup.submenu.push_back(Separator());
    // Both entries send the same id, so the id alone doesn't tell whether to set up or remove.
    // Removal is enabled only while no daemon is known.
    popup.submenu.push_back(facts.autostartInstalled
                                ? Item(menu_id::kAutostart, 1006, "Autostart entfernen", !facts.daemonKnown)
                                : Item(menu_id::kAutostart, 1007, "Autostart einrichten", true));
    popup.submenu.push_back(Separator());
    popup.submenu.push_back(Item(menu_id::kStartDaemon, 1008, "Ixta Starten", !facts.daemonKnown));
    return popup;
}

} // namespace

std::vector<MenuItem> BuildTrayMenu(const MenuFacts& facts) {
    const bool known = facts.daemonKnown;
    std::vector<MenuItem> menu;
    menu.push_back(Item(menu_id::kSettings, 1000, "Einstellungen", known));
    menu.push_back(Separator());
    menu.push_back(Item(menu_id::kFetchMail, 1001, "Emails Holen", known));
    menu.push_back(Separator());
    // With no daemon known there is no privilege to require, and the submenu is needed to start
    // one. A known daemon without the privilege leaves just settings, mail and exit.
    const bool withSubmenu = facts.programPresent && (known ? facts.privileged : true);
    if (known && facts.privileged) {
        // The escape is the ISO-8859-1 byte for U umlaut. The space after it ends the escape; a
        // hex digit there would be read as part of it.
        MenuItem lock = Item(menu_id::kDialLock, 1002, "DF\xDC Sperren", true);
        lock.checkable = true;
        lock.checked = facts.dialLock;
        menu.push_back(lock);
        menu.push_back(Item(menu_id::kHangUp, 1003, "DF\xDC Beenden", true));
        menu.push_back(Separator());
    }
    if (withSubmenu) {
        menu.push_back(DaemonSubmenu(facts));
        menu.push_back(Separator());
    }
    menu.push_back(Item(menu_id::kExit, 1004, "Beenden", true));
    return menu;
}
