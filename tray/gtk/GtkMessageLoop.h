#pragma once
// The program's loop: GTK's main loop, with GLib timeouts as the window's timers.
#include "tray/CWindowApp.h"

#include <glib.h>

#include <cstdint>
#include <map>

class GtkMessageLoop : public MessageLoop {
public:
    GtkMessageLoop() = default;
    ~GtkMessageLoop() override;
    GtkMessageLoop(const GtkMessageLoop&) = delete;
    GtkMessageLoop& operator=(const GtkMessageLoop&) = delete;

    void Run() override;
    void SetTimer(CWind& window, uint32_t id, uint32_t milliseconds) override;
    void KillTimer(uint32_t id) override;
    void PostQuit() override;

private:
    // Timer id → GLib source id.
    std::map<uint32_t, guint> m_Timers;
};
