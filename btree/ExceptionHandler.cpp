/*
 * Keeps the code of the last failure in one shared instance and maps codes to fixed texts. Raise
 * stores the code before it calls Throw, so a catcher can still ask for it or have it printed.
 */
#include "btree/ExceptionHandler.h"

#include <cstdio>

namespace btree {

namespace {

// Indexed by Code, so the order must follow the enum: kCacheFull is 16 and finds "Cache full".
const char* const kTexts[] = {
    "No exception intended, none taken",
    "Using a failed or closed file",
    "Using a failed, closed, or read-only file",
    "Trying to write to a read-only file",
    "Trying to use a closed file",
    "Error creating file",
    "Error opening file",
    "Error closing file",
    "Error seeking in file",
    "Error reading/writing to file",
    "Unexpected end of file",
    "Wrong file type",
    "File corrupted",
    "Invalid path",
    "Dangling 'smart pointer'",
    "Accessing a null 'smart pointer'",
    "Cache full",
    "Stack full",
    "Stack empty",
    "Assertion failed",
};

} // namespace

ExceptionHandler& ExceptionHandler::Instance() {
    static ExceptionHandler handler;
    return handler;
}

const char* ExceptionHandler::Text(int code) {
    // A code outside the table gets the assertion text.
    if (code < 0 || code >= static_cast<int>(sizeof kTexts / sizeof kTexts[0])) return kTexts[kAssertion];
    return kTexts[code];
}

void ExceptionHandler::Report() const { std::printf("%s\n", Text(m_Code)); }

void ExceptionHandler::Throw() const {
    if (m_Code == kOpen) return;
    throw Text(m_Code);
}

void ExceptionHandler::Raise(int code) {
    m_Code = code;
    Throw();
}

} // namespace btree
