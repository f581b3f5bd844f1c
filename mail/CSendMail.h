#pragma once
// The send job the scheduler queues as "Send Mail": it takes the queue files
// "Out_*.mai" of MailBaseDir one after the other and sends each to the
// upstream SMTP server of its sender (TLS, STARTTLS, AUTH, SIZE, POP before
// SMTP), one connection per message. Refusals bounce to the sender, passing
// failures give the message back for the next run, and every recipient gets
// a "Smtp.log" line.
#include "mail/CEmailBaseFunktion.h"
#include "mail/SendMailState.h"
#include "server/SchedulerJobs.h"
#include "server/ServiceThreads.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CSendMail : public SchedulerJob, public CEmailBaseFunktion {
public:
    // Silence of the upstream server that fails the message.
    static constexpr uint64_t kIdleSeconds = 600;
    static constexpr uint32_t kReadSize = 65535;
    // One body chunk; with every dot doubled it still fits the read size.
    static constexpr uint32_t kBodyChunk = 32768;

    // Where the job hands its POP-before-SMTP job and asks whether mail
    // fetching is pending; the daemon's server unless a test sets others.
    struct Host {
        std::function<void(CServerFunktion* job, const char* name)> queueJob;
        std::function<bool()> isMailFetchPending;
        // Wakes the job's connection once its dial thread is done.
        std::function<void(uint64_t connectionId)> wake;
    };

    CSendMail();
    ~CSendMail() override;

    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;
    void LogConnectionState(CConnection* connection) override;
    bool IsDone() override { return m_Done; }

    void SetHost(Host host) { m_Host = std::move(host); }

    // ---- the SMTP dialogue (CSendMailDialogue.cpp) ----
    // Handles one complete server reply: `command` receives what to send
    // (empty for nothing). False only for the reply to QUIT.
    bool ProcessSmtpReply(SendMailState& state, const std::string& reply, std::string& command);
    // User and password of an [SMTPSERVER] entry (items 2 and 3).
    static bool GetSmtpCredentials(const std::string& serverKey, std::string& user, std::string& password);

    // ---- the queue (CSendMailQueue.cpp) ----
    // Claims the next "Out_*.mai" by renaming it to "inp" and opens it; the
    // folder is listed in slices (kListing: call again).
    using QueueClaim = ::QueueClaim;
    QueueClaim ClaimQueueFile(SendMailState& state);
    // The envelope lines at the head of the open queue file; the file is
    // left at the message's first byte.
    static bool ReadEnvelope(SendMailState& state);
    // The bounce to the sender for one recipient (index) or all (-1); true
    // when delivered, or at once for a notice of this server.
    bool SendBounce(SendMailState& state, const std::string& reason, int64_t recipient);
    bool SendAuthNotice(SendMailState& state);
    bool SendErrorNotice(SendMailState& state, const std::string& errorText);
    // One "Smtp.log" line per recipient of the current message.
    static void WriteSmtpLog(const SendMailState& state);
    static void CloseQueueFile(SendMailState& state);
    // Closes the upstream connection and forgets the per-message fields.
    void ResetForNextMessage(CConnection* connection, SendMailState& state);

    // ---- outcomes of a message ----
    static void GiveBack(SendMailState& state);
    static void Drop(SendMailState& state);
    // Bounce to the sender for all recipients; when that fails the file is
    // marked undeliverable ("err").
    void BounceOrKeep(SendMailState& state, const std::string& reason);
    // 5xx: bounce or keep with the reply; else given back.
    void RefusalOutcome(SendMailState& state, const std::string& reply, int code);

    // Login-only POP jobs whose send job ended before they did; each is
    // deleted once it reports both of its end flags.
    static void SweepOrphanedPopJobs();

private:
    static void AdoptOrphanedPopJob(std::unique_ptr<FetchMailJob> job);

    // Steps (CSendMail.cpp).
    int NextMessage(CConnection* connection, SendMailState& state);
    // Steps 2 to 5 of a claimed message; false when its outcome is decided.
    bool PrepareMessage(CConnection* connection, SendMailState& state);
    bool StartPopLogin(SendMailState& state);
    int TakeDeferred(CConnection* connection, SendMailState& state);
    void StartDial(CConnection* connection, SendMailState& state);
    int Dialling(CConnection* connection, SendMailState& state);
    int Connecting(CConnection* connection, SendMailState& state);
    int ReadReply(CConnection* connection, SendMailState& state);
    int HandleReply(CConnection* connection, SendMailState& state, const std::string& reply);
    int SendBody(CConnection* connection, SendMailState& state);
    int PopLogin(CConnection* connection, SendMailState& state);
    int SwitchToTls(CConnection* connection, SendMailState& state);
    // Connected: the EHLO name, the timer, reading the greeting.
    void Connected(CConnection* connection, SendMailState& state);
    // A failure of the connection: notice, message given back, the job's
    // own code in "Smtp.log", on to the next message.
    int ConnectionFailed(CConnection* connection, SendMailState& state, const std::string& errorText, int32_t code);
    void SendCommand(CConnection* connection, const std::string& command);

    // Dialogue parts (CSendMailDialogue.cpp).
    std::string Quit(SendMailState& state);
    std::string CapabilityStep(SendMailState& state, const std::string& reply);
    std::string AuthStep(SendMailState& state, const std::string& reply);
    std::string ChallengeStep(SendMailState& state, const std::string& reply);
    // A refused AUTH exchange: QUIT; below 500 given back, else bounced.
    std::string AuthRefused(SendMailState& state, int code);
    std::string RecipientStep(SendMailState& state);
    void RecipientRefused(SendMailState& state, const std::string& reply, int code);
    std::string MailFrom(SendMailState& state);
    // After the message went to the accepted recipients: a new queue file
    // for those a server deferred, given back when the job ends.
    void QueueDeferredRecipients(SendMailState& state);
    bool HasDeferredRecipients(const SendMailState& state) const;

    Host m_Host;
    std::unique_ptr<FetchMailJob> m_PopJob;
    std::atomic<bool> m_Done{false};
    // Last: its destruction waits for the dial threads, which use this job.
    ServiceThreads m_Threads;
};
