#pragma once
// The send job's record: the message in work, its envelope and upstream
// server, the SMTP dialogue's progress, and the lists of files whose fate is
// settled when the job ends.
#include "mail/QueueListing.h"
#include "foundation/CStdFile.h"
#include "mail/SmtpBodyEncoder.h"
#include "mail/SmtpReplyReader.h"
#include "server/ConnectionState.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The look-up of the upstream server and the dialling, done on a thread of
// the job while its connection waits.
struct SendMailDial {
    std::string host;
    // Set by the thread; read once `done` is true.
    bool online = false;
    bool found = false;
    int32_t error = 0;
    uint32_t address = 0;
    std::string bindAddress;
    std::atomic<bool> done{false};
};

struct SendMailState : ConnectionState {
    enum Step : int32_t {
        kNextMessage = 0,
        kConnecting = 1,
        kReadReply = 2,
        kSendBody = 3,
        kPopLogin = 4,
        kWaitForFetch = 5,
        kPopDelay = 6,
        kSwitchToTls = 7,
        kDialling = 8,
        kFinished = -1,
    };
    // Where the SMTP dialogue stands: the command whose answer is awaited.
    // The numbers are those a log line prints.
    enum class CommandState : int32_t {
        kQuit = -1,
        kGreeting = 0,
        kEhlo = 1,
        kHelo = 2,
        kEnvelope = 3, // MAIL FROM or RCPT TO
        kData = 4,
        kMessageEnd = 5,
        kAuth = 6, // AUTH LOGIN or CRAM-MD5: the first challenge
        kAuthPassword = 7,
        kAuthResult = 8,
        kStartTls = 9,
    };
    // What became of a recipient at RCPT TO.
    static constexpr int32_t kAccepted = 0;
    static constexpr int32_t kRefusedCode = 998;

    int32_t state = kNextMessage;
    std::unique_ptr<CStdFile> queueFile;
    // Its path, extension "inp" while claimed; empty once its outcome is decided.
    std::string queueFileName;
    uint64_t queueFileSize = 0;
    // Where the message starts behind the envelope lines.
    int64_t messageStart = 0;
    SmtpReplyReader replies;
    std::string sender;
    std::vector<std::string> recipients;
    // Per recipient: kAccepted, kRefusedCode (bounced), or the 4xx code of a
    // deferral; `deferredReplies` holds the deferral's reply text.
    std::vector<int32_t> recipientCodes;
    std::vector<std::string> deferredReplies;
    std::string serverHost;
    std::string serverKey;
    uint16_t port = 0;
    CommandState commandState = CommandState::kGreeting;
    uint64_t nextRecipient = 0;
    std::vector<std::string> backToQueue;
    std::vector<std::string> toDelete;
    // Queue files seen by the last look at the folder and not yet tried.
    QueueListing listed;
    // Claimed files that wait until mail fetching has ended.
    std::vector<std::string> deferred;
    int32_t authMode = 0;
    int32_t popDelay = 0;
    int32_t lastCode = 0;
    std::vector<std::string> popAccountsDone;
    // 0 plain, 1 TLS from the start, 2 STARTTLS when offered.
    int32_t sslMode = 0;
    // The entry asked for STARTTLS: until TLS is up no password may be sent.
    bool startTlsWanted = false;
    bool tlsUp = false;
    bool cramMd5 = false;
    uint8_t noCramMd5 = 0;
    // The name this machine gives in EHLO and HELO.
    std::string localHostName;
    std::string savedReply;
    // The message is a notice of this server: never bounced, no notices.
    bool notice = false;
    // Body bytes read and stuffed but not yet taken by the network.
    std::string pendingBody;
    SmtpBodyEncoder body;
    std::shared_ptr<SendMailDial> dial;
};
