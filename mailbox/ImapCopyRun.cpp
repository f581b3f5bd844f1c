#include "mailbox/ImapCopyRun.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/CMailDatabase.h"
#include "mailbox/ImapFetch.h"
#include "mailbox/ImapSession.h"
#include "server/CServer.h"

namespace {

void LogRowsFailure(const std::string& text) {
    CServer::LogRepeatedFailure("CImapServer", CLogFile::TextLine("Error adding into Maildatabase (4): %s:", text.c_str()));
}

} // namespace

ImapCopyRun::ImapCopyRun(std::vector<size_t> positions, std::string folder, const std::string& subFolder, bool uid,
                         std::string tag, size_t sliceMessages)
    : positions_(std::move(positions)), folder_(std::move(folder)), uid_(uid), tag_(std::move(tag)),
      sliceMessages_(sliceMessages), targetSync_(folder_, sliceMessages), copies_(subFolder, "mai", positions_.size()) {
    uidlAndSize_.reserve(positions_.size());
}

std::string ImapCopyRun::Failed() const { return tag_ + " NO copy to that mailbox failed\r\n"; }

std::optional<std::string> ImapCopyRun::Step(ImapSession& session) {
    // A target in line since its last sync is done with at once.
    if (!targetSynced_ && !(targetSynced_ = targetSync_.Advance())) return std::nullopt;
    SliceBudget budget(sliceMessages_, SliceBudget::Work::kFileSystem);
    if (next_ < positions_.size()) {
        if (std::optional<std::string> failed = AddCopies(session, budget)) return failed;
        if (next_ < positions_.size()) return std::nullopt;
    }
    while (!complete_ && budget.Left()) {
        switch (copies_.CompleteNext()) {
        case MailFileBatch::Completion::kFailed:
            return Failed();
        case MailFileBatch::Completion::kDone:
            complete_ = true;
            break;
        case MailFileBatch::Completion::kMore:
            ++completing_;
            budget.Spend();
            break;
        }
    }
    // The rows start a step of their own once this one is used up.
    if (!complete_ || !budget.Left()) return std::nullopt;
    if (!AddRows(session)) return Failed();
    copies_.Publish();
    return tag_ + (uid_ ? " OK UID COPY completed\r\n" : " OK COPY completed\r\n");
}

// Each copy is a second name of its message's file where the folder
// allows, else a written copy. A copy's row gets an id of its own, hashed
// over the copy's head. Where the source's row holds its size, a copy that
// is a second name of the file needs nothing else of it: its head is read
// through the new name.
std::optional<std::string> ImapCopyRun::AddCopies(const ImapSession& session, SliceBudget& budget) {
    while (next_ < positions_.size()) {
        const ImapMessageEntry& entry = session.messages[positions_[next_]];
        const std::string path = session.mailboxPath + "/" + entry.FileName;
        if (entry.Size > 0 && copies_.AddLinkOf(path)) {
            uidlAndSize_.emplace_back(CEmailBaseFunktion::MakeUidlOfPath(copies_.Paths().back()), entry.Size);
        } else {
            CStdFile source(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
            if (!source.IsOpen()) {
                const bool gone = source.GetLastError() == win::ERROR_FILE_NOT_FOUND;
                return tag_ + (gone ? ImapFetch::kGoneEnd : ImapFetch::kUnreadableEnd);
            }
            // The copy keeps its "X-UIDL-IXTA-SERVER: " line. Nothing is read
            // through `source` before: it stays at its start.
            std::string uidl = CEmailBaseFunktion::MakeUidlOf(source.GetHandle());
            if (!copies_.AddCopyOf(path, source)) return Failed();
            uidlAndSize_.emplace_back(std::move(uidl), static_cast<int64_t>(source.SizeWhenOpened()));
        }
        ++next_;
        if (!budget.Spend()) break;
    }
    return std::nullopt;
}

bool ImapCopyRun::AddRows(const ImapSession& session) {
    CMailDatabase database;
    if (!database.Open(folder_ + "/Mail3.db")) return false;
    const std::vector<std::string> fileNames = copies_.FinalNames();
    try {
        database.BeginTransaction();
        std::vector<NewMailRow> rows;
        rows.reserve(fileNames.size());
        // No sync takes a batch's file in before its rows (MailFileBatch).
        for (size_t i = 0; i < fileNames.size(); ++i) {
            const ImapMessageEntry& original = session.messages[positions_[i]];
            rows.push_back(NewMailRow{fileNames[i], uidlAndSize_[i].first, uidlAndSize_[i].second,
                                      original.ImapDate, original.Flags | ImapMessageEntry::kRecentFlag});
        }
        // The rows go in together, with one statement and UIDs in their order;
        // any row that fails fails the whole copy (the close rolls it back).
        bool added = true;
        database.AddMails(rows, [&added](const NewMailRow&, const std::string& message) {
            LogRowsFailure(message);
            added = false;
        });
        return added && database.Commit();
    } catch (const MailDatabaseError& error) {
        LogRowsFailure(error.what());
        return false;
    }
}
