#pragma once
// The tray program's one hidden object: it receives the events of the
// program's life (created, timer, menu opened, menu command, tray restarted,
// destroyed) from whatever runs the loop, and asks it for timers and the end
// of the loop through WindowHost.
#include <cstdint>

class CWind;

class WindowHost {
public:
    virtual ~WindowHost() = default;
    // Calls the window's OnTimer(id) every `milliseconds` until killed.
    virtual void SetTimer(CWind& window, uint32_t id, uint32_t milliseconds) = 0;
    virtual void KillTimer(uint32_t id) = 0;
    // Ends the loop once the current event is handled.
    virtual void PostQuit() = 0;
};

class CWind {
public:
    CWind() = default;
    virtual ~CWind() = default;
    CWind(const CWind&) = delete;
    CWind& operator=(const CWind&) = delete;

    // Binds the object to its host and delivers OnCreate.
    void Create(WindowHost& host);
    // Delivers OnDestroy once; later calls do nothing.
    void Destroy();
    bool IsWindow() const { return m_Host != nullptr; }

    virtual void OnCreate() {}
    virtual void OnTimer(uint32_t /*id*/) {}
    // The menu is about to be shown.
    virtual void OnMenuOpened() {}
    virtual void OnCommand(uint32_t /*id*/) {}
    // The desktop's tray came back (or first appeared): the icon must be shown anew.
    virtual void OnTaskbarCreated() {}
    virtual void OnDestroy() {}

protected:
    WindowHost& Host() { return *m_Host; }

private:
    WindowHost* m_Host = nullptr;
};
