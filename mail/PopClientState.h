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

    // Where the POP3 dialogue stands: the command whose answer is awaited.
    // The numbers are those the state dump prints. Ordered: from
    // kMessageLoop on the messages are being taken, from kReset on the
    // dialogue is on its way out after an error.
    enum class CommandState : int32_t {
        kGreeting = 0,
        kUser = 1, // USER, or AUTH CRAM-MD5
        kPass = 2, // PASS, APOP or the CRAM-MD5 answer
        kStat = 3,
        kList = 4,
        kUidl = 5,
        // The next message is taken up (a DELE's answer, or a message settled).
        kMessageLoop = 6,
        kTop = 7,
        kRetr = 8,
        // The message is stored: DELE goes out.
        kDelete = 9,
        kQuit = 10,
        // After an error reply during the messages: RSET gives them back.
        kReset = 11,
        kQuitAfterError = 12,
        // The message could not be stored: the dialogue ends with QUIT.
        kStoreFailed = 13,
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
        return " State: " + std::to_string(state) + " CommandState: " + std::to_string(CommandNumber());
    }
    int64_t ProgressMark() const override { return int64_t{state} * 100 + CommandNumber(); }
    int32_t CommandNumber() const { return static_cast<int32_t>(commandState); }

    int32_t state = kConnect;
    std::string reply;
    CommandState commandState = CommandState::kGreeting;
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
