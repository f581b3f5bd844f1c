// The SMTP client dialogue of the send job: one call per complete reply of
// the upstream server, choosing the next command and deciding the message's
// outcome when the server refuses.
#include "mail/CSendMail.h"

#include "foundation/CMd5.h"
#include "foundation/CStdFile.h"
#include "foundation/StringHelpers.h"
#include "mail/CScannEmail.h"
#include "mail/MailConfigEntries.h"
#include "platform/WinConstants.h"

#include <cstdlib>

namespace {

using Step = SendMailState::CommandState;

// Longest base64 text of one AUTH line.
constexpr size_t kMaxAuthText = 512;
// User and password of AUTH PLAIN together at most.
constexpr size_t kMaxPlainCredentials = 253;

bool Contains(const std::string& text, const char* part) { return text.find(part) != std::string::npos; }

// The text of a 334 prompt: behind the code, up to its line end, decoded.
std::string DecodePrompt(const std::string& reply) {
    // A reply of four characters or fewer carries no text and gives an empty prompt. "334
    // VXNlcm5hbWU6\r\n" leaves "VXNlcm5hbWU6", which decodes to "Username:".
    std::string text = reply.size() > 4 ? reply.substr(4) : std::string();
    // find gives npos when there is no line end. The min turns that into an erase at the end,
    // which does nothing, where erase(npos) would throw.
    text.erase(std::min(text.find('\r'), text.size()));
    text.erase(std::min(text.find('\n'), text.size()));
    return CScannEmail::DecodeBase64Text(text);
}

} // namespace

// On false both strings are left untouched, so callers must test the result before they use them.
bool CSendMail::GetSmtpCredentials(const std::string& serverKey, std::string& user, std::string& password) {
    const SmtpServerEntry server = SmtpServer(serverKey);
    if (!server.Has(4)) return false;
    user = server.user;
    password = server.password;
    return true;
}

