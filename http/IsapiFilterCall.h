#pragma once
// The filter context of one filter call and what the host's callbacks need
// besides: filters see only the context, which comes first, and every
// callback gets it back.
#include "http/IsapiTypes.h"

#include <type_traits>

class CConnection;
class CHttpIsapi;
class IsapiFilterRequest;

struct IsapiFilterCall {
    win::HTTP_FILTER_CONTEXT context;
    CHttpIsapi* host;
    CConnection* connection;
    IsapiFilterRequest* request;

    static IsapiFilterCall* Of(win::HTTP_FILTER_CONTEXT* context) {
        return reinterpret_cast<IsapiFilterCall*>(context);
    }
};

static_assert(std::is_standard_layout_v<IsapiFilterCall>, "the context must stay the call's first member");
