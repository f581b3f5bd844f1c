/*
 * Stores the command line and the loop first, so that InitInstance can use both.
 */
#include "tray/CWindowApp.h"

int CWindowApp::Run(const std::string& commandLine, MessageLoop& loop) {
    m_CommandLine = commandLine;
    m_Loop = &loop;
    if (!InitInstance()) return -1;
    loop.Run();
    return 0;
}
