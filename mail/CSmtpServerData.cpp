// DATA: the queue file with its envelope lines, the message data as it
// arrives, and the hand-over to the delivery thread at its end.
#include "mail/CSmtpServer.h"

#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "platform/Clocks.h"
#include "server/CConnection.h"
#include "server/CServer.h"
#include "server/EnglishDates.h"
#include "server/ProcessGlobals.h"

#include <algorithm>
#include <ctime>

namespace {

const char* const kLocalError = "451 Local error in processing\r\n";
const char* const kClosingLine = "221 Ixta-Server Service closing transmission channel\r\n";
const char* const kBareLineEnd = "554 Transaction failed, NUL or bare CR or LF in message data\r\n";

bool HasRemote(const std::vector<SmtpRecipient>& recipients) {
    return std::any_of(recipients.begin(), recipients.end(), [](const SmtpRecipient& r) { return !r.local; });
}

} // namespace

std::string CSmtpServer::ReceivedLine(const CConnection* connection, const SmtpSession& session) {
    std::string protocol = session.extended ? "ESMTP" : "SMTP";
    if (session.extended && connection->clientSocket.sslOn) protocol += "S";
    if (session.extended && session.authenticated) protocol += "A";
    const std::string helo = session.heloName.empty() ? "unknown" : session.heloName;
    const std::string host = g_LocalHostName.empty() ? "Ixta-Server" : g_LocalHostName;
    return "Received: from " + helo + " ([" + connection->peerAddress + "]) by " + host + " with " + protocol + "; " +
           MailDate(platform::WallSeconds()) + "\r\n";
}

bool CSmtpServer::DataCommand(CConnection* connection, SmtpSession& session, std::string& reply) {
    if (session.sender.empty() || session.recipients.empty()) {
        reply = "503 Bad sequence of commands\r\n";
        return true;
    }
    RemoveDuplicateRecipients(session.recipients);
    std::string envelope = "X-MailFr-Ixta-Server: " + session.sender + "\r\n";
    for (const SmtpRecipient& recipient : session.recipients)
        if (!recipient.local) envelope += "X-MailTo-Ixta-Server: " + recipient.address + "\r\n";
    // The trace line opens the message itself: stored copies carry it right
    // behind their id line, relayed mail as its first header line.
    envelope += ReceivedLine(connection, session);
    session.queueFile = std::make_unique<MailFileWriter>();
    if (!session.queueFile->Create("", false) || !session.queueFile->Write(envelope)) {
        CServer::LogRepeatedFailure("CSmtpServer",
                                    CLogFile::TextLine("SMTP delivery failed (451): %s", "queue file not created"));
        session.queueFile.reset();
        reply = std::string(kLocalError) + kClosingLine;
        return false;
    }
    session.envelopeSize = envelope.size();
    // Only mail that leaves this server is held to the size limit, and it is
    // refused before anything is delivered: what lies past the limit is
    // never written.
    uint64_t allowance = SmtpDataReceiver::kNoLimit;
    if (SizeLimit() > 0 && HasRemote(session.recipients)) {
        const uint64_t below = static_cast<uint64_t>(SizeLimit()) - 1;
        allowance = below > envelope.size() ? below - envelope.size() : 0;
    }
    session.receiver = std::make_unique<SmtpDataReceiver>(allowance);
    session.writeFailed = false;
    session.state = SmtpSession::kData;
    reply = "354 start mail input\r\n";
    return true;
}

bool CSmtpServer::TakeData(SmtpSession& session, std::string_view bytes) {
    // One buffer per worker thread: a new one for every read was grown step
    // by step and handed back to the system again, read by read.
    thread_local std::string message;
    message.clear();
    message.reserve(bytes.size());
    const size_t used = session.receiver->Feed(bytes, message);
    if (!message.empty() && !session.writeFailed && !session.queueFile->Write(message)) session.writeFailed = true;
    // Bytes behind the end line are the next commands.
    session.input.assign(bytes.substr(used));
    return session.receiver->Complete();
}

int CSmtpServer::ReceiveData(CConnection* connection, SmtpSession& session) {
    bool complete = false;
    if (!session.input.empty()) {
        const std::string pending = std::move(session.input);
        session.input.clear();
        complete = TakeData(session, pending);
    } else {
        char buffer[kReadSize];
        const int32_t count = connection->clientSocket.Read(buffer, kReadSize);
        if (count == 0 || connection->timer.Expired()) {
            // The unfinished queue file goes when the session ends.
            session.state = SmtpSession::kClosing;
            return 1;
        }
        if (count < 0) return 1;
        connection->timer.Restart();
        complete = TakeData(session, std::string_view(buffer, static_cast<size_t>(count)));
    }
    if (complete) EndOfData(connection, session);
    return 1;
}

void CSmtpServer::EndOfData(CConnection* connection, SmtpSession& session) {
    if (session.receiver->Refused()) {
        const char* const format = "SMTP-Nachricht abgewiesen (554): NUL oder einzelnes CR oder LF in den Daten von %s";
        CServer::LogClientFailure(connection->peerAddress, "CSmtpServer", format,
                                  CLogFile::TextLine(format, connection->peerAddress.c_str()));
        if (!session.receiver->EndedOutOfStep()) {
            FinishMessage(connection, session, kBareLineEnd);
            return;
        }
        // What came behind that end line is neither data nor a command of
        // this client's for certain: none of it is read.
        FinishMessage(connection, session, std::string(kBareLineEnd) + kClosingLine);
        session.input.clear();
        session.state = SmtpSession::kClosing;
        return;
    }
    if (session.writeFailed) {
        CServer::LogRepeatedFailure("CSmtpServer",
                                    CLogFile::TextLine("SMTP delivery failed (451): %s", "queue file not written"));
        FinishMessage(connection, session, kLocalError);
        return;
    }
    if (session.receiver->OverLimit()) {
        FinishMessage(connection, session, "552 exceeded storage allocation\r\n");
        return;
    }
    const bool scan = CConfig().GetLong("MAILPARAMETER", "VirusScanOutMail") == 1;
    session.delivery =
        std::make_unique<SmtpDelivery>(std::move(session.queueFile), session.sender, session.recipients, scan);
    session.state = SmtpSession::kDelivering;
    connection->timer.Restart();
    const uint64_t id = connection->id;
    session.delivery->Start([id] { CServer::WakeFromAnyThread(id); });
}
