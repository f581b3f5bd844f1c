/*
 * Scan reads the message line by line, and HandleLine gives each line to the handler for the top
 * header, a uuencoded body or a MIME body. The empty line after a header is the turning point:
 * HandleLineEnd picks uuencode mode when no boundary is known, or opens a temporary file when the
 * part's header gave an encoding. Body lines are decoded into that file until a boundary, a
 * block's end or the message's end has it checked and deleted. True from a handler stops the scan.
 * One object serves one message, since its flags and boundaries are not reset between scans.
 */
#include "mail/MessagePartScanner.h"

#include "foundation/StringHelpers.h"
#include "mail/CScannEmail.h"

#include <algorithm>

namespace {

constexpr uint32_t kLineBuffer = 512;
// An unfolded header line grows no further: its start decides.
constexpr size_t kMaxUnfolded = 64 * 1024;

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// Each word found after the one before it; the position after the last.
size_t FindInOrder(const std::string& text, std::initializer_list<const char*> words) {
    // With MULTIPART, BOUNDARY and "=" as the words, "MULTIPART/MIXED; BOUNDARY=X" moves `at` to
    // 9, 25 and 26. A missing word gives npos.
    size_t at = 0;
    for (const char* word : words) {
        at = text.find(word, at);
        if (at == std::string::npos) return at;
        at += std::char_traits<char>::length(word);
    }
    return at;
}

// The last dot decides: "A.TAR.GZ" gives ".GZ". The result is never empty, so a non-empty name_
// later means that the part named a file.
std::string Extension(const std::string& name) {
    const size_t dot = name.rfind('.');
    return dot == std::string::npos ? ".txt" : name.substr(dot);
}

// "=?charset?X?text?=" words: their text decoded, the rest kept in order.
std::string DecodeEncodedWords(std::string text) {
    if (text.find("=?") == std::string::npos) return text;
    std::string result;
    CScannEmail codec;
    size_t open;
    while ((open = text.find("=?")) != std::string::npos && text.find("?=") != std::string::npos) {
        result += text.substr(0, open);
        text.erase(0, open + 2);
        // Drops the charset and the encoding letter: "UTF-8?Q?A.PDF?=" becomes "A.PDF?=".
        for (int i = 0; i < 2; ++i)
            if (const size_t mark = text.find('?'); mark != std::string::npos) text.erase(0, mark + 1);
        // The "?=" the loop saw may have stood before the word. Then `close` is npos, the whole
        // rest counts as the word's text, and the loop ends.
        const size_t close = text.find("?=");
        std::string encoded = text.substr(0, close);
        text.erase(0, close == std::string::npos ? text.size() : close + 2);
        // Blanks after a word go, so that a name split over two words joins without a gap.
        text.erase(0, text.find_first_not_of(" \t") == std::string::npos ? text.size() : text.find_first_not_of(" \t"));
        encoded.resize(static_cast<size_t>(codec.DecodeQuotedPrintable(encoded.data(), static_cast<uint32_t>(encoded.size()))));
        result += encoded;
    }
    return result + text;
}

} // namespace

MessagePartScanner::MessagePartScanner(FileCheck check) : check_(std::move(check)) {}

MessagePartScanner::~MessagePartScanner() {
    // A part still open here did not reach CheckPartFile, for example because an exception cut the
    // scan short. Its temporary file would otherwise stay in the mail store.
    if (!part_) return;
    part_->Close();
    CStdFile::DeleteFile(partPath_);
}

// Cuts the text down to the bare name: `="REPORT.PDF"; SIZE=5` loses the part from the semicolon,
// then everything up to the first quote and from the last one, which leaves REPORT.PDF and gives
// ".PDF". A quote that is opened but not closed gives ".txt"; a name without quotes is taken as it
// stands.
std::string MessagePartScanner::NameExtension(std::string text) {
    if (const size_t semicolon = text.find(';'); semicolon != std::string::npos) text.erase(semicolon);
    bool quoteRemoved = false;
    if (const size_t quote = text.find('"'); quote != std::string::npos) {
        text.erase(0, quote + 1);
        quoteRemoved = true;
    }
    if (const size_t last = text.rfind('"'); !text.empty() && last != std::string::npos)
        text.erase(last);
    else if (quoteRemoved)
        return ".txt";
    return Extension(DecodeEncodedWords(text));
}