// Returns false only for the reply to QUIT, when the dialogue is over. Otherwise it returns true
// with the next command, or with an empty command where state.state now asks for something else:
// sending the body or switching to TLS.
bool CSendMail::ProcessSmtpReply(SendMailState& state, const std::string& reply, std::string& command) {
    command.clear();
    const int code = SmtpReplyReader::Code(reply);
    // Quit closed the file but kept its name. If the name is still set here, no outcome was chosen
    // for the message, so it goes back to the queue. Only a 221 leads on to the next message, with
    // the dialogue reset to wait for a greeting.
    if (state.commandState == Step::kQuit) {
        if (!state.queueFileName.empty()) GiveBack(state);
        if (code == 221) {
            state.state = SendMailState::kNextMessage;
            state.commandState = Step::kGreeting;
        }
        return false;
    }
    // Stored only after the QUIT branch, so that the 221 doesn't overwrite the code that decided
    // the message. WriteSmtpLog writes this code for recipients without one of their own.
    state.lastCode = code;
    const std::string name = state.localHostName.empty() ? "IxtaServer" : state.localHostName;
    // Quit must come first: it closes the queue file before the outcome bounces it, renames it or
    // puts it on a list. A greeting of 554 bounces the message, while a 421 gives it back.
    const auto refuse = [&] {
        command = Quit(state);
        RefusalOutcome(state, reply, code);
    };
    switch (state.commandState) {
    case Step::kGreeting:
        if (code != 220) return refuse(), true;
        command = "EHLO " + name + "\r\n";
        state.commandState = Step::kEhlo;
        break;
    case Step::kEhlo:
        // A server that doesn't accept EHLO is asked again with the older HELO. A refusal of that
        // one ends the dialogue.
        if (code != 250) {
            command = "HELO " + name + "\r\n";
            state.commandState = Step::kHelo;
        } else if (state.sslMode == 2 && Contains(reply, "STARTTLS")) {
            command = "STARTTLS\r\n";
            // Cleared so that the EHLO repeated over TLS doesn't ask for STARTTLS again. AuthStep
            // looks at startTlsWanted instead, which stays as it was.
            state.sslMode = 0;
            state.commandState = Step::kStartTls;
        } else {
            // Only a passing value: CapabilityStep sets the state anew on each of its paths, to
            // the envelope, to authentication or to QUIT.
            state.commandState = Step::kHelo;
            command = CapabilityStep(state, reply);
        }
        break;
    case Step::kHelo:
        if (code != 250) return refuse(), true;
        command = CapabilityStep(state, reply);
        break;
    case Step::kEnvelope:
        // This state takes the answers to MAIL FROM and to each RCPT TO. RecipientStep raises
        // nextRecipient as it sends, so 0 means the answer belongs to MAIL FROM, and its refusal
        // concerns the whole message. From 1 on, a refusal concerns one recipient and the dialogue
        // continues.
        if (code == 250 || code == 251) {
            command = RecipientStep(state);
        } else if (state.nextRecipient == 0) {
            refuse();
        } else {
            RecipientRefused(state, reply, code);
            command = RecipientStep(state);
        }
        break;
    case Step::kData:
        if (code != 354) return refuse(), true;
        // No command goes out here; the body follows instead. The next reply to arrive is the one
        // to the end of the message, hence kMessageEnd. The encoder starts afresh so that nothing
        // carries over from an earlier message.
        state.state = SendMailState::kSendBody;
        state.commandState = Step::kMessageEnd;
        state.body = SmtpBodyEncoder();
        break;
    case Step::kMessageEnd:
        if (code == 250) {
            // The deferred recipients come first: their copy is read from queueFileName, which
            // Drop clears.
            QueueDeferredRecipients(state);
            Drop(state);
            command = Quit(state);
        } else {
            refuse();
        }
        break;
    case Step::kAuth: command = code == 334 ? ChallengeStep(state, reply) : AuthRefused(state, code); break;
    case Step::kAuthPassword: {
        std::string user, password;
        // The second step of AUTH LOGIN. The password goes out only if the server asked with 334
        // and the decoded prompt begins with "Password" in upper or lower case. A 334 with another
        // prompt ends in AuthRefused and, being below 500, gives the message back.
        const std::string prompt = DecodePrompt(reply);
        const std::string answer =
            code == 334 && StrCompareNoCase(prompt, "Password", 8) == 0 && GetSmtpCredentials(state.serverKey, user, password)
                ? CScannEmail::EncodeBase64Text(password)
                : std::string();
        if (answer.empty() || answer.size() > kMaxAuthText) {
            command = AuthRefused(state, code);
        } else {
            command = answer + "\r\n";
            state.commandState = Step::kAuthResult;
        }
        break;
    }
    case Step::kAuthResult:
        if (code != 235) return refuse(), true;
        command = MailFrom(state);
        break;
    case Step::kStartTls:
        if (code != 220) return refuse(), true;
        // After STARTTLS the client must forget what the server offered before and say EHLO again,
        // yet SMTP brings no second greeting after the handshake. The state therefore returns to
        // kGreeting and the 220 is kept: it is a reply which that state accepts and answers with
        // EHLO.
        state.state = SendMailState::kSwitchToTls;
        state.commandState = Step::kGreeting;
        state.savedReply = reply;
        break;
    default: return refuse(), true;
    }
    return true;
}

// Closes the queue file but keeps queueFileName, so the caller can still choose the outcome
// afterwards. A caller that chooses none leaves it to ProcessSmtpReply, which gives the file back
// when QUIT is answered.
std::string CSendMail::Quit(SendMailState& state) {
    state.commandState = Step::kQuit;
    CloseQueueFile(state);
    return "QUIT\r\n";
}

// An empty sender gives "MAIL FROM:<>", the null sender SMTP uses for bounces.
std::string CSendMail::MailFrom(SendMailState& state) {
    state.commandState = Step::kEnvelope;
    return "MAIL FROM:<" + state.sender + ">\r\n";
}

std::string CSendMail::CapabilityStep(SendMailState& state, const std::string& reply) {
    // "250-SIZE 1000" gives a limit of 1000: a queue file of 1000 bytes is bounced, one of 999
    // goes on. The size compared is that of the whole file, envelope lines included. A limit of 0,
    // or text that is no number, sets no bound.
    if (const size_t at = reply.find("SIZE "); at != std::string::npos) {
        const long long limit = std::atoll(reply.c_str() + at + 5);
        if (limit != 0 && state.queueFileSize >= static_cast<uint64_t>(limit)) {
            std::string command = Quit(state);
            BounceOrKeep(state, "Email zu gro\xDF / Email to large");
            return command;
        }
    }
    // A reply that contains "AUTH" has at least four characters, so substr(4) can't throw. Without
    // authMode 2 or without the offer, the mail is sent unauthenticated.
    if (state.authMode == 2 && Contains(reply, "AUTH")) return AuthStep(state, reply.substr(4));
    return MailFrom(state);
}

