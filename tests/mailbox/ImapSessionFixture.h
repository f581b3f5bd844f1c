#pragma once
// An IMAP session of the mailbox user "User1" of a MailFixture store,
// logged in and driven command by command without a connection: a command's
// whole answer, a FETCH response and the slices of a running command
// included, comes back as one text.
#include "mail/MailFixture.h"
#include "mailbox/CImapServer.h"
#include "mailbox/ImapFetch.h"
#include "mailbox/ImapSession.h"

#include <arpa/inet.h>

#include <optional>
#include <string>

class ImapSessionFixture : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        LogIn(session);
    }
    // "tag command arguments": the reply, with a FETCH or a command over many messages only begun.
    std::string Start(const std::string& line) { return Start(line, session); }
    std::string Start(const std::string& line, ImapSession& on) {
        const size_t blank = line.find(' ');
        on.tag = line.substr(0, blank);
        on.command = line.substr(blank + 1);
        std::string reply;
        server.ParseImapCommand(on, reply);
        return reply;
    }
    // The rest of a FETCH response or of a running command's answer; "fill failed" when a
    // FETCH could not be completed.
    std::string Drain() { return Drain(session); }
    std::string Drain(ImapSession& on) {
        std::string out;
        if (on.run) {
            std::optional<std::string> response;
            while (!(response = on.run->Step(on))) {
            }
            out = *response;
        }
        on.run.reset();
        while (on.fetch && !on.fetch->Done())
            if (!on.fetch->Fill(out, out.size() + 4096)) return out + "fill failed";
        on.fetch.reset();
        on.state = ImapSession::kCommands;
        return out;
    }
    std::string Run(const std::string& line) { return Run(line, session); }
    std::string Run(const std::string& line, ImapSession& on) {
        std::string reply = Start(line, on);
        return reply + Drain(on);
    }
    // A second session of the same user, logged in.
    static void LogIn(ImapSession& other) {
        other.state = ImapSession::kCommands;
        other.loginLevel = 1;
        other.userFolder = "\\User1";
    }

    CImapServer server{htonl(INADDR_LOOPBACK), 0};
    ImapSession session;
};
