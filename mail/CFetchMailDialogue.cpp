// The fetch job's command machine: login, STAT, LIST and UIDL, the message
// loop with TOP, RETR and DELE, and the way out after an error reply.
#include "mail/CFetchMail.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/CMd5.h"
#include "foundation/StringHelpers.h"
#include "mail/CScannEmail.h"
#include "mail/FetchedMailDistribution.h"
#include "mail/PopClientState.h"

#include <cstdio>
#include <cstdlib>

namespace {

constexpr const char* kServerLog = "Server.log";
// Counts the bytes from the message number up to the line end, without CR and LF.
constexpr size_t kMaxUidlLine = 255;

// Also builds spool file names: "/In_%05i.inp" with 42 gives "/In_00042.inp". Longer text is cut
// to fit the buffer.
std::string Command(const char* format, int32_t number) {
    char text[64];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

using Step = PopClientState::CommandState;

bool SpamFilterKeepsSpam() { return CConfig().GetLong("SPAMSETTINGS", "SpamFilterDoNotDelete") == 1; }

} // namespace

// Hashes the greeting's stamp, brackets included, followed by the password. "+OK hi <1.2@host>"
// with "pw" hashes "<1.2@host>pw"; a greeting without brackets goes in whole.
std::string CFetchMail::ApopDigest(const std::string& greeting, const std::string& password) {
    std::string stamp = greeting;
    if (const size_t open = stamp.find('<'); open != std::string::npos) stamp.erase(0, open);
    if (const size_t close = stamp.find('>'); close != std::string::npos) stamp.erase(close + 1);
    // Both shared one 1024-byte buffer.
    if (stamp.size() > 1023) stamp.resize(1023);
    // The password gets only the room the stamp left. The cut above keeps the subtraction from
    // going below zero.
    const std::string joined = stamp + password.substr(0, 1023 - stamp.size());
    CMd5 md5;
    md5.Update(joined.data(), joined.size());
    md5.Final();
    return md5.GetHexDigest();
}

// Takes the Base64 challenge behind the first blank, decodes it, keys an HMAC-MD5 with the
// password and sends back user, blank and hex digest in Base64. Without a blank the challenge is
// empty.
std::string CFetchMail::CramMd5Answer(const std::string& reply, const std::string& user, const std::string& password) {
    const size_t blank = reply.find(' ');
    std::string challenge = blank == std::string::npos ? std::string() : reply.substr(blank + 1);
    // With no line end the search gives npos, so the minimum falls back to the length or 1022. The
    // position is thus within the string and erase cannot throw.
    challenge.erase(std::min(challenge.find_first_of("\r\n"), std::min<size_t>(challenge.size(), 1022)));
    challenge = CScannEmail::DecodeBase64Text(challenge);
    char digest[33];
    HmacMd5(password.c_str(), challenge.c_str(), digest, sizeof digest);
    std::string answer = user + " " + digest;
    if (answer.size() > 1022) answer.resize(1022);
    return CScannEmail::EncodeBase64Text(answer) + "\r\n";
}

// Makes one step of the dialogue: commandState names the command just answered, output receives
// the next one, and false means that nothing more is to be sent. An empty reply is no server
// error; StartSpool and ApplySpamVerdict use it to step on without waiting.
bool CFetchMail::ProcessPopReply(PopClientState& state, std::string& output) {
    const std::string& reply = state.reply;
    if (!reply.empty() && reply[0] != '+') {
        if (state.commandState == Step::kUidl) {
            // No unique ids: every message is fetched.
            state.commandState = Step::kMessageLoop;
        } else if (state.commandState != Step::kTop) {
            // A refused UIDL has moved on to the message loop and is served by the switch in this
            // same call. A refused TOP goes on as well, and its text is handed to the spam check.
            return HandleErrorReply(state, reply, output);
        }
    }
    switch (state.commandState) {
    case Step::kGreeting:
        m_Greeting = reply;
        // CRAM-MD5 and USER both pass through kUser, since a second command follows; APOP sends
        // everything at once and goes straight to kPass.
        if (m_LoginMethod == LoginMethod::kCramMd5) {
            output = "AUTH CRAM-MD5\r\n";
            state.commandState = Step::kUser;
        } else if (m_LoginMethod == LoginMethod::kApop) {
            output = "APOP " + m_User + " " + ApopDigest(reply, m_Password) + "\r\n";
            state.secretSent = true;
            state.commandState = Step::kPass;
        } else {
            output = "USER " + m_User + "\r\n";
            state.commandState = Step::kUser;
        }
        return true;
    case Step::kUser:
        output = m_LoginMethod == LoginMethod::kCramMd5 ? CramMd5Answer(reply, m_User, m_Password)
                                                        : "PASS " + m_Password + "\r\n";
        state.secretSent = true;
        state.commandState = Step::kPass;
        return true;
    case Step::kPass:
        output = m_LoginOnly ? "QUIT\r\n" : "STAT\r\n";
        state.commandState = m_LoginOnly ? Step::kQuit : Step::kStat;
        return true;
    case Step::kStat: {
        // Leaving is prepared first, so that each early return below sends QUIT. "+OK 3 4200"
        // passes both blank tests and goes on to LIST with three entries; "+OK 3" quits.
        output = "QUIT\r\n";
        state.commandState = Step::kQuit;
        const size_t first = reply.find(' ');
        if (first == std::string::npos) return true;
        const long count = std::strtol(reply.c_str() + first + 1, nullptr, 10);
        if (count <= 0) {
            // An empty mailbox counts as done here already, whatever becomes of the reply to QUIT.
            m_DialogueCompleted = true;
            return true;
        }
        if (reply.find(' ', first + 1) == std::string::npos || count > kMaxMessages) return true;
        state.count = static_cast<int32_t>(count);
        // Message n lives at index n - 1. ReadListing accepts only numbers from 1 to count, which
        // keeps its access inside this vector.
        state.messages.assign(static_cast<size_t>(count), PopMessageEntry{});
        output = "LIST\r\n";
        state.commandState = Step::kList;
        return true;
    }
    case Step::kList:
        if (!ReadListing(state, reply, false)) {
            output = "QUIT\r\n";
            state.commandState = Step::kQuit;
            return true;
        }
        output = "UIDL\r\n";
        state.commandState = Step::kUidl;
        return true;
    case Step::kUidl:
        // Unlike a refused UIDL, a listing that breaks off or cannot be read ends the session
        // before a message is fetched or deleted.
        if (!ReadListing(state, reply, true)) {
            output = "QUIT\r\n";
            state.commandState = Step::kQuit;
            return true;
        }
        AfterUidlList(state, output);
        return true;
    case Step::kMessageLoop:
        MessageLoop(state, output);
        return true;
    case Step::kTop:
        // No command goes out here: the state becomes kSpamWait, and ApplySpamVerdict later
        // supplies the next one.
        StartSpamCheck(state, reply, false);
        return true;
    case Step::kRetr:
        StartSpool(state, output);
        return true;
    case Step::kDelete:
        // FinishMessage and ApplySpamVerdict choose this state for the current message. The reply
        // to DELE then arrives in kMessageLoop, which moves to the next one.
        output = Command("DELE %i\r\n", state.current);
        state.commandState = Step::kMessageLoop;
        return true;
    case Step::kQuit:
        // A POP3 server carries out the DELE marks only on QUIT, so the id records are settled
        // after its good reply and not before.
        m_DialogueCompleted = true;
        if (m_UidlUsed) SettleUidl(state, false);
        return false;
    case Step::kReset:
        // RSET has taken back the DELE marks, so the local copies must go too, or the next fetch
        // would bring the same mails twice.
        DiscardFetch(state);
        output = "QUIT\r\n";
        state.commandState = Step::kQuitAfterError;
        return true;
    case Step::kStoreFailed:
        // The message that could not be stored got no DELE. A normal QUIT keeps the result of the
        // ones before it.
        output = "QUIT\r\n";
        state.commandState = Step::kQuit;
        return true;
    default:
        return false;
    }
}

// Picks the way out by comparing states, so it depends on the order of the CommandState
// enumerators: login and listing, then the message loop, then the closing states.
bool CFetchMail::HandleErrorReply(PopClientState& state, const std::string& reply, std::string& output) {
    if (state.commandState >= Step::kReset) {
        // A refused RSET still gives back what this fetch took: leaving
        // without QUIT keeps every message on the server.
        if (state.commandState == Step::kReset) DiscardFetch(state);
        return false;
    }
    // From here on messages may be stored and marked. If 1 to 3 have had their DELE and RETR 4 is
    // refused, RSET unmarks the three and DiscardFetch removes their files.
    if (state.commandState >= Step::kMessageLoop) {
        output = "RSET\r\n";
        state.commandState = Step::kReset;
    } else {
        output = "QUIT\r\n";
        state.commandState = Step::kQuitAfterError;
    }
    // Sent for the first error only, because an error reply to RSET or QUIT has already returned
    // above.
    SendFetchWarning(reply);
    return true;
}

// Reads the lines of LIST (sizes) or UIDL (ids) into the entries. True comes only from the end
// line; on false, entries read so far keep their new values.
bool CFetchMail::ReadListing(PopClientState& state, const std::string& reply, bool uidl) {
    const bool crLfLines = PopMessageData::StatusLineEndsInCrLf(reply);
    size_t at = reply.find('\n');
    while (at != std::string::npos) {
        ++at;
        const size_t end = reply.find('\n', at);
        if (end == std::string::npos) return false;
        // Position at - 1 holds the line feed just passed, so a carriage return would stand at at
        // - 2.
        const bool afterCrLf = at >= 2 && reply[at - 2] == '\r';
        if (PopMessageData::IsEndLine(std::string_view(reply).substr(at, end + 1 - at), afterCrLf, crLfLines))
            return true;
        char* after = nullptr;
        const long number = std::strtol(reply.c_str() + at, &after, 10);
        const size_t blank = reply.find(' ', at);
        // A blank beyond this line's end belongs to a later line, so the value is missing here.
        if (number < 1 || number > state.count || after == reply.c_str() + at || blank == std::string::npos ||
            blank > end)
            return false;
        PopMessageEntry& entry = state.messages[static_cast<size_t>(number) - 1];
        if (!uidl) {
            entry.size = static_cast<int32_t>(std::strtol(reply.c_str() + blank + 1, nullptr, 10));
        } else {
            // In "2 abc\r\n" the blank is at 1 and the cut at 5, which leaves 5 - 1 - 1 = 3
            // characters: "abc".
            size_t cut = reply.find('\r', at);
            if (cut == std::string::npos || cut > end) cut = end;
            if (cut - at > kMaxUidlLine) return false;
            entry.uniqueId = reply.substr(blank + 1, cut - blank - 1);
        }
        at = end;
    }
    // Reached only when the reply has no line feed at all.
    return false;
}

void CFetchMail::AfterUidlList(PopClientState& state, std::string& output) {
    // A negative m_KeepDays only compares with the ids received earlier; from 0 on the id database
    // decides, and m_UidlUsed makes kQuit or DiscardFetch settle it.
    if (m_KeepDays < 0) {
        Uidl().ApplyReceivedUidls(state.messages);
    } else if (!Uidl().UpdateUidlDatabase(state.messages)) {
        // Unreadable records: this account waits for the next cycle.
        output = "QUIT\r\n";
        state.commandState = Step::kQuit;
        return;
    } else {
        m_UidlUsed = true;
    }
    state.commandState = Step::kMessageLoop;
    MessageLoop(state, output);
}

// Continues after the current message on each call. For delete, keep, fetch and current at 0, the
// first call sends DELE 1, the second skips 2 and fetches 3, the third sends QUIT.
void CFetchMail::MessageLoop(PopClientState& state, std::string& output) {
    while (state.current < state.count) {
        ++state.current;
        switch (state.Current().state) {
        case PopMessageEntry::kDelete:
            // commandState stays at kMessageLoop, so the reply to this DELE leads back here.
            output = Command("DELE %i\r\n", state.current);
            return;
        case PopMessageEntry::kKeep:
            continue;
        default:
            FetchCurrent(state, output);
            return;
        }
    }
    output = "QUIT\r\n";
    state.commandState = Step::kQuit;
}

// A filter that needs only the first lines judges them by TOP before anything is spooled. One that
// checks whole messages has to wait for RETR.
void CFetchMail::FetchCurrent(PopClientState& state, std::string& output) {
    if (m_Spam.IsOn() && !m_Spam.ChecksWholeMessage()) {
        output = "TOP " + std::to_string(state.current) + " " + std::to_string(m_Spam.LinesToDownload()) + "\r\n";
        state.commandState = Step::kTop;
        state.state = PopClientState::kTopReply;
        return;
    }
    StartRetr(state, output);
}

void CFetchMail::StartRetr(PopClientState& state, std::string& output) {
    auto spool = std::make_unique<MailFileWriter>();
    // The file is made before RETR is sent, so no message arrives without a place to go.
    if (!spool->Create("", true)) {
        g_LogFile.AddLine(kServerLog, "Could not get next Filename ! -> Maybe Mail-directory is wrong.");
        output = "QUIT\r\n";
        state.commandState = Step::kQuit;
        return;
    }
    state.spool = std::move(spool);
    output = Command("RETR %i\r\n", state.current);
    state.commandState = Step::kRetr;
}

// The reply to RETR may already carry message data behind its status line. That rest and the
// line-end style must be taken before the reply is cleared.
void CFetchMail::StartSpool(PopClientState& state, std::string& output) {
    const size_t firstLineEnd = state.reply.find('\n');
    const std::string rest = firstLineEnd == std::string::npos ? std::string() : state.reply.substr(firstLineEnd + 1);
    state.data = PopMessageData(PopMessageData::StatusLineEndsInCrLf(state.reply));
    state.reply.clear();
    std::string head = "X-UIDL-IXTA-SERVER: " + state.Current().uniqueId + "\r\n";
    // The spool recovery gives a leftover to the account's own recipient.
    if (!m_Recipient.empty() && m_Recipient != "DIST")
        head += std::string(FetchedMailDistribution::kRecipientLine) + m_Recipient + "\r\n";
    // Without a spool AddMessageData still reads the message to its end, which keeps the dialogue
    // in step; FinishMessage then sets kStoreFailed.
    if (!state.spool->Write(head)) state.spool.reset();
    state.state = PopClientState::kMessageData;
    if (rest.empty() || !AddMessageData(state, rest)) return;
    // The whole message came with the first block, so no further reply will trigger the next step.
    // If a spam check was started, the state is kSpamWait and the verdict goes on instead.
    if (state.state == PopClientState::kMessageData) {
        state.state = PopClientState::kReply;
        ProcessPopReply(state, output);
    }
}

// Returns true once the end of the message has been seen, whether or not it could be stored.
bool CFetchMail::AddMessageData(PopClientState& state, std::string_view bytes) {
    bool stored = true;
    const bool complete = state.data.Add(
        bytes, [&state](std::string_view piece) { return !state.spool || state.spool->Write(piece); }, stored);
    if (!stored) {
        // The rest of the reply is read and dropped; the message stays upstream.
        g_LogFile.AddLineInt(kServerLog, "Fetchmail: message %i could not be stored", state.current);
        state.spool.reset();
    }
    if (complete) FinishMessage(state);
    return complete;
}

// Turns the finished spool into an "inp" file and picks the next step. Number and path are read
// before the writer is released.
void CFetchMail::FinishMessage(PopClientState& state) {
    if (!state.spool || !state.spool->Complete("inp")) {
        if (state.spool) g_LogFile.AddLineInt(kServerLog, "Fetchmail: message %i could not be stored", state.current);
        state.spool.reset();
        state.commandState = Step::kStoreFailed;
        return;
    }
    const std::string path = state.spool->Path();
    state.spoolNumbers.push_back(static_cast<int>(state.spool->Number()));
    state.spool.reset();
    PopMessageEntry& entry = state.Current();
    // DiscardFetch resets only entries with this mark.
    entry.received = true;
    if (m_Spam.IsOn() && m_Spam.ChecksWholeMessage()) {
        StartSpamCheck(state, path, true);
        return;
    }
    // From 0 on the message stays on the server as kept, -1 sends DELE, and other negative values
    // go on without either.
    if (m_KeepDays >= 0) entry.state = PopMessageEntry::kKeep;
    state.commandState = m_KeepDays == -1 ? Step::kDelete : Step::kMessageLoop;
}

// The text is the TOP reply or, with wholeFile, the spool path. The thread works on copies and
// shares the check object, but it uses this object directly, which must therefore outlive it.
void CFetchMail::StartSpamCheck(PopClientState& state, const std::string& text, bool wholeFile) {
    auto check = std::make_shared<PopClientState::SpamCheck>();
    check->wholeFile = wholeFile;
    const PopMessageEntry& entry = state.Current();
    const bool started = m_Threads.Run([this, check, text, size = entry.size, id = entry.uniqueId, wholeFile] {
        check->spam = m_Spam.Run(MailBaseDir(), text, size, id, wholeFile);
        // Stored after the verdict with release order, so a reader that sees done with acquire
        // also sees spam.
        check->done.store(true, std::memory_order_release);
    });
    // Without a thread the message counts as not spam.
    if (!started) check->done = true;
    state.spamCheck = std::move(check);
    state.state = PopClientState::kSpamWait;
}

// Needs a finished check. After TOP nothing is spooled yet, so a good message is fetched now;
// after a whole-file check the file exists, and spam must be taken out of the spool.
void CFetchMail::ApplySpamVerdict(PopClientState& state, std::string& output) {
    const PopClientState::SpamCheck& check = *state.spamCheck;
    PopMessageEntry& entry = state.Current();
    state.state = PopClientState::kReply;
    if (check.wholeFile) {
        if (check.spam) {
            // The last number is this message's, since FinishMessage added it just before starting
            // the check.
            const std::string path = CEmailBaseFunktion::MailBaseDir() + Command("/In_%05i.inp", state.spoolNumbers.back());
            if (!CStdFile::DeleteFile(path))
                g_LogFile.AddLineText(kServerLog, "Konnte Datei nicht l\xF6schen: %s", path.c_str());
            state.spoolNumbers.pop_back();
            entry.received = false;
        }
    } else if (!check.spam) {
        StartRetr(state, output);
        return;
    }
    if (check.spam) {
        if (SpamFilterKeepsSpam()) {
            // Spam that stays on the server gets no DELE; its id record is removed and the entry
            // marked to be forgotten.
            Uidl().RemoveUidlRecord(entry.uniqueId);
            entry.forget = true;
            entry.state = PopMessageEntry::kKeep;
            state.commandState = Step::kMessageLoop;
        } else {
            entry.state = PopMessageEntry::kDelete;
            state.commandState = Step::kDelete;
        }
    } else {
        if (m_KeepDays >= 0) entry.state = PopMessageEntry::kKeep;
        state.commandState = m_KeepDays == -1 ? Step::kDelete : Step::kMessageLoop;
    }
    // The reply may still be the error text of a refused TOP, which the next step would take for a
    // new error.
    state.reply.clear();
    ProcessPopReply(state, output);
}

// Takes back the fetch: the spool files go, and received messages marked as kept become fetchable
// again. The entries are reset first, because the id records are then written from them.
void CFetchMail::DiscardFetch(PopClientState& state) {
    state.spool.reset();
    DeleteSpoolFiles(state.spoolNumbers);
    state.spoolNumbers.clear();
    for (PopMessageEntry& entry : state.messages) {
        if (!entry.received) continue;
        entry.received = false;
        if (entry.state == PopMessageEntry::kKeep) entry.state = PopMessageEntry::kFetch;
    }
    if (m_KeepDays < 0) {
        Uidl().SaveUidlFromResivedMails(state.messages);
        state.uidlSettled = true;
    } else if (m_UidlUsed) {
        SettleUidl(state, true);
    }
}

void CFetchMail::DeleteSpoolFiles(const std::vector<int>& numbers) {
    for (int number : numbers) RemoveWithRetry(MailBaseDir() + Command("/In_%05i.inp", number));
}

void CFetchMail::SendFetchWarning(const std::string& reply) {
    CConfig config;
    // Only the value 0 sends the mail; other values turn it off.
    if (config.GetLong("MAILPARAMETER", "SendFetchWarnings") != 0) return;
    std::string shown = reply;
    if (!shown.empty() && shown.back() == '\n') shown.pop_back();
    if (!shown.empty() && shown.back() == '\r') shown.pop_back();
    // The quotes close and reopen inside the text because the format sets its own pair around it:
    // "host / user", then -> and the reply on the next line.
    const std::string warning = m_Host + " / " + m_User + "\"\r\n->\"" + shown;
    const char* format = CLanguage::GetText(
        356, "Beim Abholen der Mails vom Pop3-Server \"%.255s\"\r\nist ein Fehler aufgetreten. Sollte dies \xF6"
             "fters auftreten,\r\n\xFC"
             "berpr\xFC"
             "fen Sie Pop_prot.log Datei von Ixta, um den Fehler\r\nzu analisieren, und gegebenenfalls die "
             "Einstellungen zu\r\nkorrigieren, oder beim Provider nach der Ursache zu fragen.\r\n");
    // The argument adds at most 255 bytes, so 300 spare bytes are enough for the format used here.
    std::string body(std::char_traits<char>::length(format) + 300, '\0');
    const int length = std::snprintf(body.data(), body.size(), format, warning.c_str());
    // snprintf returns the length it wanted, not what fitted, hence the limit; a negative result
    // gives an empty body.
    body.resize(length > 0 ? std::min(static_cast<size_t>(length), body.size() - 1) : 0);
    std::string root;
    config.GetValue("MAILPARAMETER", "RootUser", root);
    DeliverNoticeMail(root, CLanguage::GetText(357, "Emailabholung fehlgeschlagen !"), body, "");
}