// CRAM-MD5 first: it never shows the password. Until TLS is up on a
// connection the entry wanted protected, it is the only mechanism allowed.
std::string CSendMail::AuthStep(SendMailState& state, const std::string& mechanisms) {
    const bool exposed = state.startTlsWanted && !state.tlsUp;
    if (Contains(mechanisms, "CRAM-MD5") && !state.noCramMd5) {
        // ChallengeStep reads this flag to tell whether a 334 carries a challenge to sign or a
        // LOGIN prompt.
        state.cramMd5 = true;
        state.commandState = Step::kAuth;
        return "AUTH CRAM-MD5\r\n";
    }
    if (!exposed && Contains(mechanisms, "LOGIN")) {
        state.commandState = Step::kAuth;
        return "AUTH LOGIN\r\n";
    }
    std::string user, password;
    if (!exposed && Contains(mechanisms, "PLAIN") && GetSmtpCredentials(state.serverKey, user, password) &&
        user.size() + password.size() <= kMaxPlainCredentials) {
        // The layout of PLAIN is an empty authorization identity, NUL, user, NUL, password. The
        // first NUL needs the counted constructor, since a "\0" literal would give an empty
        // string. At the limit of 253 characters this makes 255 bytes, or 340 in base64, which
        // fits into kMaxAuthText.
        const std::string encoded = CScannEmail::EncodeBase64Text(std::string(1, '\0') + user + '\0' + password);
        if (encoded.size() <= kMaxAuthText) {
            // The credentials went out with the command itself, so there is no 334 to answer and
            // the next reply is already the verdict.
            state.commandState = Step::kAuthResult;
            return "AUTH PLAIN " + encoded + "\r\n";
        }
    }
    // No mechanism can be used. That is not the sender's doing, so the message is given back
    // instead of bounced and the notice goes to RootUser.
    std::string command = Quit(state);
    SendAuthNotice(state);
    GiveBack(state);
    return command;
}

std::string CSendMail::ChallengeStep(SendMailState& state, const std::string& reply) {
    const std::string prompt = DecodePrompt(reply);
    std::string user, password, answer;
    // Passing 334 makes AuthRefused take its branch below 500: missing credentials give the
    // message back and bounce nothing.
    if (!GetSmtpCredentials(state.serverKey, user, password)) return AuthRefused(state, 334);
    if (state.cramMd5) {
        // 32 hex digits and the closing NUL. CRAM-MD5 answers with the user name, a blank and the
        // digest of the challenge keyed with the password.
        char digest[33];
        HmacMd5(password.c_str(), prompt.c_str(), digest, sizeof digest);
        answer = CScannEmail::EncodeBase64Text(user + " " + digest);
    } else if (StrCompareNoCase(prompt, "Username", 8) == 0) {
        answer = CScannEmail::EncodeBase64Text(user);
        // LOGIN asks for the password in a second prompt. If the answer then proves too long, Quit
        // within AuthRefused replaces this state.
        state.commandState = Step::kAuthPassword;
    }
    if (answer.empty() || answer.size() > kMaxAuthText) return AuthRefused(state, 334);
    if (state.cramMd5) state.commandState = Step::kAuthResult;
    return answer + "\r\n";
}

// A 535 bounces the message, with a fixed text in place of the server's reply. A 454, or a 334
// that couldn't be answered, gives it back for another try.
std::string CSendMail::AuthRefused(SendMailState& state, int code) {
    std::string command = Quit(state);
    if (code < 500)
        GiveBack(state);
    else
        BounceOrKeep(state, "Error in Authentication\r\n");
    return command;
}

