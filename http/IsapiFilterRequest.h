#pragma once
// What the filter host reads and writes of one request: the web server's
// request record and the HTTP proxy's derive from this, so one filter host
// serves both. The tables belong to the request and die with it.
#include "http/CHttpHeader.h"

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

class IsapiFilterRequest {
public:
    virtual ~IsapiFilterRequest() = default;

    virtual CHttpHeader& FilterHeader() = 0;
    // The translated path, or null where a request has none (the proxy).
    virtual std::string* FilterPath() = 0;
    virtual std::string& FilterUser() = 0;
    virtual int32_t FilterStatus() const = 0;
    virtual void SetFilterStatus(int32_t status) = 0;
    virtual int64_t BytesSent() const = 0;
    virtual void AddBytesSent(int64_t count) = 0;
    // A filter has finished the request: close the connection, or with
    // keepConnection wait for the next request on it where the service can.
    virtual void FinishByFilter(bool keepConnection) = 0;

    // Grows the tables to the filters there are now; entries already there
    // keep their values, so a filter loaded during a request gets its entries.
    void SizeFilterTables(size_t filterCount) {
        if (filterContexts.size() < filterCount) filterContexts.resize(filterCount, nullptr);
        if (filterMasks.size() < filterCount + 1) filterMasks.resize(filterCount + 1, 0);
    }
    void FreeFilterTables() {
        filterAllocations.clear();
        filterContexts.clear();
        filterMasks.clear();
    }

    // One context pointer per filter, kept between notifications.
    std::vector<void*> filterContexts;
    // The index of the filter being called, then one disabled-notification mask per filter.
    std::vector<uint32_t> filterMasks;
    // Blocks that filters allocated for the request.
    std::list<std::unique_ptr<char[]>> filterAllocations;
};
