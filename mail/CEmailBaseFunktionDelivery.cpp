// Local delivery: alias, forwarding, blind copies, mailbox programs,
// catch-alls and the durable copy with its index row.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CConfig.h"
#include "foundation/StringHelpers.h"
#include "mail/MailConfigEntries.h"
#include "mail/MailIndexRows.h"
#include "mail/MailFileBatch.h"
#include "mail/MailFileWriter.h"
#include "platform/Clocks.h"
#include "platform/FileSystem.h"
#include "server/CRasConnection.h"
#include "server/CServer.h"
#include "server/CServerFunktion.h"

#include <algorithm>
#include <ctime>
#include <set>

namespace {

constexpr const char* kUidlHeader = "X-UIDL-IXTA-SERVER: ";
constexpr const char* kForwardHeader = "X-FORWARD-IXTA-SERVER: ";
// A line longer than one piece arrives in several, which is why the copy loops carry lineStart and
// dropping over from one piece to the next.
constexpr uint32_t kPiece = 4096;
constexpr size_t kWritePiece = 16 * 1024;
constexpr size_t kMaxReceived = 64 * 1024;
constexpr int64_t kRecentFlag = 32;

// What one delivery call came to. A forward counts only when its target
// stored or took the message, never because the target was already on its way.
enum class Delivery { NotDelivered, Delivered, AlreadyInChain };

// The envelope lines of a queue file, compared case-sensitively.
bool IsEnvelopeLine(std::string_view line) {
    return line.starts_with("X-MailFr-Ixta-Server: ") || line.starts_with("X-MailTo-Ixta-Server: ");
}

// A field counts as set only when it is exactly "1".
bool IsSet(const MailUserEntry& user, const std::string& item, size_t needed) {
    return user.Has(needed) && item == "1";
}

// Keeps the alias-resolved recipient in the chain while its delivery runs.
class ChainEntry {
public:
    ChainEntry(DeliveryChain& chain, const std::string& address) : chain_(chain) { chain_.push_back(address); }
    // Popping the last entry is right because entries nest like the Deliver calls that hold them:
    // an inner delivery has removed its own before the outer one ends. An early return pops too,
    // so the caller's chain gets back its old length.
    ~ChainEntry() { chain_.pop_back(); }
    ChainEntry(const ChainEntry&) = delete;
    ChainEntry& operator=(const ChainEntry&) = delete;

private:
    DeliveryChain& chain_;
};

// The copy of a message in a mailbox folder, up to its durable file and row.
class StoredCopy {
public:
    StoredCopy(const std::string& messagePath, const std::string& mailboxKey, bool writeUidl)
        : message_(messagePath), key_(mailboxKey), writeUidl_(writeUidl) {}