std::string MessagePartScanner::BlockExtension(std::string text) {
    bool quoteRemoved = false;
    if (const size_t quote = text.find('"'); quote != std::string::npos) {
        text.erase(0, quote + 1);
        quoteRemoved = true;
    }
    if (const size_t last = text.rfind('"'); last != std::string::npos)
        text.erase(last);
    else if (quoteRemoved)
        return ".txt";
    // Without this cut "=?X?Q?A.DOC?=" would give the extension ".DOC?=". The size test keeps
    // "=?=" from matching both marks with one question mark.
    if (text.size() >= 4 && StartsWith(text, "=?") && text.compare(text.size() - 2, 2, "?=") == 0)
        text.erase(text.size() - 2);
    return Extension(text);
}

bool MessagePartScanner::Scan(CStdFile& message) {
    char buffer[kLineBuffer];
    while (!message.IsEof()) {
        message.ReadLine(buffer, kLineBuffer);
        std::string line(buffer, message.GetReadCount());
        // An empty line takes no continuation: it ends the header, and a body line that begins
        // with a blank must not be joined to it.
        while ((topHeader_ || partHeader_) && !line.empty() && !message.IsEof() &&
               (message.PeekChar() == ' ' || message.PeekChar() == '\t')) {
            message.ReadLine(buffer, kLineBuffer);
            // Beyond the limit continuation lines are still read, only not kept, so they don't
            // turn up as header lines of their own.
            if (line.size() < kMaxUnfolded) line.append(buffer, message.GetReadCount());
        }
        if (HandleLine(line)) return true;
    }
    // The last part may have no boundary or END after it, so the end of the message closes and
    // checks it.
    return part_ ? CheckPartFile() : false;
}

bool MessagePartScanner::HandleLine(const std::string& line) {
    const std::string upper = StrToUpper(line);
    bool stop;
    if (topHeader_)
        stop = HandleTopHeader(line, upper);
    else if (uuencodeMode_)
        stop = HandleUuencoded(line);
    else
        stop = HandleMime(line, upper);
    return stop || (line.empty() && HandleLineEnd(line));
}

bool MessagePartScanner::HandleTopHeader(const std::string& line, const std::string& upper) {
    if (StartsWith(upper, "CONTENT-TYPE:") && FindInOrder(upper, {"MULTIPART", "BOUNDARY", "="}) != std::string::npos) {
        AddBoundary(line, upper);
    } else if (StartsWith(upper, "CONTENT-TRANSFER-ENCODING:")) {
        ReadEncoding(upper);
    } else if (const size_t at = upper.find("FILENAME"); at != std::string::npos) {
        // A single-part message that names a file: its body is one part,
        // and any later line holding "--" ends it.
        name_ = NameExtension(upper.substr(at + 8));
        // The message header doubles as the part's header. The file is opened only at the empty
        // line, so the encoding may stand before or after the file name.
        partHeader_ = true;
        inPart_ = true;
        boundaries_.push_back("--");
    }
    return false;
}

bool MessagePartScanner::HandleUuencoded(const std::string& line) {
    if (const size_t at = line.find("begin 666 "); at != std::string::npos) {
        // A block whose END never came is checked before the next one replaces its file.
        if (part_ && CheckPartFile()) return true;
        name_ = BlockExtension(line.substr(at + 9));
        if (!OpenPartFile()) return true;
        inBlock_ = true;
        return false;
    }
    // inBlock_ is set only after a file was opened and cleared when END has it checked, so part_
    // can be written to below.
    if (!inBlock_) return false;
    if (StrToUpper(line) == "END") {
        inBlock_ = false;
        return CheckPartFile();
    }
    std::string bytes = line;
    bytes.resize(CScannEmail().DecodeUuLine(bytes.data(), static_cast<uint32_t>(bytes.size())));
    part_->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
    return false;
}

bool MessagePartScanner::HandleMime(const std::string& line, const std::string& upper) {
    const bool atBoundary = std::any_of(boundaries_.begin(), boundaries_.end(),
                                        [&](const std::string& b) { return line.find(b) != std::string::npos; });
    if (atBoundary) {
        // The check comes before the reset below: the finished part is closed first, then the next
        // one starts without the old encoding and name.
        if (inPart_ && part_ && CheckPartFile()) return true;
        partHeader_ = true;
        inPart_ = true;
        base64_ = uuencode_ = plain_ = quotedPrintable_ = false;
        name_.clear();
    } else if (partHeader_) {
        if (StartsWith(upper, "CONTENT-TRANSFER-ENCODING:")) {
            ReadEncoding(upper);
        } else if (const size_t at = upper.find("FILENAME"); at != std::string::npos) {
            name_ = NameExtension(upper.substr(at + 8));
        } else if (StartsWith(upper, "CONTENT-TYPE:")) {
            if (const size_t at = upper.find("NAME="); at != std::string::npos) name_ = NameExtension(upper.substr(at + 5));
            if (FindInOrder(upper, {"MULTIPART", "BOUNDARY", "="}) != std::string::npos) AddBoundary(line, upper);
        }
    } else if (inPart_ && part_) {
        WriteDecoded(line);
    }
    return false;
}

