#pragma once
// Collects the mail of one upstream POP3 account ([POP3SERVERS] entry): a
// client job the scheduler queues as "Fetch Mail", stepped by the workers
// like any connection and never waiting for the network inside a step.
// Dialling, the name look-up and the spam filter run on threads of the job
// while its connection waits in a state.
//
// A message counts as fetched only once its spool file "In_NNNNN.inp" is
// durable: only then is it deleted upstream or recorded as seen. When the
// fetch ends a thread of the job hands the spool files to the local
// mailboxes; the job may be deleted only once IsJobEnded and
// IsDistributionDone both hold.
//
// The same class logs in only (POP before SMTP, for the send job), and with
// the recipient "DIST" and no server distributes the spool files the
// scheduler's recovery found.
#include "mail/CEmailBaseFunktion.h"
#include "mail/SpamFilter.h"
#include "mail/UidlStore.h"
#include "server/SchedulerJobs.h"
#include "server/ServiceThreads.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

struct PopClientState;

class CFetchMail : public FetchMailJob, public CEmailBaseFunktion {
public:
    // Time-out of connecting and of every wait for the server.
    static constexpr int kIdleSeconds = 600;
    // Longest reply accepted: multi-line listings (LIST, UIDL, TOP) and
    // single replies. Beyond, the dialogue fails.
    static constexpr size_t kMaxListReply = 16u * 1024 * 1024;
    static constexpr size_t kMaxReply = 64u * 1024;
    // Most messages a mailbox may report; a larger count is taken as a fault.
    static constexpr int32_t kMaxMessages = 1000000;
    // How the job logs in, as an account's entry gives it by number; other
    // numbers log in with USER and PASS.
    enum class LoginMethod : int32_t { kUserPass = 0, kApop = 1, kCramMd5 = 2 };

    CFetchMail();
    ~CFetchMail() override;

    void SetAccount(const MailAccount& account) override;
    void SetLoginOnly() override { m_LoginOnly = true; }
    bool IsSessionCompleted() override { return m_DialogueCompleted; }
    bool IsJobEnded() override { return m_JobEnded; }
    void SetJobEnded() override { m_JobEnded = true; }
    bool IsDistributionDone() override { return m_DistributionDone; }
    void SetDistributionDone() override { m_DistributionDone = true; }
    void DistributeSpool(const std::vector<int>& numbers) override;

    int HandleConnection(CConnection* connection) override;
    void CleanUpConnectionParam(CConnection* connection) override;
    void LogConnectionState(CConnection* connection) override;

    // Tests give the job a filter of their own.
    void SetSpamFilter(const SpamFilter& filter) { m_Spam = filter; }

    // The command machine: the complete reply to the last command in
    // `reply` (empty once message data has been stored) gives the next
    // command in `output`. False ends the dialogue.
    bool ProcessPopReply(PopClientState& state, std::string& output);
    // One piece of RETR data; true once the message is complete and stored
    // (or its storing failed, then with QUIT as the next command).
    bool AddMessageData(PopClientState& state, std::string_view bytes);

    static std::string ApopDigest(const std::string& greeting, const std::string& password);
    static std::string CramMd5Answer(const std::string& reply, const std::string& user, const std::string& password);

private:
    static LoginMethod LoginMethodOf(int32_t number);
    int Connect(CConnection* connection, PopClientState& state);
    int AwaitDial(CConnection* connection, PopClientState& state);
    int AwaitConnected(CConnection* connection, PopClientState& state);
    int ReadReply(CConnection* connection, PopClientState& state);
    int ReadMessageData(CConnection* connection, PopClientState& state);
    int AwaitSpamCheck(CConnection* connection, PopClientState& state);
    // One read of upstream bytes, as they came: false when nothing
    // came (the step ends; a time-out or close has ended the dialogue).
    bool ReadUpstream(CConnection* connection, PopClientState& state, std::string& bytes);
    bool IsReplyComplete(const PopClientState& state, size_t searchFrom) const;
    void RunDialogue(CConnection* connection, PopClientState& state);
    void SendCommand(CConnection* connection, PopClientState& state, const std::string& output);

    bool HandleErrorReply(PopClientState& state, const std::string& reply, std::string& output);
    bool ReadListing(PopClientState& state, const std::string& reply, bool uidl);
    void AfterUidlList(PopClientState& state, std::string& output);
    void MessageLoop(PopClientState& state, std::string& output);
    void FetchCurrent(PopClientState& state, std::string& output);
    void StartRetr(PopClientState& state, std::string& output);
    void StartSpool(PopClientState& state, std::string& output);
    // The spool file of the current message is complete: make it durable.
    void FinishMessage(PopClientState& state);
    void ApplySpamVerdict(PopClientState& state, std::string& output);
    void StartSpamCheck(PopClientState& state, const std::string& text, bool wholeFile);
    // Throws away what this fetch stored and rolls the UIDL bookkeeping
    // back, so that all of it is fetched again next time.
    void DiscardFetch(PopClientState& state);
    void SettleUidl(PopClientState& state, bool failure);
    void SendFetchWarning(const std::string& reply);
    void DeleteSpoolFiles(const std::vector<int>& numbers);
    UidlStore Uidl() const;
    void StartDistribution(std::vector<int> numbers);

    std::atomic<bool> m_DistributionDone{false};
    std::atomic<bool> m_DialogueCompleted{false};
    std::atomic<bool> m_JobEnded{false};
    bool m_LoginOnly = false;
    bool m_UidlUsed = false;
    std::string m_Recipient;
    std::string m_Password;
    std::string m_User;
    std::string m_Host;
    uint16_t m_Port = 0;
    bool m_Tls = false;
    LoginMethod m_LoginMethod = LoginMethod::kUserPass;
    int32_t m_KeepDays = -1;
    int64_t m_AccountNumber = 0;
    SpamFilter m_Spam;
    std::string m_Greeting;
    std::thread m_Distribution;
    // Last: its destruction waits for the threads, which use the members above.
    ServiceThreads m_Threads;
};
