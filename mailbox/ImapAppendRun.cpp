#include "mailbox/ImapAppendRun.h"

#include "foundation/CLogFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mailbox/CImapServer.h"
#include "mailbox/ImapKeywords.h"
#include "mailbox/ImapSession.h"
#include "server/CServer.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// The mailbox's UIDVALIDITY for the APPENDUID code; 0 when none can be read.
uint32_t UidValidityOrZero(CMailDatabase& database) {
    try {
        return database.GetUidValidity();
    } catch (const MailDatabaseError&) {
        return 0;
    }
}

} // namespace

ImapAppendRun::ImapAppendRun(std::string folder, std::string subFolder, std::string data, uint64_t flags,
                             std::vector<std::string> keywords, int64_t date, std::string tag, size_t sliceBytes)
    : folder_(std::move(folder)), data_(std::move(data)), flags_(flags), keywords_(std::move(keywords)), date_(date),
      tag_(std::move(tag)), sliceBytes_(sliceBytes), file_(std::move(subFolder), "mai") {}

std::optional<std::string> ImapAppendRun::Step(ImapSession& session) {
    if (!begun_) {
        begun_ = true;
        uidl_ = CEmailBaseFunktion::MakeUidl(data_.data(), data_.size());
        if (!file_.Begin() || !file_.Write("X-UIDL-IXTA-SERVER: " + uidl_ + "\r\n")) return Failed();
    }
    const size_t piece = std::min(sliceBytes_, data_.size() - written_);
    if (!file_.Write(std::string_view(data_).substr(written_, piece))) return Failed();
    written_ += piece;
    if (written_ < data_.size()) return std::nullopt;
    return Store(session);
}

// As a COPY stores its files: the row names the file only once the file is
// complete, on disk and holds that name, and the batch's own name of it goes
// only once the row is committed. An APPEND cut by a crash leaves no message
// behind, and no other program's file takes the name its row gives.
std::string ImapAppendRun::Store(ImapSession& session) {
    if (!file_.Written() || !file_.Complete()) return Failed();
    CMailDatabase database;
    if (!database.Open(folder_ + "/Mail3.db")) return Failed();
    CEmailBaseFunktion::SyncMailDatabase(folder_, database);
    // Keywords are registered only for a message that is stored; one that
    // can't be kept leaves the message stored without it.
    const uint64_t flags = flags_ | ImapKeywords::KeptKeywordBits(keywords_);
    const std::string head = "X-UIDL-IXTA-SERVER: " + uidl_ + "\r\n";
    const int64_t size = static_cast<int64_t>(head.size() + data_.size());
    int64_t uid = 0;
    try {
        database.BeginTransaction();
        database.AddMail(file_.FinalNames().front(), uidl_, size, date_, static_cast<int64_t>(flags), &uid);
        if (!database.Commit()) return Failed();
    } catch (const MailDatabaseError& error) {
        CServer::LogRepeatedFailure("CImapServer",
                                    CLogFile::TextLine("Error adding into Maildatabase (3): %s:", error.what()));
        return Failed();
    }
    file_.Publish();
    const uint32_t validity = UidValidityOrZero(database);
    database.Close();
    // Only the selected mailbox's counts are reported, and its list follows them.
    std::string counts;
    if (session.loginLevel == 2 && folder_ == session.mailboxPath) counts = CImapServer::PollMailbox(session);
    // The new message's UID goes with the answer (RFC 4315's response code):
    // a synchronising client otherwise has to find its upload by searching
    // headers, which some clients get wrong.
    const std::string code =
        validity == 0 ? "" : "[APPENDUID " + std::to_string(validity) + " " + std::to_string(uid) + "] ";
    return counts + tag_ + " OK " + code + "APPEND completed\r\n";
}

std::string ImapAppendRun::Failed() const {
    return tag_ + " NO append error: can't append to that mailbox, error in flags or date/time or message text.\r\n";
}
