/*
 * Keeps one mail file open between Create and Complete, and deletes it in Discard if it was never
 * completed.
 */
#include "mail/MailFileWriter.h"

#include "mail/CEmailBaseFunktion.h"

bool MailFileWriter::Create(const std::string& subFolder, bool inbound) {
    // Must run before completed_ and path_ change, since it reads both to decide whether the
    // earlier file is deleted.
    Discard();
    completed_ = false;
    return CEmailBaseFunktion::CreateMailFile(&file_, subFolder, path_, number_, inbound);
}

bool MailFileWriter::Write(std::string_view bytes) {
    if (!IsOpen()) return false;
    return bytes.empty() || file_->Write(bytes.data(), static_cast<int32_t>(bytes.size()));
}

bool MailFileWriter::Complete(const std::string& extension) {
    if (!IsOpen()) return false;
    completed_ = CEmailBaseFunktion::CompleteMailFile(*file_, path_, extension, &number_);
    file_.reset();
    return completed_;
}

void MailFileWriter::Discard() {
    if (!file_) return;
    file_->Close();
    file_.reset();
    if (!completed_ && !path_.empty()) CStdFile::DeleteFile(path_);
}
