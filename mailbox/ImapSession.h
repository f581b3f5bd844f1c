#pragma once
// The record of one IMAP connection: where it stands in the protocol, the
// bytes received and not yet used, the login, and the selected mailbox.
#include "foundation/CTimer.h"
#include "mailbox/ImapCommandReader.h"
#include "mailbox/ImapFetch.h"
#include "mailbox/ImapMessageList.h"
#include "mailbox/ImapCommandRun.h"
#include "platform/FileSystem.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CConnection;

struct ImapSession : ConnectionState {
    enum State : int32_t {
        kClosing = -1,
        kNew = 0,
        kCommands = 1,
        kAuthenticate = 3,
        kTlsPending = 4,
        kIdle = 5,
        // A FETCH response is going out; commands wait behind it.
        kSending = 6,
        // A command over many messages runs a slice per step; commands wait behind it.
        kRunning = 7,
    };
    enum Mechanism : int32_t { kPlain = 1, kCramMd5 = 2, kLogin = 3 };

    int32_t state = kNew;
    // Bytes received and not yet used; the command being read is at its start.
    std::string input;
    // How far the command at the start of `input` has been read.
    ImapCommandReader::Progress reading;

    // The command being executed, its tag taken off.
    std::string command;
    std::string tag;
    // 0 not authenticated, 1 authenticated, 2 a mailbox is selected.
    int32_t loginLevel = 0;
    // "\\" + the user's [MAILUSER] key; `user` the login name.
    std::string userFolder;
    std::string user;
    // Folder of the selected mailbox (real path, "/" separators).
    std::string mailboxPath;
    bool readOnly = false;
    // The selected mailbox's UIDVALIDITY, and the stamp of its index when
    // that value was last read from it.
    uint32_t uidValidity = 0;
    std::optional<platform::FileStamp> indexStamp;

    // AUTHENTICATE: the mechanism, the LOGIN user name, the CRAM challenge.
    int32_t authMechanism = 0;
    std::string pendingText;
    std::string challenge;

    // The selected mailbox's messages in UID order; index + 1 is the sequence number.
    ImapMessageList messages;
    MailboxCounts counts;
    CTimer idleTimer{10};

    // The FETCH response still to send, and the piece of it being sent.
    std::unique_ptr<ImapFetch> fetch;
    std::string outgoing;
    size_t outgoingSent = 0;
    // The command over many messages still running.
    std::unique_ptr<ImapCommandRun> run;

    CConnection* connection = nullptr;
    int32_t debugStep = 0;

    std::string StateDump() const override {
        return "State: " + std::to_string(state) + " DbgState: " + std::to_string(debugStep);
    }
    // Each slice of a running command gets on.
    int64_t ProgressMark() const override {
        const size_t done = run ? run->Progress() + 1 : 0;
        return int64_t{state} + 16 * static_cast<int64_t>(done);
    }
};
