/*
 * Builds the exception that socket failures throw and puts its fields into one line of text. The
 * constructor taking a socket copies what it needs at once, so the error stays readable after the
 * socket is closed or reused.
 */
#include "foundation/CSocketError.h"

#include "foundation/CStdSocket.h"

CSocketError::CSocketError(int32_t code, int32_t detail) : errorCode_(code), detailCode_(detail) {}

CSocketError::CSocketError(const std::string& peerAddress, const std::string& operation, int32_t code,
                           int32_t detail)
    : errorCode_(code), detailCode_(detail), peerAddress_(peerAddress), functionName_(operation) {}

CSocketError::CSocketError(const CStdSocket& socket, const std::string& operation, int32_t code, int32_t detail)
    : errorCode_(code),
      detailCode_(detail),
      functionName_(operation),
      ssl_(socket.sslOn),
      lastSocketError_(socket.lastSocketError_) {
    // ReadPeer answers false instead of throwing, so building this error does not raise a second
    // one. It runs in the body because it fills two members together.
    if (!socket.ReadPeer(peerAddress_, peerPort_)) {
        peerAddress_ = "double Exeption";
        peerPort_ = 0;
    }
}

void CSocketError::GetErrorText(std::string& text) const {
    text = "(SSL-Errorcode: " + std::to_string(detailCode_) + " Klient-IP: " + peerAddress_ +
           " InFunktion: " + functionName_ + " SSL-Verbindung: " + (ssl_ ? "1" : "0") +
           " LastError: " + std::to_string(lastSocketError_) + ")";
    if (!reason_.empty()) text += " " + reason_;
}

CSocketError& CSocketError::SetReason(std::string reason) {
    // Answering the object itself lets a setter be chained onto the constructor within a throw
    // expression, as CStdSocket::Create does with SetLastSocketError.
    reason_ = std::move(reason);
    return *this;
}

CSocketError& CSocketError::SetLastSocketError(int32_t code) {
    lastSocketError_ = code;
    return *this;
}

std::string CSocketError::GetErrorText() const {
    std::string text;
    GetErrorText(text);
    return text;
}