// Sends one RCPT TO per call until nextRecipient reaches the end of the list, then weighs the
// recorded codes. One accepted recipient is enough for DATA; refused ones have had their bounce by
// then, and deferred ones wait for kMessageEnd.
std::string CSendMail::RecipientStep(SendMailState& state) {
    if (state.nextRecipient < state.recipients.size())
        return "RCPT TO:<" + state.recipients[state.nextRecipient++] + ">\r\n";
    size_t accepted = 0;
    bool refused = false;
    for (const int32_t code : state.recipientCodes) {
        // A 4xx code counts as neither accepted nor refused. For one accepted, one 450 and one
        // refused entry, accepted is 1 and DATA follows.
        accepted += code == SendMailState::kAccepted;
        refused = refused || code == SendMailState::kRefusedCode;
    }
    if (accepted > 0) {
        state.commandState = Step::kData;
        return "DATA\r\n";
    }
    std::string command = Quit(state);
    if (!HasDeferredRecipients(state)) {
        // Every recipient was refused and has had its bounce.
        Drop(state);
    } else if (!refused) {
        // Everyone was deferred, so the file can go back as it is. With refused recipients among
        // them, as in the next branch, a copy naming just the deferred ones replaces it, or the
        // refused would be tried and bounced again.
        GiveBack(state);
    } else {
        QueueDeferredRecipients(state);
        Drop(state);
    }
    return command;
}

// A 4xx answer is a server asking to come back later (greylisting): that
// recipient waits for the next run. Anything else refuses it for good.
void CSendMail::RecipientRefused(SendMailState& state, const std::string& reply, int code) {
    // The index of the recipient just asked, as nextRecipient already points behind it. The caller
    // makes sure that it isn't 0, which would wrap around.
    const size_t index = state.nextRecipient - 1;
    if (code >= 400 && code < 500) {
        state.recipientCodes[index] = code;
        // Kept as the reason for a bounce, in case QueueDeferredRecipients can't store the copy.
        state.deferredReplies[index] = reply;
        return;
    }
    state.recipientCodes[index] = SendMailState::kRefusedCode;
    SendBounce(state, reply, static_cast<int64_t>(index));
}

// Works only as long as kAccepted and kRefusedCode lie outside 400 to 499, since they share the
// vector with the real codes.
bool CSendMail::HasDeferredRecipients(const SendMailState& state) const {
    for (const int32_t code : state.recipientCodes)
        if (code >= 400 && code < 500) return true;
    return false;
}

// The new file is completed as "inp", out of this run's sight, and joins
// the files given back at the job's end: a server that defers must not be
// asked again at once.
void CSendMail::QueueDeferredRecipients(SendMailState& state) {
    if (!HasDeferredRecipients(state)) return;
    std::unique_ptr<CStdFile> copy;
    std::string path;
    uint32_t number = 0;
    bool stored = CreateMailFile(&copy, "", path, number, false);
    if (stored) {
        // ReadEnvelope counts these lines only at the head of a file, so they must be written
        // before any of the message.
        copy->WriteString("X-MailFr-Ixta-Server: " + state.sender + "\r\n");
        for (size_t i = 0; i < state.recipients.size(); ++i)
            if (state.recipientCodes[i] >= 400 && state.recipientCodes[i] < 500)
                copy->WriteString("X-MailTo-Ixta-Server: " + state.recipients[i] + "\r\n");
        // Opened anew by name because RecipientStep comes here after Quit, which has closed the
        // dialogue's own handle.
        CStdFile original(state.queueFileName, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
        if (original.IsOpen()) {
            // Skips the old envelope; copying it would bring back the recipients already served or
            // refused.
            original.Seek(state.messageStart, win::FILE_BEGIN);
            std::string chunk(kBodyChunk, '\0');
            // A short read marks the end. If the rest is an exact multiple of kBodyChunk, one more
            // round reads and writes 0 bytes and then stops.
            do {
                original.Read(chunk.data(), kBodyChunk);
                copy->Write(chunk.data(), static_cast<int32_t>(original.GetReadCount()));
            } while (original.GetReadCount() == kBodyChunk);
            stored = CompleteMailFile(*copy, path, "inp");
        } else {
            copy->Close();
            CStdFile::DeleteFile(path);
            stored = false;
        }
    }
    if (stored) {
        state.backToQueue.push_back(path);
        return;
    }
    // Without a file of their own the deferred recipients would be lost.
    for (size_t i = 0; i < state.recipients.size(); ++i)
        if (state.recipientCodes[i] >= 400 && state.recipientCodes[i] < 500)
            SendBounce(state, state.deferredReplies[i], static_cast<int64_t>(i));
}
