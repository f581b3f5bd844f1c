#pragma once
// One loaded extension or filter library and what the host learnt of it.
#include "http/IsapiTypes.h"
#include "platform/SharedLibrary.h"

#include <cstdint>
#include <string>
#include <vector>

struct IsapiModule {
    static constexpr uint32_t kFilter = 1;
    static constexpr uint32_t kExtension = 2;
    // The registration bits the host keeps of a filter's dwFlags.
    static constexpr uint32_t kFilterFlagMask =
        win::SF_NOTIFY_READ_RAW_DATA | win::SF_NOTIFY_PREPROC_HEADERS | win::SF_NOTIFY_URL_MAP |
        win::SF_NOTIFY_AUTHENTICATION | win::SF_NOTIFY_AUTH_COMPLETE | win::SF_NOTIFY_ACCESS_DENIED |
        win::SF_NOTIFY_SEND_RESPONSE | win::SF_NOTIFY_SEND_RAW_DATA | win::SF_NOTIFY_END_OF_REQUEST |
        win::SF_NOTIFY_LOG | win::SF_NOTIFY_END_OF_NET_SESSION | win::SF_NOTIFY_ORDER_MASK |
        win::SF_NOTIFY_PORT_MASK;

    // The registration of a filter: its notifications, order and port bits,
    // with the defaults filled in (no order: low; no port: both).
    static uint32_t FilterFlagsOf(uint32_t dwFlags) {
        uint32_t flags = dwFlags & kFilterFlagMask;
        if (!(flags & win::SF_NOTIFY_ORDER_MASK)) flags |= win::SF_NOTIFY_ORDER_LOW;
        if (!(flags & win::SF_NOTIFY_PORT_MASK)) flags |= win::SF_NOTIFY_PORT_MASK;
        return flags;
    }

    bool IsFilter() const { return kinds & kFilter; }
    bool IsExtension() const { return kinds & kExtension; }

    // The name exactly as it was given to the host; compared byte for byte.
    std::string path;
    platform::SharedLibrary library;
    win::PFN_GETEXTENSIONVERSION GetExtensionVersion = nullptr;
    win::PFN_GETFILTERVERSION GetFilterVersion = nullptr;
    win::PFN_HTTPEXTENSIONPROC HttpExtensionProc = nullptr;
    win::PFN_HTTPFILTERPROC HttpFilterProc = nullptr;
    win::PFN_TERMINATEEXTENSION TerminateExtension = nullptr;
    win::PFN_TERMINATEFILTER TerminateFilter = nullptr;
    uint32_t kinds = 0;
    // FilterFlagsOf the filter's registration; 0 for a library that is no filter.
    uint32_t filterFlags = 0;
    // The [EXECUTE] keys that name this library, as written there.
    std::vector<std::string> mappedExtensions;
};
