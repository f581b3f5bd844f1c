/*
 * Runs GTK's main loop and maps each window timer id to one repeating GLib source.
 */
#include "tray/gtk/GtkMessageLoop.h"

#include <gtk/gtk.h>

namespace {

struct TimerTarget {
    CWind* window;
    uint32_t id;
};

gboolean OnTimeout(gpointer data) {
    const auto* target = static_cast<TimerTarget*>(data);
    target->window->OnTimer(target->id);
    return G_SOURCE_CONTINUE;
}

void FreeTarget(gpointer data) { delete static_cast<TimerTarget*>(data); }

} // namespace

GtkMessageLoop::~GtkMessageLoop() {
    for (const auto& [id, source] : m_Timers) g_source_remove(source);
}

void GtkMessageLoop::Run() { gtk_main(); }

void GtkMessageLoop::SetTimer(CWind& window, uint32_t id, uint32_t milliseconds) {
    // Setting an id again replaces its timer; otherwise the old source would run on with no entry
    // to remove it by.
    KillTimer(id);
    // GLib owns the TimerTarget and frees it through FreeTarget once the source is removed.
    m_Timers[id] = g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, OnTimeout, new TimerTarget{&window, id},
                                      FreeTarget);
}

void GtkMessageLoop::KillTimer(uint32_t id) {
    const auto it = m_Timers.find(id);
    if (it == m_Timers.end()) return;
    g_source_remove(it->second);
    m_Timers.erase(it);
}

void GtkMessageLoop::PostQuit() {
    if (gtk_main_level() > 0) gtk_main_quit();
}