    // True once the file and its row are durable. The file stays the
    // batch's until its row is committed (MailFileBatch): a delivery cut by
    // a crash leaves no copy that the spool's next delivery would double.
    bool Store() {
        CStdFile message(message_, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        if (!message.IsOpen()) return false;
        MailFileBatch file("\\" + key_, "mai");
        // Room for the fullest buffer: at most 16383 bytes can be waiting when a piece of up to
        // 4096 joins them, which makes 20479, and Put writes those out before anything else is
        // appended.
        pending_.reserve(kWritePiece + kPiece + 2);
        const bool written = file.Add([&](CStdFile& copy) {
            if (writeUidl_) {
                CEmailBaseFunktion::MakeUidl(message, uidl_);
                Put(copy, std::string(kUidlHeader) + uidl_ + "\r\n");
            }
            CopyLines(message, copy);
            // Put leaves up to 16383 bytes waiting; without this last write the end of the message
            // would be missing from the copy.
            WritePending(copy);
            return true;
        });
        if (!written || !file.Complete()) return false;
        // Until Publish the file lies at this path, while the row already carries the name from
        // FinalNames(). path_ has to be the current place here, as AddRow may derive the id from
        // it.
        path_ = file.Paths().front();
        const std::string name = file.FinalNames().front();
        // A copy without its row would be acknowledged yet missing from the
        // index: the batch deletes it.
        if (!AddRow(name)) return false;
        file.Publish();
        // Keeps the folder and swaps the name: "box/tmp1" with the final name "7.mai" becomes
        // "box/7.mai". With no slash, npos + 1 is 0 and the name alone remains.
        path_ = path_.substr(0, path_.rfind('/') + 1) + name;
        return true;
    }

    const std::string& Path() const { return path_; }

private:
    // The copy goes out in pieces of kWritePiece bytes: a write per line
    // cost a large message thousands of system calls.
    void Put(CStdFile& copy, std::string_view bytes) {
        pending_ += bytes;
        // Counts what the copy receives, not what the message holds: dropped envelope lines are
        // left out, an added id line is included. The sum becomes the row's size.
        size_ += bytes.size();
        if (pending_.size() >= kWritePiece) WritePending(copy);
    }

    // A failed write fails the batch's Add.
    void WritePending(CStdFile& copy) {
        if (!pending_.empty()) copy.Write(pending_.data(), static_cast<int32_t>(pending_.size()));
        pending_.clear();
    }

    // lineStart tells that the next piece begins a line, dropping that the current line is an
    // envelope line, inReceived that the wanted Received header is still open. inHeader falls for
    // good at the first blank line, so text in the body that looks like an envelope line is
    // copied.
    void CopyLines(CStdFile& message, CStdFile& copy) {
        std::string piece;
        bool inHeader = true, lineStart = true, dropping = false, inReceived = false;
        while (!message.IsEof()) {
            message.ReadLine(piece, kPiece);
            const bool complete = message.IsLineComplete();
            // Nothing was left after the last line break; going on would treat the end of the file
            // as one more line. A last line without a break is still copied, and gets none added.
            if (!complete && piece.empty()) break;
            if (inHeader && lineStart) {
                if (piece.empty()) {
                    inHeader = false;
                } else {
                    dropping = IsEnvelopeLine(piece);
                    NoteHeaderLine(piece, inReceived);
                }
            } else if (inHeader && inReceived && received_.size() < kMaxReceived) {
                received_ += piece;
            }
            if (!dropping) {
                Put(copy, piece);
                if (complete) Put(copy, "\r\n");
            }
            if (complete) dropping = false;
            lineStart = complete;
        }
    }

    // The message's own UIDL line names the row when none is written; the
    // first "Received:" header, unfolded, gives the row's date.
    void NoteHeaderLine(const std::string& line, bool& inReceived) {
        const bool continuation = line[0] == ' ' || line[0] == '\t';
        if (inReceived && continuation) {
            // ReadLine has already removed the break, and the blank at the front of the
            // continuation keeps the words apart, so appending is the whole unfolding.
            if (received_.size() < kMaxReceived) received_ += line;
            return;
        }
        inReceived = false;
        if (!writeUidl_ && !uidlFromMessage_ && line.rfind(kUidlHeader, 0) == 0) {
            uidl_ = line.substr(std::char_traits<char>::length(kUidlHeader));
            uidlFromMessage_ = true;
        }
        if (!receivedSeen_ && StrCompareNoCase(line, "Received:", 9) == 0) {
            receivedSeen_ = inReceived = true;
            received_ = line;
        }
    }

    std::time_t RowDate() const {
        std::time_t date = 0;
        // Takes the text behind the last semicolon: from "Received: from a by b; Tue, 1 Jul 2003
        // 10:52:37 +0200" the parser gets the part from " Tue" on. Without such a header, without
        // a semicolon or with a date that can't be parsed, the row gets the current time.
        const size_t semicolon = received_.rfind(';');
        if (semicolon != std::string::npos && CServerFunktion::ParseDateTime(received_.substr(semicolon + 1), date))
            return date;
        return platform::WallSeconds();
    }

    // The row of the file written at path_, which it names `fileName`.
    bool AddRow(const std::string& fileName) {
        if (!writeUidl_ && !uidlFromMessage_) uidl_ = CEmailBaseFunktion::MakeUidlOfPath(path_);
        const std::string folder = platform::NativePath(CEmailBaseFunktion::MailBaseDir() + "\\" + key_);
        MailIndexRows::Row row;
        row.fileName = fileName;
        row.uidl = uidl_;
        row.size = static_cast<int64_t>(static_cast<uint32_t>(size_));
        row.date = static_cast<int64_t>(static_cast<uint32_t>(RowDate()));
        row.flags = kRecentFlag;
        // A POP3 client may already hold the message's own id (the same
        // upstream id fetched twice, or through two accounts).
        if (uidlFromMessage_) row.ownUidl = [path = path_] { return CEmailBaseFunktion::MakeUidlOfPath(path); };
        return MailIndexRows::Add(folder + "/Mail3.db", std::move(row));
    }

    const std::string message_;
    const std::string key_;
    const bool writeUidl_;
    std::string path_;
    std::string uidl_;
    bool uidlFromMessage_ = false;
    bool receivedSeen_ = false;
    std::string received_;
    std::string pending_;
    uint64_t size_ = 0;
};

// One object carries one message through a tree of deliveries. Deliver resolves the alias, finds
// the mailbox and hands it to ToMailbox; if the message wasn't taken there, NotStored tries the
// catch-all or the distribution program. Forwards, blind copies and catch-alls go back into
// Deliver with the same chain, and that chain is what ends a ring of mailboxes forwarding to each
// other.
class LocalDelivery {
public:
    LocalDelivery(const std::string& messagePath, bool writeUidl) : message_(messagePath), writeUidl_(writeUidl) {}

