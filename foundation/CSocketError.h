#pragma once
// The exception of every socket failure: the Winsock code (or one of the
// socket layer's own), a TLS detail code, the peer, the operation's name and
// the state of the socket it came from.
#include <cstdint>
#include <exception>
#include <string>

class CStdSocket;

class CSocketError : public std::exception {
public:
    CSocketError(int32_t code, int32_t detail);
    CSocketError(const std::string& peerAddress, const std::string& operation, int32_t code, int32_t detail);
    // Peer, TLS flag and last socket error from the socket; a peer that cannot
    // be read (not connected) is recorded as "double Exeption", port 0.
    CSocketError(const CStdSocket& socket, const std::string& operation, int32_t code, int32_t detail);

    const char* what() const noexcept override { return "network error"; }

    int32_t GetErrorCode() const { return errorCode_; }
    int32_t GetDetailCode() const { return detailCode_; }
    const std::string& GetPeerAddress() const { return peerAddress_; }
    uint16_t GetPeerPort() const { return peerPort_; }
    std::string GetFunctionName() const { return functionName_; }
    bool IsSsl() const { return ssl_; }
    int32_t GetLastSocketError() const { return lastSocketError_; }
    // A readable cause where the code alone does not tell it (a TLS peer
    // whose certificate was refused, say); empty otherwise.
    const std::string& GetReason() const { return reason_; }
    CSocketError& SetReason(std::string reason);
    // The system's own code behind a code the layer reports in its stead.
    CSocketError& SetLastSocketError(int32_t code);

    // The detail line logged after the error code (the code itself is not in
    // it), followed by the reason when there is one.
    void GetErrorText(std::string& text) const;
    std::string GetErrorText() const;

private:
    int32_t errorCode_ = 0;
    int32_t detailCode_ = 0;
    std::string peerAddress_;
    uint16_t peerPort_ = 0;
    std::string functionName_;
    bool ssl_ = false;
    int32_t lastSocketError_ = 0;
    std::string reason_;
};
