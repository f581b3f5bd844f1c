#pragma once
// The application object: keeps the command line and the main window and
// runs the event loop while the main window lives.
#include "tray/CWind.h"

#include <memory>
#include <string>

// The loop that delivers the window's events.
class MessageLoop : public WindowHost {
public:
    // Runs until PostQuit.
    virtual void Run() = 0;
};

class CWindowApp {
public:
    CWindowApp() = default;
    virtual ~CWindowApp() = default;
    CWindowApp(const CWindowApp&) = delete;
    CWindowApp& operator=(const CWindowApp&) = delete;

    // The program's course: InitInstance, then the loop. -1 when InitInstance
    // declines (the loop is not entered), else 0 once the loop has ended.
    int Run(const std::string& commandLine, MessageLoop& loop);

    virtual bool InitInstance() { return true; }

    const std::string& GetCommandLineText() const { return m_CommandLine; }
    CWind* MainWindow() const { return m_MainWindow.get(); }

protected:
    MessageLoop& Loop() { return *m_Loop; }
    void SetMainWindow(std::unique_ptr<CWind> window) { m_MainWindow = std::move(window); }

private:
    std::string m_CommandLine;
    MessageLoop* m_Loop = nullptr;
    std::unique_ptr<CWind> m_MainWindow;
};
