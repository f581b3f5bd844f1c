#pragma once
// The record of one SMTP connection: where the dialogue stands, the envelope
// of the message under way, the login, and the message data while it is
// received and delivered.
#include "mail/MailFileWriter.h"
#include "mail/SmtpDataReceiver.h"
#include "mail/SmtpDelivery.h"
#include "mail/SmtpRecipient.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SmtpSession : ConnectionState {
    enum Step : int32_t {
        kClosing = -1,
        kGreeting = 0,
        kCommand = 1,
        kData = 2,
        kAuthUser = 3,
        kAuthSecret = 4,
        kSwitchTls = 5,
        // The received message is scanned and delivered on a thread of its own.
        kDelivering = 6,
    };

    std::string StateDump() const override { return " State: " + std::to_string(state); }
    int64_t ProgressMark() const override { return state; }

    int32_t state = kGreeting;
    // Received bytes not yet used; pipelined commands wait here in order.
    std::string input;
    // Bytes of an over-long line are dropped up to its line end.
    bool skippingLongLine = false;
    // The command word and the text after its first blank.
    std::string verb;
    std::string argument;

    // The name the client gave in HELO or EHLO, and whether it was EHLO:
    // both go into the message's trace line.
    std::string heloName;
    bool extended = false;

    // The envelope: no sender until MAIL; "<>" is the null sender.
    std::string sender;
    std::vector<SmtpRecipient> recipients;

    bool authenticated = false;
    // The login name of an AUTH LOGIN under way.
    std::string userName;
    // The [MAILUSER] address that authenticated.
    std::string authenticatedAddress;
    std::string challenge;
    // The 334 answer expected in kAuthSecret is a CRAM-MD5 response, not a password.
    bool cramMd5 = false;

    // The message under way: its queue file, the reader of its data and the
    // bytes of the envelope lines at the file's head.
    std::unique_ptr<MailFileWriter> queueFile;
    std::unique_ptr<SmtpDataReceiver> receiver;
    uint64_t envelopeSize = 0;
    bool writeFailed = false;
    std::unique_ptr<SmtpDelivery> delivery;
};
