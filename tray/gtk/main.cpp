// IxtaAdmin [address]: the status icon of the daemon on this or another
// machine of the network.
#include "platform/FileSystem.h"
#include "tray/gtk/CMyApp.h"
#include "tray/gtk/GtkMessageLoop.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <string>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    // "Texte.dat" and the daemon's files are looked for beside the program.
    const std::string folder = platform::ProgramFolder();
    if (chdir(folder.c_str()) != 0) return 1;

    std::string commandLine;
    for (int i = 1; i < argc; ++i) {
        if (!commandLine.empty()) commandLine += ' ';
        commandLine += argv[i];
    }
    GtkMessageLoop loop;
    CMyApp app(folder);
    return app.Run(commandLine, loop);
}
