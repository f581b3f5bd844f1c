// The send job's queue files: claiming one, reading its envelope, and the
// outcomes of a message (sent, given back, bounced, undeliverable) with the
// bounces, notices and "Smtp.log" lines they bring.
#include "mail/CSendMail.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "platform/WinConstants.h"
#include "server/EnglishDates.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

namespace {

// The address is whatever follows the blank. QueueDeferredRecipients writes the same two prefixes
// as literals of its own, so a change here must be made there too.
const char* const kSenderLine = "X-MailFr-Ixta-Server: ";
const char* const kRecipientLine = "X-MailTo-Ixta-Server: ";
// Marks a message that is itself a notice. Bounces and notices are suppressed for it, or an
// undeliverable notice would bring forth the next one.
const char* const kNoticeLine = "X-Precedence: ixtamsg";
// Longest line the envelope reader takes; an envelope line longer than this
// is no line this server wrote.
constexpr uint32_t kMaxLine = 2047;

// With a start of 0, rfind tests the first position only and doesn't search the whole text.
bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// The text from CLanguage serves as the format string, so it must take as many %s as there are
// arguments, in the same order. The arguments must be std::string because of c_str(). A result
// over 8191 characters is cut.
template <class... Args>
std::string Format(int number, const char* defaultText, const Args&... args) {
    std::vector<char> text(8192);
    std::snprintf(text.data(), text.size(), CLanguage::GetText(number, defaultText), args.c_str()...);
    return text.data();
}

std::string RootUser() {
    std::string rootUser;
    CConfig().GetValue("MAILPARAMETER", "RootUser", rootUser);
    return rootUser;
}

} // namespace

