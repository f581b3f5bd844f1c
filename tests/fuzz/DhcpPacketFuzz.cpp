// The DHCP request reader: the fixed part and the options.
#include "FuzzFolder.h"
#include "services/CDhcpServer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    DhcpRequest request;
    CDhcpServer::ParseRequest(data, size, request);
    return 0;
}
