#pragma once
// One envelope recipient of an SMTP session: local ones are delivered into a
// mailbox of this server, remote ones wait in the queue file for the
// outgoing mail job.
#include <string>

struct SmtpRecipient {
    std::string address;
    bool local = false;
};