// Renaming the file to "inp" is the claim: "Out_7.mai" becomes "Out_7.inp", and if the rename
// fails the loop turns to the next name. The state is filled only once the file is open, so any
// result other than kClaimed leaves the file fields as they were.
CSendMail::QueueClaim CSendMail::ClaimQueueFile(SendMailState& state) {
    const std::string base = MailBaseDir();
    if (base.empty()) return QueueClaim::kEmpty;
    for (;;) {
        std::string name;
        const QueueClaim look = state.listed.NextName(base, name);
        if (look != QueueClaim::kClaimed) return look;
        const std::string path = base + "/" + name;
        if (!CStdFile::RenameFile(path, "inp")) continue;
        // Counts on an extension of three letters; only those are exchanged.
        const std::string claimed = path.substr(0, path.size() - 3) + "inp";
        auto file = std::make_unique<CStdFile>(claimed, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        if (!file->IsOpen()) {
            // The claim is undone so that the file can be found again, and the search moves on to
            // another name.
            RenameWithRetry(claimed, "mai");
            continue;
        }
        state.listed.Claimed();
        // The size of the whole file, envelope included, which CapabilityStep compares with the
        // server's SIZE limit.
        state.queueFileSize = file->GetFileSize();
        state.queueFile = std::move(file);
        state.queueFileName = claimed;
        return QueueClaim::kClaimed;
    }
}

// Envelope lines count only at the head of the file: the same text inside
// the message must never add a recipient or change the sender.
bool CSendMail::ReadEnvelope(SendMailState& state) {
    CStdFile& file = *state.queueFile;
    state.notice = false;
    state.sender.clear();
    state.recipients.clear();
    bool hasSender = false;
    bool inEnvelope = true;
    int64_t messageStart = 0;
    std::string line;
    file.Seek(0, win::FILE_BEGIN);
    while (!file.IsEof()) {
        file.ReadLine(line, kMaxLine);
        if (inEnvelope) {
            const bool senderLine = StartsWith(line, kSenderLine);
            const bool recipientLine = StartsWith(line, kRecipientLine);
            if (senderLine || recipientLine) {
                // A line cut at kMaxLine would yield a shortened address, so the whole envelope is
                // rejected.
                if (!file.IsLineComplete()) return false;
                if (senderLine) {
                    state.sender = line.substr(std::strlen(kSenderLine));
                    hasSender = true;
                } else {
                    state.recipients.push_back(line.substr(std::strlen(kRecipientLine)));
                }
                file.Seek(0, win::FILE_CURRENT);
                // Moves on behind each envelope line, so in the end it marks the first line of the
                // message proper.
                messageStart = file.GetPosition();
                continue;
            }
            inEnvelope = false;
        }
        // The empty line ends the headers; the notice mark in the body text has no effect. The
        // first line behind the envelope also gets here and is tested like the other headers.
        if (line.empty()) break;
        if (StartsWith(line, kNoticeLine)) state.notice = true;
    }
    // Tests hasSender and not the sender's text, as a sender line with nothing behind the prefix
    // is valid and leads to "MAIL FROM:<>".
    if (!hasSender || state.recipients.empty()) return false;
    // The header search has read past the start of the message; this takes the file back so that
    // sending begins with its first header.
    file.Seek(messageStart, win::FILE_BEGIN);
    state.messageStart = messageStart;
    return true;
}

// An index within the list names that one recipient in the text; -1 names them all, one per line.
// True means that nothing is left to do, which includes a notice, for which no mail is made.
// BounceOrKeep relies on this to delete an undeliverable notice.
bool CSendMail::SendBounce(SendMailState& state, const std::string& reason, int64_t recipient) {
    if (state.notice) return true;
    std::string recipients;
    if (recipient >= 0 && static_cast<size_t>(recipient) < state.recipients.size()) {
        recipients = state.recipients[static_cast<size_t>(recipient)];
    } else {
        for (const std::string& address : state.recipients) recipients += (recipients.empty() ? "" : "\r\n") + address;
    }
    const std::string text =
        Format(450,
               "Die Email, die Sie an:\r\n%.255s\r\ngesendet haben, ist nicht versendet worden.\r\nGrund: "
               "%.1024s\r\nBitte korregieren Sie den Fehler, und senden die Email\r\nnoch einmal, oder kontaktieren "
               "Sie Ihren Administrator.\r\n\r\nAnlage: Orginal Email\r\n",
               recipients, reason);
    return DeliverNoticeMail(state.sender, CLanguage::GetText(451, "Email versand Fehlgeschlagen !"), text,
                             state.queueFileName);
}

// Goes to RootUser and not to the sender, without an attachment. The text promises another
// attempt, which AuthStep keeps by giving the message back.
bool CSendMail::SendAuthNotice(SendMailState& state) {
    if (state.notice) return true;
    const std::string text = Format(452,
                                    "Die Authentifizierung mit dem Smtp-Server \"%.255s\"\r\nist fehlgeschlagen. "
                                    "Falls dieser Fehler \xF6"
                                    "fters auftritt,\r\n\xFC"
                                    "berpr\xFC"
                                    "fen Sie die Einstellungen.\r\n\r\nEs wird erneut versucht, die Email zu "
                                    "senden.\r\nSollten Sie keine weiteren Meldungen erhalten,\r\nist sie erfolgreich "
                                    "versendet worden.\r\n",
                                    state.serverHost);
    return DeliverNoticeMail(RootUser(), CLanguage::GetText(453, "Authentication fehlgeschlagen !"), text, "");
}

// The text tells RootUser that the mail will be tried again, so it suits only a message that
// returns to the queue.
bool CSendMail::SendErrorNotice(SendMailState& state, const std::string& errorText) {
    if (state.notice) return true;
    const std::string text =
        Format(454,
               "Es ist ein Ausnahmefehler beim Senden der E-Mails aufgetreten.\r\nSMTP-Server: \"%.255s\"\r\nFehler: "
               "\"%.255s\"\r\nAbsender: \"%.255s\"\r\n\r\nDie Email wird demn\xE4"
               "chst noch einmal versucht zu Senden.\r\nSollte dies \xF6"
               "fters auftreten, \xFC"
               "berpr\xFC"
               "fen Sie die Einstellungen.\r\nBitte Informieren Sie den Absender \xFC"
               "ber die nicht gesendete Email.",
               state.serverHost, errorText, state.sender);
    return DeliverNoticeMail(RootUser(), CLanguage::GetText(455, "Ausnahme-Fehler aufgetreten !"), text, "");
}

void CSendMail::WriteSmtpLog(const SendMailState& state) {
    if (!g_LogFile.IsRecorded("Smtp.log")) return;
    try {
        const std::string stamp = AccessLogTime();
        for (size_t i = 0; i < state.recipients.size(); ++i) {
            // A recipient's own code wins, and the others get the last reply of the dialogue. With
            // codes accepted and 450 and a lastCode of 250, the two lines end in 250 and 450. The
            // list of codes may be shorter than that of the recipients; those without an entry
            // count as accepted.
            const int32_t own = i < state.recipientCodes.size() ? state.recipientCodes[i] : SendMailState::kAccepted;
            const int32_t code = own != SendMailState::kAccepted ? own : state.lastCode;
            char line[1024];
            // The precisions hold the line to about 650 characters, so the buffer never cuts off
            // its CR LF.
            std::snprintf(line, sizeof line, "%.128s %.255s %.255s %u\r\n", stamp.c_str(),
                          StrPrintable(state.sender).c_str(), StrPrintable(state.recipients[i]).c_str(),
                          static_cast<unsigned>(code));
            g_LogFile.AddLine("Smtp.log", line, true);
        }
    } catch (...) {
        // The log is a record, never a reason to stop sending.
    }
}

// Can be called repeatedly. The name stays in queueFileName, because a message without a name
// counts as settled.
void CSendMail::CloseQueueFile(SendMailState& state) {
    if (!state.queueFile) return;
    state.queueFile->Close();
    state.queueFile.reset();
}

// Settles the message by moving its name to a list and clearing it. Drop and BounceOrKeep clear
// the name as well, and all three do nothing without one, so the first outcome chosen stands and
// later calls are harmless.
void CSendMail::GiveBack(SendMailState& state) {
    if (state.queueFileName.empty()) return;
    state.backToQueue.push_back(state.queueFileName);
    state.queueFileName.clear();
}

// Only notes the file for deletion. A caller that still has to read it by name, as
// QueueDeferredRecipients does, must do so before.
void CSendMail::Drop(SendMailState& state) {
    if (state.queueFileName.empty()) return;
    state.toDelete.push_back(state.queueFileName);
    state.queueFileName.clear();
}

// The original is deleted only after its bounce was delivered. If that fails, the file is kept
// under the extension "err", so the message isn't lost without the sender hearing of it.
void CSendMail::BounceOrKeep(SendMailState& state, const std::string& reason) {
    CloseQueueFile(state);
    if (state.queueFileName.empty()) return;
    if (SendBounce(state, reason, -1)) {
        Drop(state);
        return;
    }
    RenameWithRetry(state.queueFileName, "err");
    state.queueFileName.clear();
}

// A 550 bounces the message with the server's own reply as the reason. Anything below 500 gives it
// back: a 451, but also an unexpected 2xx or 3xx code.
void CSendMail::RefusalOutcome(SendMailState& state, const std::string& reply, int code) {
    if (code >= 500)
        BounceOrKeep(state, reply);
    else
        GiveBack(state);
}