    Delivery Deliver(const std::string& recipient, DeliveryChain& chain, bool distribution,
                     const std::string& requested) {
        std::string address = recipient;
        // One lookup, not a series: if a is an alias of b and b one of c, mail to a goes on as b.
        CConfig().GetValue("MAILALIAS", recipient.c_str(), address);
        for (const std::string& entry : chain)
            if (entry == address) return Delivery::AlreadyInChain;
        ChainEntry inChain(chain, address);

        for (const auto& [key, user] : MailUsers()) {
            // The first mailbox with the address decides. If it can't store the message, the break
            // leads to NotStored and not to a later entry with the same address.
            if (!user.Has(1) || !StrEqualsNoCase(user.address, address)) continue;
            const Delivery result = ToMailbox(key, user, address, chain, requested);
            if (result != Delivery::NotDelivered) return result;
            break;
        }
        return NotStored(recipient, chain, distribution, requested);
    }

private:
    Delivery ToMailbox(const std::string& key, const MailUserEntry& user, const std::string& address,
                       DeliveryChain& chain, const std::string& requested) {
        // A forward that moves the message ends the delivery here: no blind copies, program,
        // stored copy or auto-reply for this mailbox.
        if (Forward(user.address, address, chain)) return Delivery::Delivered;

        std::vector<std::string> copies;
        CEmailBaseFunktion::AddBccRecipients(address, copies);
        // Results are ignored: a failed blind copy changes nothing for this mailbox. distribution
        // is false, so a copy that finds no mailbox doesn't start the distribution program.
        for (const std::string& copy : copies) Deliver(copy, chain, false, {});

        // For a catch-all, requested is the address the mail was sent to, so the programs get that
        // one and not "*@domain".
        const std::string& handedAddress = requested.empty() ? user.address : requested;
        if (IsSet(user, user.prgCall, 8)) {
            const bool takeOnZero = IsSet(user, user.dellAfterCall, 8);
            // dellAfterCall goes first. With it set the program takes the message by exit code 0;
            // with dellAfterCallIf alone and exitCodeOfCall "5", by 5. With neither, the program
            // runs but the mailbox still stores its copy.
            const bool takeOnCode = !takeOnZero && IsSet(user, user.dellAfterCallIf, 11);
            const int32_t expected = takeOnCode ? MailConfigNumber(user.exitCodeOfCall) : 0;
            if (CEmailBaseFunktion::RunMailProgram(user.lineCmd, message_, handedAddress, takeOnZero || takeOnCode,
                                                   expected))
                return Delivery::Delivered;
        }

        StoredCopy copy(message_, key, writeUidl_);
        if (!copy.Store()) return Delivery::NotDelivered;
        if (IsSet(user, user.runAutoResp, 9)) RunAutoResponder(key, copy.Path(), handedAddress);
        return Delivery::Delivered;
    }

