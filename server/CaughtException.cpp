#include "server/CaughtException.h"

#include "platform/CrashHandler.h"

#include "foundation/CLanguage.h"

#include <exception>
#include <new>

CaughtException CaughtException::FromCurrent() {
    CaughtException caught;
    try {
        throw;
    } catch (const CSocketError& error) {
        caught.kind = Kind::Socket;
        caught.socketError = error;
        caught.code = static_cast<uint32_t>(error.GetErrorCode());
    } catch (uint32_t code) {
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
void TranslateSeException() { platform::PrepareCrashStack(); }

OutOfMemoryError::OutOfMemoryError() : text_(CLanguage::GetText(1, "Nicht gen\xFCgen Memory")) {}

void InstallOutOfMemoryHandler() {
    std::set_new_handler([] { throw OutOfMemoryError(); });
}
