// Notices of the server to local mailboxes.
#include "mail/CEmailBaseFunktion.h"

#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "mail/MailFileWriter.h"
#include "server/CServerFunktion.h"
#include "server/EnglishDates.h"
#include "server/ProcessGlobals.h"
#include "platform/Clocks.h"
#include "server/CServer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace {

constexpr uint32_t kBlock = 4096;
constexpr uint32_t kIdLine = 4095;

// Milliseconds of the steady clock, never the same twice in the process, so
// two notices never share an id or a boundary.
uint64_t UniqueTick() {
    // Takes the clock if it is ahead of last, else last plus 1: at clock 1000 with last 1000 it
    // gives 1001. If another thread stored 1001 first, the exchange fails, previous becomes 1001
    // and the next round gives 1002.
    static std::atomic<uint64_t> last{0};
    const auto now = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(platform::SteadyNow().time_since_epoch()).count());
    uint64_t previous = last.load();
    uint64_t tick;
    do {
        tick = now > previous ? now : previous + 1;
    } while (!last.compare_exchange_weak(previous, tick));
    return tick;
}

// A header value from outside text: a line break in it never starts a line of its own.
std::string OneLine(std::string text, size_t limit) {
    // Replaces character by character, so a CR LF pair becomes two blanks. The cut to limit counts
    // bytes.
    for (char& c : text)
        if (c == '\r' || c == '\n') c = ' ';
    if (text.size() > limit) text.resize(limit);
    return text;
}

// The id of the attached message: its "Message-ID:" header without the brackets.
std::string ReferenceOf(const std::string& attachment) {
    CStdFile file(attachment, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) return {};
    std::string line;
    while (!file.IsEof()) {
        file.ReadLine(line, kIdLine);
        if (StrCompareNoCase(line, "MESSAGE-ID:", 11) != 0) continue;
        // From "Message-ID: <12.34@host>" the cuts below leave "12.34@host". Without brackets the
        // second cut still removes the blank behind the colon. A file that can't be opened or has
        // no such line gives an empty string.
        std::string id = line.substr(11);
        if (const size_t open = id.find('<'); open != std::string::npos) id.erase(0, open + 1);
        if (const size_t blank = id.find(' '); blank != std::string::npos) id.erase(0, blank + 1);
        if (const size_t close = id.find('>'); close != std::string::npos) id.erase(close);
        return OneLine(id, 2048);
    }
    return {};
}

void CopyFile(const std::string& attachment, MailFileWriter& writer) {
    CStdFile file(attachment, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    // An attachment that can't be opened leaves its part empty; the notice still goes out.
    if (!file.IsOpen()) return;
    char block[kBlock];
    do {
        file.Read(block, sizeof block);
        writer.Write(std::string_view(block, file.GetReadCount()));
    } while (file.GetReadCount() == sizeof block);
}

} // namespace

// Writes the whole notice into a file and then delivers that file like other local mail, within
// this call. Without an attachment the body is the bare text; with one it is a multipart message
// holding the text and the attached file. After false there is nothing left to retry, as the file
// goes with the writer.
bool CEmailBaseFunktion::DeliverNoticeMail(const std::string& recipient, const std::string& subject,
                                           const std::string& text, const std::string& attachmentPath) {
    // The notice lives under the writing extension for its whole life: the
    // spool recovery never hands it out again, and the writer deletes it.
    MailFileWriter notice;
    if (!notice.Create("", true)) return false;
    const int64_t now = platform::WallSeconds();
    // The tick is unique within the process; the wall clock seconds tell apart the ids of
    // different runs, as the steady clock may begin anew.
    const std::string id = std::to_string(UniqueTick()) + "." + std::to_string(static_cast<uint32_t>(now));
    const std::string boundary = "----=_NextPart_" + id;
    const bool attached = !attachmentPath.empty();

    std::string head = "Message-Id: <" + id + "@Ixta-Server>\r\n";
    head += "From: \"IXTA-SERVER\" <mailer-daemon@" + OneLine(g_LocalHostName, 1024) + ">\r\n";
    head += "To: <" + OneLine(recipient, 255) + ">\r\n";
    head += "Date: " + MailDate(now) + "\r\n";
    if (attached) head += "References: <" + ReferenceOf(attachmentPath) + ">\r\n";
    head += "Subject: " + OneLine(subject, 255) + "\r\nMIME-Version: 1.0\r\n";
    if (attached)
        head += "Content-Type: multipart/mixed;\r\n    boundary=\"" + boundary + "\"\r\n";
    else
        head += "Content-Type: text/plain;\r\n    charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n";
    head += "X-Mailer: Ixta-Server\r\nX-Precedence: ixtamsg\r\n\r\n";
    notice.Write(head);

    if (!attached) {
        notice.Write(text);
    } else {
        // Language texts end up in header lines too, so they pass through OneLine like the values
        // from the caller.
        const std::string type = OneLine(CLanguage::GetText(359, "message/rfc822"), 255);
        const std::string name = OneLine(CLanguage::GetText(358, "OrginalEmail.eml"), 255);
        notice.Write("This is a multi-part message in MIME format.\r\n\r\n");
        notice.Write("--" + boundary + "\r\n");
        notice.Write("Content-Type: text/plain;\r\n    charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: 8bit\r\n\r\n");
        // The line break before a boundary line belongs to the boundary, not to the part, so one
        // is added behind the text and again behind the attachment.
        notice.Write(text + "\r\n");
        notice.Write("--" + boundary + "\r\n");
        notice.Write("Content-Type: " + type + ";\r\n    name=\"" + name +
                     "\"\r\nContent-Transfer-Encoding: 8bit\r\nContent-Disposition: attachment;\r\n    filename=\"" +
                     name + "\"\r\n\r\n");
        CopyFile(attachmentPath, notice);
        notice.Write("\r\n--" + boundary + "--\r\n");
    }
    // The Write calls above aren't checked one by one; this catches a failure in them before a cut
    // notice is delivered.
    if (notice.File().WriteFailed()) return false;
    // Starts with an empty chain, adds no id line to the copy and lets the distribution program
    // run if no mailbox or catch-all is found.
    if (DeliverLocal(notice.Path(), recipient, nullptr, false, true)) return true;
    const char* const format = "Notice mail not deliverable, deleted: %s";
    CServer::LogRepeatedFailureOfKind("CEmailBaseFunktion", format,
                                      CLogFile::TextLine(format, OneLine(recipient, 255).c_str()));
    return false;
}