    // True when a "move" forward took the message, so the mailbox keeps no copy.
    bool Forward(const std::string& mailboxAddress, const std::string& address, DeliveryChain& chain) {
        const RedirectEntry forward = Redirect(address);
        if (forward.Has(3) && MailConfigNumber(forward.active) != 1) return false;
        bool forwarded = false;
        if (forward.Has(1)) {
            std::string target = forward.target;
            if (CEmailBaseFunktion::IsLocalRecipient(target)) {
                // AlreadyInChain counts as not forwarded, so a ring still leaves a copy. If a and
                // b both move their mail to each other, mail to a runs a, b, then a again; that
                // third call is refused, b stores the message and a reports it delivered.
                forwarded = Deliver(forward.target, chain, false, {}) == Delivery::Delivered;
            } else if (!CEmailBaseFunktion::HasNoSmtpServer(mailboxAddress) &&
                       !CEmailBaseFunktion::HasForwardMarker(message_)) {
                forwarded = CEmailBaseFunktion::QueueForwardCopy(mailboxAddress, forward.target, message_);
                if (forwarded) RequestSend();
            } else {
                forwarded = Deliver(forward.target, chain, false, {}) == Delivery::Delivered;
            }
        }
        // The mailbox gives up its copy only when copy is 0 and the forward worked. After a failed
        // forward ToMailbox goes on and stores the message.
        return forward.Has(2) && MailConfigNumber(forward.copy) == 0 && forwarded;
    }

    static void RequestSend() {
        const bool now = CConfig().GetLong("MAILPARAMETER", "SendByEachMail") == 1 || g_RasConnection.IsConnected();
        if (now && g_Server) g_Server->RequestMailJob(0);
    }

    // No mailbox stored the message: the catch-all of the recipient's domain,
    // then the distribution program.
    Delivery NotStored(const std::string& recipient, DeliveryChain& chain, bool distribution,
                       const std::string& requested) {
        // A catch-all delivery that failed doesn't look for itself again.
        const size_t at = recipient.find('@');
        if (requested.empty() && at != std::string::npos) {
            const std::string domain = recipient.substr(at + 1);
            for (const auto& [key, user] : MailUsers()) {
                if (user.address.rfind("*@", 0) != 0) continue;
                if (StrEqualsNoCase(user.address.substr(2), domain))
                    return Deliver(user.address, chain, false, recipient);
            }
        }
        if (!distribution) return Delivery::NotDelivered;
        CConfig config;
        std::string commandLine;
        if (config.GetLong("MAILPARAMETER", "VerteilenExecPrg") != 1 ||
            !config.GetValue("MAILPARAMETER", "VerteilenCmdLine", commandLine))
            return Delivery::NotDelivered;
        const bool take = config.GetLong("MAILPARAMETER", "VerteilenDelAfterPrg") == 1;
        return CEmailBaseFunktion::RunMailProgram(commandLine, message_, recipient, take, 0) ? Delivery::Delivered
                                                                                            : Delivery::NotDelivered;
    }

    static void RunAutoResponder(const std::string& key, const std::string& storedPath, const std::string& address) {
        CConfig config;
        std::string commandLine;
        if (!config.GetValue("MAILPARAMETER", "CmdLineAutoResponder", commandLine) || commandLine.empty()) return;
        const std::string base = CEmailBaseFunktion::MailBaseDir();
        if (base.empty()) return;
        const std::string responder = platform::NativePath(base + "\\" + key + "\\Responder.msg");
        if (!platform::FileExists(responder)) return;
        const size_t at = commandLine.find("$RESPONDFILE$");
        if (at == std::string::npos) return;
        commandLine.replace(at, std::char_traits<char>::length("$RESPONDFILE$"), responder);
        // Works on the stored copy, not on the spool file. take is false and the result is unused,
        // so the program's exit code has no effect on the delivery.
        CEmailBaseFunktion::RunMailProgram(commandLine, storedPath, address, false, 0);
    }

