#include "mail/SmtpDataReceiver.h"

#include "foundation/StringHelpers.h"

#include <algorithm>
#include <cstring>

bool SmtpDataReceiver::IsEnvelopeLine(std::string_view line) {
    const std::string head(line.substr(0, 21));
    return StrCompareNoCase(head, "X-MailFr-Ixta-Server:") == 0 || StrCompareNoCase(head, "X-MailTo-Ixta-Server:") == 0;
}

size_t SmtpDataReceiver::Feed(std::string_view bytes, std::string& out) {
    size_t used = 0;
    while (used < bytes.size() && !complete_) {
        const size_t lf = bytes.find('\n', used);
        const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        line_.append(bytes.substr(used, end - used));
        used = end;
        if (lf != std::string_view::npos)
            FinishLine(out);
        else if (line_.size() >= kLongLine)
            FlushPart(out);
    }
    return used;
}

void SmtpDataReceiver::FinishLine(std::string& out) {
    const bool crLf = line_.size() >= 2 && line_[line_.size() - 2] == '\r';
    if (!lineStarted_ && afterCrLf_ && line_ == ".\r\n") {
        complete_ = true;
        line_.clear();
        return;
    }
    CheckBytes(true);
    if (refused_ && !lineStarted_ && LooksLikeEndLine()) {
        complete_ = outOfStep_ = true;
        line_.clear();
        return;
    }
    if (!lineStarted_) LineHead();
    const bool emptyLine = !lineStarted_ && line_ == "\r\n";
    Emit(out);
    if (emptyLine) inHeader_ = false;
    afterCrLf_ = crLf;
    lineStarted_ = false;
    lineDropped_ = false;
}

void SmtpDataReceiver::FlushPart(std::string& out) {
    // A CR at the cut may be the start of the line's CR LF: it waits for the next byte.
    const bool heldCr = line_.back() == '\r';
    if (heldCr) line_.pop_back();
    CheckBytes(false);
    if (!lineStarted_) LineHead();
    Emit(out);
    lineStarted_ = true;
    if (heldCr) line_.push_back('\r');
}

void SmtpDataReceiver::CheckBytes(bool whole) {
    if (refused_) return;
    // A whole line ends in CR LF, and no other CR, LF or NUL stands in it.
    if (whole && (line_.size() < 2 || line_[line_.size() - 2] != '\r')) {
        refused_ = true;
        return;
    }
    // No LF stands before the line's end, as a line is cut at its first LF;
    // two scans of memchr cost a fraction of one find_first_of.
    const size_t size = whole ? line_.size() - 2 : line_.size();
    if (std::memchr(line_.data(), '\r', size) || std::memchr(line_.data(), '\0', size)) refused_ = true;
}

bool SmtpDataReceiver::LooksLikeEndLine() const {
    // NULs left out and every CR or LF taken for a line end: does a "." stand
    // alone on a line? The line under way begins behind a line end.
    char before = '\n';
    for (size_t i = 0; i < line_.size(); ++i) {
        const char c = line_[i];
        if (c == '\0') continue;
        if (c == '.' && (before == '\r' || before == '\n')) {
            size_t next = i + 1;
            while (next < line_.size() && line_[next] == '\0') ++next;
            if (next < line_.size() && (line_[next] == '\r' || line_[next] == '\n')) return true;
        }
        before = c;
    }
    return false;
}

void SmtpDataReceiver::LineHead() {
    if (line_.size() >= 2 && line_[0] == '.' && line_[1] == '.') line_.erase(0, 1);
    if (!inHeader_) return;
    const bool continuation = !line_.empty() && (line_[0] == ' ' || line_[0] == '\t');
    if (continuation) {
        lineDropped_ = droppingFolded_;
    } else {
        lineDropped_ = IsEnvelopeLine(line_);
        droppingFolded_ = lineDropped_;
    }
}

void SmtpDataReceiver::Emit(std::string& out) {
    if (!lineDropped_ && !refused_) {
        if (inHeader_ && headerBlock_.size() + line_.size() <= kMaxHeaderBlock) headerBlock_ += line_;
        if (overLimit_ || line_.size() > maxBytes_ - size_) {
            overLimit_ = true;
        } else {
            out += line_;
            size_ += line_.size();
        }
    }
    line_.clear();
}
