// The daemon program: registers the service kinds this build provides, then
// hands the command line to the service frame.
#include "platform/ProcessControl.h"
#include "server/CIxtad.h"
#include "server/daemon/ServiceFactories.h"

int main(int argc, char** argv) {
    // Stop signals go to the signal thread only, so they must be blocked
    // before any other thread exists.
    platform::BlockStopSignals();
    RegisterServiceFactories();
    CIxtad daemon;
    return daemon.ParseArguments(argc, argv);
}
