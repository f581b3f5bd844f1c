/*
 * Turns whatever exception is being handled into a plain record of kind, code and text, which can
 * be formatted and logged after the catch block has ended. The sorting rethrows the current
 * exception, so it has to run inside a catch block; the log line is then chosen by kind. Separate
 * hooks prepare a thread for crash handling and make failed allocations throw.
 */
#include "server/CaughtException.h"

#include "platform/CrashHandler.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"

#include <exception>
#include <new>

CaughtException CaughtException::FromCurrent() {
    CaughtException caught;
    std::exception_ptr current = std::current_exception();
    if (!current) return caught; // called outside a catch block: nothing to sort
    try {
        std::rethrow_exception(current);
    } catch (const CSocketError& error) {
        caught.kind = Kind::Socket;
        caught.socketError = error;
        caught.code = static_cast<uint32_t>(error.GetErrorCode());
    } catch (uint32_t code) {
        // Handlers match the thrown type without numeric conversion: a thrown int misses this one
        // and ends as Unknown.
        caught.kind = code == kAccessViolation ? Kind::AccessViolation : Kind::Code;
        caught.code = code;
    } catch (const char* text) {
        caught.kind = Kind::Text;
        caught.text = text ? text : "";
    } catch (const std::exception& error) {
        caught.kind = Kind::Text;
        caught.text = error.what();
    } catch (...) {
        caught.kind = Kind::Unknown;
    }
    return caught;
}

// A fault signal cannot be turned into an exception safely: it goes to the
// crash handler, which this prepares a stack for on the calling thread.
void CaughtException::Log(const char* otherText) const { g_LogFile.AddLine("Server.log", Line(otherText)); }

std::string CaughtException::Line(const char* otherText) const {
    switch (kind) {
    case Kind::AccessViolation:
        return CLanguage::GetText(2, "Zugriffsverletzung aufgetreten.");
    case Kind::Code:
        return CLogFile::IntLine(CLanguage::GetText(3, "Fehler : %i aufgetreten."), static_cast<int>(code));
    case Kind::Text:
        return CLogFile::TextLine(CLanguage::GetText(7, "Fehler: '%s' aufgetreten."), text.c_str());
    // Socket and Unknown both land here, so the caller's text stands for them and the socket code
    // isn't shown.
    default:
        return CLanguage::GetText(5, otherText);
    }
}

void TranslateSeException() { platform::PrepareCrashStack(); }

OutOfMemoryError::OutOfMemoryError() : text_(CLanguage::GetText(1, "Nicht gen\xFCgen Memory")) {}

void InstallOutOfMemoryHandler() {
    // The handler must not return normally: operator new would retry the allocation and call it
    // again, endlessly if no memory came free.
    std::set_new_handler([] { throw OutOfMemoryError(); });
}
