// The daemon program: registers the service kinds this build provides, the
// mail store's per-pass locks, the news queue's start-up recovery and the
// tidying of the IMAP snapshots, then hands the command line to the service
// frame.
#include "mail/MailPassLocks.h"
#include "news/NewsPassHooks.h"
#include "platform/CrashHandler.h"
#include "platform/ProcessControl.h"
#include "server/CIxtad.h"
#include "daemon/ServiceFactories.h"

namespace {
// In place before main, so that a crash at any time leaves its dump.
const bool s_CrashHandlerInstalled = (platform::InstallCrashHandler("Ixtad"), true);
} // namespace

int main(int argc, char** argv) {
    // Stop signals go to the signal thread only, so they must be blocked
    // before any other thread exists.
    platform::BlockStopSignals();
    platform::RaiseDescriptorLimit();
    RegisterServiceFactories();
    RegisterMailPassLocks();
    RegisterNewsPassHooks();
    CIxtad daemon;
    return daemon.ParseArguments(argc, argv);
}
