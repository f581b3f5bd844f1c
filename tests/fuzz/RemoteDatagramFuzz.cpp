// The remote control's datagram, sent over loopback to a real remote-control
// service and answered by its step, as the daemon's workers run it.
#include "FuzzFolder.h"
#include "foundation/CSocketError.h"
#include "server/CConnection.h"
#include "server/CRemote.h"
#include "server/CServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace {

struct Setup {
    Setup() {
        FuzzFolder::Get("[ALLGEMEIN]\r\n");
        CStdSocket::Startup();
        remote = std::make_unique<CRemote>(htonl(INADDR_LOOPBACK), 0);
        server.AddFunktion(remote.get());
        std::string address;
        remote->GetSocket()->GetLocalAddress(address, port);
        client = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    }

    CServer server{1};
    std::unique_ptr<CRemote> remote;
    uint16_t port = 0;
    int client = -1;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Setup setup;
    if (size > 4096) return 0;
    // The stop command only sets a flag; the fuzzer goes on either way.
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(setup.port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sendto(setup.client, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0) return 0;
    std::unique_ptr<CConnection> connection(setup.remote->CreateConnection());
    try {
        setup.remote->HandleConnection(connection.get());
    } catch (const CSocketError&) {
        // An over-long datagram is refused by a throw, as the engine expects.
    }
    char reply[2048];
    while (recv(setup.client, reply, sizeof reply, 0) > 0) {
    }
    return 0;
}
