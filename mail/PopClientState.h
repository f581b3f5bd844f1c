#pragma once
// The fetch job's record of its one upstream connection.
#include "mail/MailFileWriter.h"
#include "mail/PopMessageData.h"
#include "mail/PopMessageEntry.h"
#include "server/ConnectionState.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PopClientState : ConnectionState {
    enum State : int32_t {
        kFinished = -1,
        kConnect = 0,
        kConnecting = 1,
        kReply = 2,
        kMessageData = 3,
        kTopReply = 4,
        // Dialling and the name look-up run on a thread; the step polls.
        kDialWait = 5,
        // The spam filter runs on a thread; the step polls.
        kSpamWait = 6,
    };

    // What the dialling thread found; read once `done` is set.
    struct Dial {
        std::string host;
        bool online = false;
        bool found = false;
        uint32_t address = 0;
        std::string bindAddress;
        std::atomic<bool> done{false};
    };
    // The spam filter's verdict on one message; read once `done` is set.
    struct SpamCheck {
        bool spam = false;
        // The whole stored message was checked (else its TOP lines).
        bool wholeFile = false;
        std::atomic<bool> done{false};
    };

    std::string StateDump() const override {
        return " State: " + std::to_string(state) + " CommandState: " + std::to_string(commandState);
    }
    int64_t ProgressMark() const override { return int64_t{state} * 100 + commandState; }

    int32_t state = kConnect;
    std::string reply;
    int32_t commandState = 0;
    int32_t count = 0;
    std::vector<PopMessageEntry> messages;
    // Counted from 1; 0 before the first.
    int32_t current = 0;
    // The spool file of the message being fetched, until it is durable.
    std::unique_ptr<MailFileWriter> spool;
    // Spool files this fetch stored durably, in fetch order.
    std::vector<int> spoolNumbers;
    PopMessageData data;
    // The last command carried a password or a digest: the raw log masks it.
    bool secretSent = false;
    // The UIDL records were written: clean-up leaves them alone.
    bool uidlSettled = false;
    std::shared_ptr<Dial> dial;
    std::shared_ptr<SpamCheck> spamCheck;

    PopMessageEntry& Current() { return messages[static_cast<size_t>(current) - 1]; }
};
