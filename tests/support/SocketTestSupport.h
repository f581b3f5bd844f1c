#pragma once
// Helpers shared by the socket and TLS tests.
#include "foundation/CSocketError.h"

#include <gtest/gtest.h>

// Runs the operation and answers the CSocketError it threw; a failure of the
// test when it threw none.
template <class Operation>
CSocketError CatchSocketError(Operation operation) {
    try {
        operation();
    } catch (const CSocketError& error) {
        return error;
    }
    ADD_FAILURE() << "no CSocketError thrown";
    return CSocketError(0, 0);
}
