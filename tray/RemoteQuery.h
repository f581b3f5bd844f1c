#pragma once
// One query or command of the menu: a request sent from a socket of its own,
// and the daemon's reply, looked for without waiting until a second has passed.
#include "tray/RemoteMessages.h"
#include "tray/TrayPorts.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class RemoteQuery {
public:
    static constexpr int64_t kReplyTimeMs = 1000;

    enum class Outcome { Waiting, Answered, TimedOut };

    // Sends the request; throws CSocketError when it cannot.
    RemoteQuery(DatagramNetwork& network, const std::string& daemon, uint16_t sequence, uint8_t command,
                int64_t nowMs);

    // Takes only a reply from the daemon's remote-control port that carries
    // the request's sequence number.
    Outcome Poll(int64_t nowMs);

    uint8_t Command() const { return m_Command; }
    const std::string& Daemon() const { return m_Daemon; }
    // The reply once Poll has answered Answered.
    const remote::Reply& Reply() const { return *m_Reply; }

private:
    bool ReadOne();

    std::unique_ptr<DatagramSocket> m_Socket;
    std::string m_Daemon;
    uint16_t m_Sequence;
    uint8_t m_Command;
    int64_t m_DeadlineMs;
    std::optional<remote::Reply> m_Reply;
};
