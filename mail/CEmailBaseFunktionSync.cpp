// Keeps a mailbox's index in line with the "In_*.mai" files of its folder.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CMailDatabase.h"
#include "platform/FileSystem.h"
#include "platform/FolderSearch.h"
#include "server/CServerFunktion.h"

#include <unordered_map>
#include <vector>

namespace {

constexpr const char* kUidlLine = "X-UIDL-IXTA-SERVER: ";
constexpr uint32_t kLinePiece = 4096;
// A "Received:" header longer than this is cut: only its date at the end is
// wanted, and a folded header must not grow without bound.
constexpr size_t kMaxReceived = 64 * 1024;

struct HeaderFacts {
    std::string uidl;
    std::string received;
    bool hasReceived = false;
};

// The first id line and the first "Received:" header (unfolded) of a message.
HeaderFacts ReadHeaderFacts(CStdFile& file) {
    HeaderFacts facts;
    bool hasUidl = false;
    std::string line;
    bool lineStart = true;
    while (!file.IsEof()) {
        file.ReadLine(line, kLinePiece);
        const bool startsLine = lineStart;
        lineStart = file.IsLineComplete();
        if (!startsLine) continue;
        if (line.empty()) break;
        if (!hasUidl && line.compare(0, 20, kUidlLine) == 0) {
            facts.uidl = line.substr(20);
            hasUidl = true;
        } else if (!facts.hasReceived && StrCompareNoCase(line, "Received:") == 0) {
            facts.received = line;
            facts.hasReceived = true;
            while (lineStart && (file.PeekChar() == ' ' || file.PeekChar() == '\t')) {
                file.ReadLine(line, kLinePiece);
                lineStart = file.IsLineComplete();
                if (facts.received.size() < kMaxReceived) facts.received += line;
            }
        }
    }
    return facts;
}

// The date of the "Received:" header's end, else the file's creation time.
int64_t DateOf(const HeaderFacts& facts, int64_t created) {
    const size_t semicolon = facts.received.rfind(';');
    std::time_t time = 0;
    if (facts.hasReceived && semicolon != std::string::npos &&
        CServerFunktion::ParseDateTime(facts.received.substr(semicolon + 1), time))
        return time;
    return created;
}

void AddRow(const std::string& folder, const platform::FolderEntry& file, CMailDatabase& database) {
    CStdFile message(folder + "/" + file.name, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    // A file that can't be read now gets its row at a later run.
    if (!message.IsOpen()) return;
    const HeaderFacts facts = ReadHeaderFacts(message);
    message.Close();
    try {
        // The whole file's size, as delivery stores it: what POP3 LIST and
        // IMAP RFC822.SIZE report must match what RETR and FETCH send.
        database.AddMail(file.name, facts.uidl, static_cast<int64_t>(file.size), DateOf(facts, file.created), 32);
    } catch (const MailDatabaseError& error) {
        g_LogFile.AddLineText("Server.log", "Error adding into Maildatabase (2): %s:", error.what());
    }
}

} // namespace

void CEmailBaseFunktion::SyncMailDatabase(const std::string& folderPath, CMailDatabase& database) {
    const std::string folder = platform::NativePath(folderPath);
    std::lock_guard<std::mutex> hold(MailStoreLock());
    try {
        std::vector<platform::FolderEntry> files;
        // A folder that can't be read says nothing about its messages: no row changes.
        if (!platform::SearchFolder(folder, "In_*.mai", files)) {
            g_LogFile.AddLineText("Server.log", "Error sync Maildatabase: %s:", ("Folder not readable; " + folder).c_str());
            return;
        }
        std::vector<MailListEntry> rows;
        database.ListMails(rows);
        std::unordered_map<std::string, size_t> rowOf;
        for (size_t i = 0; i < rows.size(); ++i) rowOf.emplace(StrToLower(rows[i].FileName), i);
        std::vector<bool> kept(rows.size(), false);

        database.BeginTransaction();
        for (const platform::FolderEntry& file : files) {
            if (file.isFolder) continue;
            auto row = rowOf.find(StrToLower(file.name));
            if (row != rowOf.end()) {
                kept[row->second] = true;
                rowOf.erase(row);
                continue;
            }
            AddRow(folder, file, database);
        }
        for (size_t i = 0; i < rows.size(); ++i)
            if (!kept[i]) database.DeleteMail(rows[i].ImapUid);
        database.Commit();
    } catch (const MailDatabaseError& error) {
        g_LogFile.AddLineText("Server.log", "Error sync Maildatabase: %s:", error.what());
    }
}
