#pragma once
// The record of one POP3 session: where it stands, who logged in, the
// mailbox's message list read once at login, and the message being sent.
#include "foundation/CStdFile.h"
#include "mail/MailListEntry.h"
#include "mailbox/PopCommandRun.h"
#include "mailbox/PopMessageStream.h"
#include "server/CHostResolver.h"
#include "server/ClientAddressLimit.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CServer;
struct PopGatewayDial;

struct PopSession : ConnectionState {
    enum Step : int32_t {
        kClosing = -1,
        kGreeting = 0,
        kCommand = 1,
        kSending = 2,
        kGatewayDial = 3,
        kGatewayConnect = 4,
        kGatewayGreeting = 5,
        kGatewayRelay = 6,
        kAwaitFetch = 7,
        kCramResponse = 8,
        kSwitchTls = 9,
        kRunning = 10,
    };

    std::string StateDump() const override { return " State: " + std::to_string(state); }
    // Each slice of a run gets on.
    int64_t ProgressMark() const override {
        const size_t done = run ? run->Progress() + 1 : 0;
        return int64_t{state} + 16 * static_cast<int64_t>(done);
    }

    int32_t state = kGreeting;
    // The server that counts this session among its mail sessions.
    CServer* countedBy = nullptr;
    // 0 in the authorization state, 1 once the mailbox is locked.
    int32_t authorised = 0;
    std::string user;
    std::string password;
    // The command word of the line being handled; in gateway mode the line
    // for the upstream server.
    std::string command;
    // While a command is handled, its argument; in gateway mode the upstream host.
    std::string argument;
    // Bytes received and not yet taken as a command line.
    std::string input;
    // An over-long line is dropped up to its line feed.
    bool skippingLongLine = false;
    // "\\" + the [MAILUSER] key after the login check; the full path once
    // the mailbox is open.
    std::string folder;
    // The APOP timestamp of the greeting, also the CRAM-MD5 challenge.
    std::string timestamp;
    // In index order; message number n is entry n - 1.
    std::vector<MailListEntry> messages;
    // The list as read, a part per slice of the login, while the mailbox is
    // open: its file names are kept from new messages (MailFileHolds),
    // though another session deletes one.
    std::vector<std::shared_ptr<const std::vector<MailListEntry>>> heldParts;
    int64_t messageCount = 0;
    int64_t octetTotal = 0;
    bool mailboxLocked = false;
    // The run of a step over the whole maildrop while the state is kRunning.
    std::unique_ptr<PopCommandRun> run;

    // The message being sent by RETR or TOP, what it turned into for the
    // client, and how much of that is still to go.
    std::unique_ptr<CStdFile> messageFile;
    PopMessageStream stream;
    std::string outgoing;
    size_t outgoingSent = 0;

    // Gateway: the client address's place for the relay, the upstream port,
    // the dial and look-up under way, and the upstream greeting read so far.
    ClientAddressLimit::Slot relayPlace;
    uint16_t upstreamPort = 0;
    std::shared_ptr<PopGatewayDial> dial;
    // The look-up of the upstream server's name, once the line is up.
    std::shared_ptr<CHostResolver::Lookup> upstreamLookup;
    std::string upstreamGreeting;
};
