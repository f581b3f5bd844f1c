#include "mail/SmtpDataReceiver.h"

#include "foundation/StringHelpers.h"

#include <algorithm>

bool SmtpDataReceiver::IsEnvelopeLine(std::string_view line) {
    const std::string head(line.substr(0, 21));
    return StrCompareNoCase(head, "X-MailFr-Ixta-Server:") == 0 || StrCompareNoCase(head, "X-MailTo-Ixta-Server:") == 0;
}

size_t SmtpDataReceiver::Feed(std::string_view bytes, std::string& out) {
    size_t used = 0;
    while (used < bytes.size() && !complete_) {
        const size_t lf = bytes.find('\n', used);
        const size_t end = lf == std::string_view::npos ? bytes.size() : lf + 1;
        for (size_t i = used; i < end; ++i)
            if (bytes[i] != '\0') line_.push_back(bytes[i]);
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
    if (!lineStarted_) {
        if ((line_ == ".\r\n" && (firstLine_ || previousCrLf_)) || (line_ == ".\n" && !sawCrLf_)) {
            complete_ = true;
            line_.clear();
            return;
        }
        LineHead();
    }
    const bool emptyLine = !lineStarted_ && (line_ == "\r\n" || line_ == "\n");
    Emit(out);
    if (emptyLine) inHeader_ = false;
    previousCrLf_ = crLf;
    sawCrLf_ = sawCrLf_ || crLf;
    firstLine_ = false;
    lineStarted_ = false;
    lineDropped_ = false;
}

void SmtpDataReceiver::FlushPart(std::string& out) {
    if (!lineStarted_) LineHead();
    Emit(out);
    lineStarted_ = true;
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
    if (!lineDropped_) {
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