    const std::string message_;
    const bool writeUidl_;
};

} // namespace

bool CEmailBaseFunktion::DeliverLocal(const std::string& messagePath, const std::string& recipient,
                                      DeliveryChain* chain, bool writeUidl, bool distribution,
                                      const std::string& requestedAddress) {
    DeliveryChain own;
    LocalDelivery delivery(messagePath, writeUidl);
    // AlreadyInChain counts as success for the caller: the recipient is then already being served
    // further up the same chain. A null chain stands for an empty one that lives for this call.
    return delivery.Deliver(recipient, chain ? *chain : own, distribution, requestedAddress) != Delivery::NotDelivered;
}

// Looks for a group first, then for a mailbox key, and otherwise passes the name on as an address.
// Group members that are no mailbox key are left out, and nested groups aren't opened: of the
// items k1, k2 and g2, with k1 and k2 as mailboxes, two addresses are added. Results are appended
// to what the caller already has.
void CEmailBaseFunktion::ExpandRecipient(const std::string& name, std::vector<std::string>& addresses) {
    const auto users = MailUsers();
    auto addressOfKey = [&users](const std::string& name) -> const std::string* {
        for (const auto& [key, user] : users)
            if (StrEqualsNoCase(key, name) && user.Has(1)) return &user.address;
        return nullptr;
    };
    for (const MailConfigEntry& group : MailConfigEntries("MAILUSERGROUP")) {
        if (!StrEqualsNoCase(group.key, name)) continue;
        for (const std::string& member : group.items)
            if (const std::string* address = addressOfKey(member)) addresses.push_back(*address);
        return;
    }
    const std::string* address = addressOfKey(name);
    addresses.push_back(address ? *address : name);
}

// Unlike ExpandRecipient it follows groups inside groups and keeps unknown names as addresses.
// work is list and queue in one: a group's members are appended and reached later by the same
// loop.
void CEmailBaseFunktion::AddBccRecipients(const std::string& address, std::vector<std::string>& addresses) {
    std::vector<std::string> work = MailConfigItems("BCCRECIVE", address);
    if (work.empty()) return;
    const auto users = MailUsers();
    const std::vector<MailConfigEntry> groups = MailConfigEntries("MAILUSERGROUP");
    std::set<size_t> groupsMet;
    for (size_t i = 0; i < work.size(); ++i) {
        // A copy, because the insert below may move the strings of work in memory.
        const std::string member = work[i];
        if (member.empty()) continue;
        auto user = std::find_if(users.begin(), users.end(),
                                 [&](const auto& entry) { return StrEqualsNoCase(entry.first, member); });
        if (user != users.end()) {
            if (!user->second.address.empty()) addresses.push_back(user->second.address);
            continue;
        }
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const MailConfigEntry& entry) { return StrEqualsNoCase(entry.key, member); });
        if (group != groups.end()) {
            // A group is opened once, which ends a ring: g1 holding g2 and g2 holding g1 gives g1,
            // g2, g1, and the last is skipped.
            if (groupsMet.insert(static_cast<size_t>(group - groups.begin())).second)
                work.insert(work.end(), group->items.begin(), group->items.end());
            continue;
        }
        addresses.push_back(member);
    }
}

bool CEmailBaseFunktion::QueueForwardCopy(const std::string& sender, const std::string& target,
                                          const std::string& messagePath) {
    CStdFile message(messagePath, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!message.IsOpen()) return false;
    MailFileWriter writer;
    if (!writer.Create("", false)) return false;
    writer.Write("X-MailFr-Ixta-Server: " + sender + "\r\n");
    writer.Write("X-MailTo-Ixta-Server: " + target + "\r\n");
    std::string piece;
    bool lineStart = true, dropping = false;
    while (!message.IsEof()) {
        message.ReadLine(piece, kPiece);
        const bool complete = message.IsLineComplete();
        // The blank line isn't copied here: the forward marker has to come before it and brings
        // its own.
        if (lineStart && piece.empty()) break;
        // Envelope lines anywhere in the header are never copied: a sender
        // must not add recipients to the forwarded copy.
        if (lineStart) dropping = IsEnvelopeLine(piece);
        if (!dropping) writer.Write(complete ? piece + "\r\n" : piece);
        lineStart = complete;
    }
    writer.Write(std::string(kForwardHeader) + target + "\r\n\r\n");
    char block[kPiece];
    // A short read ends the loop. A body of 8192 bytes takes three reads, the last one giving 0
    // bytes.
    do {
        message.Read(block, sizeof block);
        writer.Write(std::string_view(block, message.GetReadCount()));
    } while (message.GetReadCount() == sizeof block);
    return writer.Complete("mai");
}
