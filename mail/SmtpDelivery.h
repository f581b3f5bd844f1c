#pragma once
// What becomes of one received message once its data is complete: the
// outgoing virus scan, a copy in the mailbox of every local recipient, and
// the queue file made durable for the remote ones. The scan and the mailbox
// programs may take minutes, so the work runs on a delivery thread
// (DeliveryThreads) and the session answers the client when it ends.
//
// Nothing is acknowledged that is not on disk: the answer is "accepted" or
// "queued" only once every local copy is stored and the queue file, when
// there are remote recipients, is complete. Any failure discards the queue
// file, so the client keeps the message and tries again.
#include "mail/MailFileWriter.h"
#include "mail/SmtpRecipient.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SmtpDelivery {
public:
    enum class Outcome { kAccepted, kQueued, kVirus, kLocalError };

    // `queueFile` holds the complete message behind its envelope lines.
    SmtpDelivery(std::unique_ptr<MailFileWriter> queueFile, std::string sender, std::vector<SmtpRecipient> recipients,
                 bool scan);
    // Waits for the work to end: a delivery is never cut off half way.
    ~SmtpDelivery();
    SmtpDelivery(const SmtpDelivery&) = delete;
    SmtpDelivery& operator=(const SmtpDelivery&) = delete;

    // Runs the work on a delivery thread; `done` is called on that thread
    // once Finished() is true (at once on this one when no thread starts).
    void Start(std::function<void()> done);
    bool Finished() const { return finished_.load(std::memory_order_acquire); }
    Outcome Result() const { return outcome_; }

    // The work itself, on the calling thread.
    Outcome Run();

private:
    // One local copy, with the fallback to [MAILPARAMETER] RootUser.
    bool DeliverCopy(const std::string& path, const std::string& address);

    std::unique_ptr<MailFileWriter> queueFile_;
    std::string sender_;
    std::vector<SmtpRecipient> recipients_;
    bool scan_;
    Outcome outcome_ = Outcome::kLocalError;
    std::atomic<bool> finished_{false};
    // Set by the work as its very last step, so the object can go.
    struct Ended {
        std::mutex mutex;
        std::condition_variable signal;
        bool ended = false;
    };
    std::shared_ptr<Ended> ended_;
};
