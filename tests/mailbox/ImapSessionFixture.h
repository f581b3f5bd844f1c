#pragma once
// An IMAP session of the mailbox user "User1" of a MailFixture store,
// logged in and driven command by command without a connection: a command's
// whole answer, a FETCH response and the slices of a SEARCH or STORE
// included, comes back as one text.
#include "mail/MailFixture.h"
#include "mailbox/CImapServer.h"
#include "mailbox/ImapFetch.h"
#include "mailbox/ImapSession.h"

#include <arpa/inet.h>

#include <string>

class ImapSessionFixture : public MailFixture {
protected:
    void SetUp() override {
        MailFixture::SetUp();
        session.state = ImapSession::kCommands;
        session.loginLevel = 1;
        session.userFolder = "\\User1";
    }
    // "tag command arguments": the reply, with a FETCH, SEARCH or STORE only begun.
    std::string Start(const std::string& line) {
        const size_t blank = line.find(' ');
        session.tag = line.substr(0, blank);
        session.command = line.substr(blank + 1);
        std::string reply;
        server.ParseImapCommand(session, reply);
        return reply;
    }
    // The rest of a FETCH, SEARCH or STORE response; "fill failed" when a
    // FETCH could not be completed.
    std::string Drain() {
        std::string out;
        if (session.search) {
            while (!session.search->Advance(session.messages, session.mailboxPath)) {
            }
            out = session.search->Response();
        }
        if (session.store) {
            ImapStoreRun::Result result;
            while ((result = session.store->Advance(session.messages, session.mailboxPath)) ==
                   ImapStoreRun::Result::kMore) {
            }
            out = session.store->Response(result);
        }
        session.search.reset();
        session.store.reset();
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
