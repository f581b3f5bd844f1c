#include "mail/MailRowReader.h"

#include "foundation/StringHelpers.h"
#include "server/CServerFunktion.h"

#include <fcntl.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>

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

// The first id line and the first "Received:" header (unfolded) of a
// message; the header is read no further once both are found.
HeaderFacts ReadHeaderFacts(MessageHead& file) {
    HeaderFacts facts;
    bool hasUidl = false;
    std::string line;
    bool lineStart = true;
    while (!(hasUidl && facts.hasReceived) && !file.IsEof()) {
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

// The date at the "Received:" header's end; nothing when there is none
// (the message then takes its file's creation time).
std::optional<int64_t> ReceivedDate(const HeaderFacts& facts) {
    const size_t semicolon = facts.received.rfind(';');
    std::time_t time = 0;
    if (facts.hasReceived && semicolon != std::string::npos &&
        CServerFunktion::ParseDateTime(facts.received.substr(semicolon + 1), time))
        return time;
    return std::nullopt;
}

} // namespace

MailRowReader::MailRowReader(std::string folder, int folderFd) : folder_(std::move(folder)), folderFd_(folderFd) {}

platform::UniqueFd MailRowReader::Open(const std::string& name) {
    // Non-blocking: a FIFO under a message's name can't hang the sync.
    constexpr int kFlags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    // The kernel keeps the access time only for the files' owner; other
    // files of the folder are opened the plain way.
    if (keepAccessTime_) {
        platform::UniqueFd file(::openat(folderFd_, name.c_str(), kFlags | O_NOATIME));
        if (file || errno != EPERM) return file;
        keepAccessTime_ = false;
    }
    return platform::UniqueFd(::openat(folderFd_, name.c_str(), kFlags));
}

bool MailRowReader::Read(platform::FolderEntry& file, std::vector<NewMailRow>& rows) {
    if (file.isFolder) return true;
    const platform::UniqueFd message = Open(file.name);
    // A name the listing could not tell from a folder (a link to one) is no
    // message, and no failure either.
    if (!message) return platform::DescribeEntry(folder_, file) && file.isFolder;
    // Reading anything but a regular file fails at once or ends it (the
    // descriptor does not block): the kind is made sure of below.
    head_.Start(message.get());
    HeaderFacts facts = ReadHeaderFacts(head_);
    const std::optional<int64_t> received = ReceivedDate(facts);
    const std::optional<uint64_t> wholeSize = head_.WholeSize();
    if (file.isFile && wholeSize && received) {
        // A regular file by its listing, read to its end and dated by its
        // header: the file system has nothing to add.
        file.size = *wholeSize;
    } else {
        // Size, date and kind from the open file: its path is not walked a
        // second time.
        if (!platform::DescribeOpenEntry(message.get(), file)) return false;
        // A FIFO, socket or device under a message's name is no message
        // either: calling it a failure would make every later sync a whole one.
        if (!file.isFile) return true;
    }
    const int64_t date = received ? *received : file.created;
    // The whole file's size, as delivery stores it: what POP3 LIST and
    // IMAP RFC822.SIZE report must match what RETR and FETCH send.
    rows.push_back(NewMailRow{std::move(file.name), std::move(facts.uidl), static_cast<int64_t>(file.size), date, 32});
    return true;
}

