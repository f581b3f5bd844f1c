/*
 * Carries one received message to its outcome on a delivery thread. Start hands the work to the
 * pool, Run scans, stores the local copies and settles the queue file, and Finished tells when
 * Result may be read. The thread and the destructor share a small Ended record, through which the
 * object is kept alive until the work is over.
 */
#include "mail/SmtpDelivery.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CScannEmail.h"
#include "mail/CSmtpServer.h"
#include "mail/DeliveryThreads.h"
#include "server/CServer.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>

namespace {

// The client hears only "451"; the log says why.
void LogLocalError(const char* format, const std::string& text) {
    CServer::LogRepeatedFailure("CSmtpServer", CLogFile::TextLine(format, text.c_str()));
}

} // namespace

SmtpDelivery::SmtpDelivery(std::unique_ptr<MailFileWriter> queueFile, std::string sender,
                           std::vector<SmtpRecipient> recipients, bool scan)
    : queueFile_(std::move(queueFile)), sender_(std::move(sender)), recipients_(std::move(recipients)), scan_(scan) {}

SmtpDelivery::~SmtpDelivery() {
    // Without a record no work is under way: Start was not called, or no thread could be had.
    if (!ended_) return;
    std::unique_lock<std::mutex> hold(ended_->mutex);
    // The work's own steps all end in time; each wait here is bounded too.
    while (!ended_->ended) ended_->signal.wait_for(hold, std::chrono::seconds(10));
}

void SmtpDelivery::Start(std::function<void()> done) {
    ended_ = std::make_shared<Ended>();
    // The record is captured as a shared pointer, so its mutex and signal outlive this object,
    // which may be deleted as soon as `ended` is set.
    auto work = [this, done, ended = ended_] {
        try {
            outcome_ = Run();
        } catch (const std::exception& error) {
            LogLocalError("SMTP delivery failed (451): %s", error.what());
            queueFile_->Discard();
            outcome_ = Outcome::kLocalError;
        } catch (...) {
            LogLocalError("SMTP delivery failed (451): %s", "unknown error");
            queueFile_->Discard();
            outcome_ = Outcome::kLocalError;
        }
        // Pairs with the acquire in Finished(): a thread that reads true also sees outcome_ as
        // written above. It must come before done(), whose receiver may look at once.
        finished_.store(true, std::memory_order_release);
        done();
        // The last touch of this object: its owner may delete it right after.
        std::lock_guard<std::mutex> hold(ended->mutex);
        ended->ended = true;
        ended->signal.notify_all();
    };
    try {
        DeliveryThreads::Shared().Run(std::move(work));
    } catch (const std::system_error& error) {
        LogLocalError("SMTP delivery failed (451): no thread: %s", error.what());
        queueFile_->Discard();
        outcome_ = Outcome::kLocalError;
        // No work will ever set `ended` now, so a record left here would make the destructor wait
        // forever.
        ended_.reset();
        finished_.store(true, std::memory_order_release);
        done();
    }
}

SmtpDelivery::Outcome SmtpDelivery::Run() {
    const std::string path = queueFile_->Path();
    if (scan_) {
        std::vector<std::string> addresses;
        for (const SmtpRecipient& recipient : recipients_) addresses.push_back(recipient.address);
        // The scan comes before the first copy, so a message it reports reaches no mailbox.
        if (CScannEmail().ScanMessage(path, addresses)) {
            queueFile_->Discard();
            return Outcome::kVirus;
        }
    }
    for (const SmtpRecipient& recipient : recipients_) {
        if (recipient.local && !DeliverCopy(path, recipient.address)) {
            LogLocalError("SMTP delivery failed (451): no mailbox stored the message for %s", recipient.address);
            queueFile_->Discard();
            return Outcome::kLocalError;
        }
    }
    // One local and one remote recipient give kQueued, with the local copy already stored; local
    // ones alone give kAccepted, and the queue file is no longer needed.
    const bool remote =
        std::any_of(recipients_.begin(), recipients_.end(), [](const SmtpRecipient& r) { return !r.local; });
    if (!remote) {
        queueFile_->Discard();
        return Outcome::kAccepted;
    }
    // The extension is the one QueueListing picks out.
    if (queueFile_->Complete("mai")) return Outcome::kQueued;
    LogLocalError("SMTP delivery failed (451): queue file not stored: %s", path);
    return Outcome::kLocalError;
}

bool SmtpDelivery::DeliverCopy(const std::string& path, const std::string& address) {
    if (CEmailBaseFunktion::DeliverLocal(path, address, nullptr, true, false)) {
        CSmtpServer::WriteSmtpLog(sender_, address);
        return true;
    }
    // The address's own delivery failed. The log line then names the root user, whose mailbox
    // really took the copy.
    std::string rootUser;
    if (!CConfig().GetValue("MAILPARAMETER", "RootUser", rootUser) || rootUser.empty()) return false;
    if (!CEmailBaseFunktion::DeliverLocal(path, rootUser, nullptr, true, false)) return false;
    CSmtpServer::WriteSmtpLog(sender_, rootUser);
    return true;
}
