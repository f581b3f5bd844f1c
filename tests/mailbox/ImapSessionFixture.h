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
        session.state = ImapSession::kCommands;
        session.loginLevel = 1;
        session.userFolder = "\\User1";
    }
    // "tag command arguments": the reply, with a FETCH or a command over many messages only begun.
    std::string Start(const std::string& line) {
        const size_t blank = line.find(' ');
        session.tag = line.substr(0, blank);
        session.command = line.substr(blank + 1);
        std::string reply;
        server.ParseImapCommand(session, reply);
        return reply;
    }
    // The rest of a FETCH response or of a running command's answer; "fill failed" when a
    // FETCH could not be completed.
    std::string Drain() {
        std::string out;
        if (session.run) {
            std::optional<std::string> response;
            while (!(response = session.run->Step(session))) {
            }
            out = *response;
        }
        session.run.reset();
        while (session.fetch && !session.fetch->Done())
            if (!session.fetch->Fill(out, out.size() + 4096)) return out + "fill failed";
        session.fetch.reset();
        session.state = ImapSession::kCommands;
        return out;
    }
    std::string Run(const std::string& line) {
        std::string reply = Start(line);
        return reply + Drain();
    }

    CImapServer server{htonl(INADDR_LOOPBACK), 0};
    ImapSession session;
};
