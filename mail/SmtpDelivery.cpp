#include "mail/SmtpDelivery.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CScannEmail.h"
#include "mail/CSmtpServer.h"

#include <algorithm>
#include <exception>

namespace {

// The client hears only "451"; the log says why.
void LogLocalError(const char* format, const std::string& text) {
    g_LogFile.AddLineText("Server.log", format, text.c_str());
}

} // namespace

SmtpDelivery::SmtpDelivery(std::unique_ptr<MailFileWriter> queueFile, std::string sender,
                           std::vector<SmtpRecipient> recipients, bool scan)
    : queueFile_(std::move(queueFile)), sender_(std::move(sender)), recipients_(std::move(recipients)), scan_(scan) {}

SmtpDelivery::~SmtpDelivery() {
    if (thread_.joinable()) thread_.join();
}

void SmtpDelivery::Start(std::function<void()> done) {
    thread_ = std::thread([this, done = std::move(done)] {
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
        finished_.store(true, std::memory_order_release);
        done();
    });
}

SmtpDelivery::Outcome SmtpDelivery::Run() {
    const std::string path = queueFile_->Path();
    if (scan_) {
        std::vector<std::string> addresses;
        for (const SmtpRecipient& recipient : recipients_) addresses.push_back(recipient.address);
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
    const bool remote =
        std::any_of(recipients_.begin(), recipients_.end(), [](const SmtpRecipient& r) { return !r.local; });
    if (!remote) {
        queueFile_->Discard();
        return Outcome::kAccepted;
    }
    if (queueFile_->Complete("mai")) return Outcome::kQueued;
    LogLocalError("SMTP delivery failed (451): queue file not stored: %s", path);
    return Outcome::kLocalError;
}

bool SmtpDelivery::DeliverCopy(const std::string& path, const std::string& address) {
    if (CEmailBaseFunktion::DeliverLocal(path, address, nullptr, true, false)) {
        CSmtpServer::WriteSmtpLog(sender_, address);
        return true;
    }
    std::string rootUser;
    if (!CConfig().GetValue("MAILPARAMETER", "RootUser", rootUser) || rootUser.empty()) return false;
    if (!CEmailBaseFunktion::DeliverLocal(path, rootUser, nullptr, true, false)) return false;
    CSmtpServer::WriteSmtpLog(sender_, rootUser);
    return true;
}