// Runs for each empty line, but after the header only the mode can matter: with partHeader_
// cleared, an empty line within a body opens nothing. openPart has to be worked out before the
// flags are cleared. A temporary file that can't be made counts as a stop.
bool MessagePartScanner::HandleLineEnd(const std::string&) {
    if (boundaries_.empty()) uuencodeMode_ = true;
    const bool openPart = partHeader_ && HasPartEncoding();
    topHeader_ = partHeader_ = false;
    if (!openPart) return false;
    if (part_ && CheckPartFile()) return true;
    return !OpenPartFile();
}

void MessagePartScanner::ReadEncoding(const std::string& upper) {
    const std::string value = upper.substr(std::char_traits<char>::length("CONTENT-TRANSFER-ENCODING:"));
    if (value.find("BASE64") != std::string::npos)
        base64_ = true;
    else if (value.find("X-UUENCODE") != std::string::npos)
        uuencode_ = true;
    else if (value.find("7BIT") != std::string::npos || value.find("8BIT") != std::string::npos)
        plain_ = true;
    else if (value.find("QUOTED-PRINTABLE") != std::string::npos)
        quotedPrintable_ = true;
}

// Positions found in the upper-cased copy are used in the original line, because body lines are
// compared with the boundary in its own case. It is kept without the leading "--" and searched for
// anywhere in a line, so "--X" and the closing "--X--" both match X.
void MessagePartScanner::AddBoundary(const std::string& line, const std::string& upper) {
    const size_t equals = upper.find('=', FindInOrder(upper, {"MULTIPART", "BOUNDARY"}));
    std::string boundary = line.substr(equals + 1);
    if (const size_t quote = boundary.find('"'); quote != std::string::npos) {
        boundary.erase(0, quote + 1);
        if (const size_t closing = boundary.find('"'); closing != std::string::npos) boundary.erase(closing);
    }
    // An empty boundary would be found in every line.
    if (!boundary.empty()) boundaries_.push_back(boundary);
}

// Quoted-printable counts only for a part that names a file; the other encodings count without a
// name.
bool MessagePartScanner::HasPartEncoding() const {
    return base64_ || uuencode_ || plain_ || (quotedPrintable_ && !name_.empty());
}

void MessagePartScanner::WriteDecoded(std::string line) {
    CScannEmail codec;
    const auto length = static_cast<uint32_t>(line.size());
    if (base64_) {
        line.resize(codec.DecodeBase64(line.data(), length));
    } else if (uuencode_) {
        line.resize(codec.DecodeUuLine(line.data(), length));
    } else if (plain_) {
        line += "\r\n";
    } else if (quotedPrintable_ && !name_.empty()) {
        // Tested before decoding, since a line ending in "=3D" also decodes to a final "=" that
        // belongs to the data. "REP=" followed by "ORT" is written as "REPORT" and one line end.
        const bool softBreak = !line.empty() && line.back() == '=';
        line.resize(static_cast<size_t>(codec.DecodeQuotedPrintable(line.data(), length)));
        // A soft line break joins the next line to this one.
        if (softBreak && !line.empty() && line.back() == '=')
            line.pop_back();
        else
            line += "\r\n";
    } else {
        return;
    }
    part_->Write(line.data(), static_cast<int32_t>(line.size()));
}

bool MessagePartScanner::OpenPartFile() {
    // A copy goes into the call, so name_ stays as it is for the quoted-printable test in
    // WriteDecoded.
    std::string suffix = name_;
    return CScannEmail().CreateTempFile(part_, partPath_, suffix);
}

// Needs an open part. The file is closed before the check, which opens it by its path, and part_
// is emptied so that neither the next boundary nor the destructor handles it again.
bool MessagePartScanner::CheckPartFile() {
    part_->Close();
    part_.reset();
    const bool found = check_(partPath_);
    CStdFile::DeleteFile(partPath_);
    return found;
}
