#include "mail/MailFileBatch.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "mail/MailBatchNames.h"
#include "mail/MailFileRemoval.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "server/CServer.h"
#include "server/MailStoreNames.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

constexpr uint32_t kCopyPiece = 64 * 1024;

bool FlushFile(const std::string& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

// The rest of `source` into `target`.
bool CopyRest(CStdFile& source, CStdFile& target) {
    std::vector<char> piece(kCopyPiece);
    while (!source.IsEof()) {
        source.Read(piece.data(), kCopyPiece);
        const uint32_t count = source.GetReadCount();
        if (count == 0) return source.IsEof();
        if (!target.Write(piece.data(), static_cast<int32_t>(count))) return false;
    }
    return true;
}

} // namespace

bool MailFileBatch::Add(std::string_view head, std::string_view body) {
    return Add([head, body](CStdFile& file) {
        for (const std::string_view piece : {head, body})
            if (!piece.empty() && !file.Write(piece.data(), static_cast<int32_t>(piece.size()))) return false;
        return true;
    });
}

MailFileBatch::MailFileBatch(std::string subFolder, std::string extension, size_t files)
    : subFolder_(std::move(subFolder)), extension_(std::move(extension)) {
    paths_.reserve(files);
    written_.reserve(files);
}

// Found and opened at the first link: a batch that only writes needs neither.
int MailFileBatch::FolderFd() {
    if (!folderFd_) {
        folder_ = CEmailBaseFunktion::StoreFolder(subFolder_);
        if (!folder_.empty()) folderFd_.reset(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return folderFd_.get();
}

int MailFileBatch::SourceFolderFd(const std::string& sourceFolder) {
    if (!sourceFolderFd_ || sourceFolder != sourceFolder_) {
        sourceFolder_ = sourceFolder;
        sourceFolderFd_.reset(::open(sourceFolder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    return sourceFolderFd_.get();
}

bool MailFileBatch::AddCopyOf(const std::string& sourcePath, CStdFile& source) {
    return AddLinkOf(sourcePath) || Add([&source](CStdFile& file) { return CopyRest(source, file); });
}

bool MailFileBatch::AddLinkOf(const std::string& sourcePath) {
    std::string path;
    uint32_t number = 0;
    const std::string from = platform::NativePath(sourcePath);
    const size_t slash = from.rfind('/');
    const int sourceFolder = slash == std::string::npos ? AT_FDCWD : SourceFolderFd(from.substr(0, slash));
    const int folderFd = FolderFd();
    if (folderFd == -1 || sourceFolder == -1 ||
        !CEmailBaseFunktion::LinkMailFileAt(sourceFolder, slash == std::string::npos ? from : from.substr(slash + 1),
                                            folder_, folderFd, kMailWritingExtension, path, number))
        return false;
    paths_.push_back(path);
    written_.push_back(false);
    named_.push_back(false);
    // A second name of a complete file needs no flush: it takes its final
    // name at once, and Complete passes it.
    if (NameFinal(paths_.size() - 1)) return true;
    CStdFile::DeleteFile(paths_.back());
    paths_.pop_back();
    written_.pop_back();
    named_.pop_back();
    return false;
}

bool MailFileBatch::Add(const std::function<bool(CStdFile&)>& fill) {
    if (!Begin()) return false;
    return EndFile(fill(*writing_));
}

bool MailFileBatch::Begin() {
    EndFile(false);
    std::string path;
    uint32_t number = 0;
    if (!CEmailBaseFunktion::CreateMailFile(&writing_, subFolder_, path, number, true)) return false;
    paths_.push_back(path);
    written_.push_back(true);
    named_.push_back(false);
    writingSize_ = 0;
    return true;
}

bool MailFileBatch::Write(std::string_view piece) {
    if (!writing_) return false;
    if (!writing_->Write(piece.data(), static_cast<int32_t>(piece.size()))) return false;
    ::sync_file_range(writing_->GetHandle(), static_cast<off_t>(writingSize_), static_cast<off_t>(piece.size()),
                      SYNC_FILE_RANGE_WRITE);
    writingSize_ += piece.size();
    return true;
}

bool MailFileBatch::EndFile(bool filled) {
    if (!writing_) return false;
    // The disk starts on this file while the next ones are written; the
    // flush in Complete then mostly finds it done.
    if (filled) ::sync_file_range(writing_->GetHandle(), 0, 0, SYNC_FILE_RANGE_WRITE);
    writing_->Close();
    const bool written = filled && !writing_->WriteFailed();
    writing_.reset();
    return written;
}

std::string MailFileBatch::FinalNameOf(const std::string& path) const {
    return CEmailBaseFunktion::WithExtension(path.substr(path.rfind('/') + 1), extension_);
}

std::vector<std::string> MailFileBatch::FinalNames() const {
    std::vector<std::string> names;
    names.reserve(paths_.size());
    for (const std::string& path : paths_) names.push_back(FinalNameOf(path));
    return names;
}

bool MailFileBatch::Complete() {
    Completion completion;
    while ((completion = CompleteNext()) == Completion::kMore) {
    }
    return completion == Completion::kDone;
}

MailFileBatch::Completion MailFileBatch::CompleteNext() {
    if (paths_.empty()) return Completion::kDone;
    while (completed_ < paths_.size() && named_[completed_]) ++completed_;
    if (completed_ < paths_.size()) {
        const size_t index = completed_++;
        const bool complete = FlushFile(paths_[index]) && NameFinal(index);
        return complete ? Completion::kMore : Completion::kFailed;
    }
    return platform::SyncFolderOf(paths_.front()) ? Completion::kDone : Completion::kFailed;
}

bool MailFileBatch::NameFinal(size_t index) {
    const int folderFd = FolderFd();
    if (folderFd == -1) return false;
    std::string& path = paths_[index];
    // The number was free of both names when taken; a file another program
    // put under the final name since moves this one on, never the other way.
    for (;;) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string final = FinalNameOf(path);
        // Held before it exists: no sync takes it in as new mail.
        MailBatchNames::Hold(folderFd, final);
        if (::linkat(folderFd, name.c_str(), folderFd, final.c_str(), 0) == 0) return named_[index] = true;
        int error = errno;
        // A file system without second names: the file takes its final name
        // alone. A crash before its row may then show it as new mail; it
        // never costs a message.
        if (error == EPERM || error == EMLINK || error == EOPNOTSUPP) {
            if (platform::RenameNoReplaceAt(folderFd, name, final)) return named_[index] = true;
            error = errno;
        }
        MailBatchNames::Release(folderFd, final);
        if (error != EEXIST) {
            CServer::LogRepeatedFailure("MailFileBatch",
                                        CLogFile::TextLine("Error storing mail file, not named: %s", path.c_str()));
            return false;
        }
        if (!CEmailBaseFunktion::RenumberWritingFile(path, extension_)) return false;
    }
}

void MailFileBatch::DropFinalNames(bool deleteThem) {
    if (std::find(named_.begin(), named_.end(), true) == named_.end()) return;
    const int folderFd = FolderFd();
    bool deleted = false;
    for (size_t i = 0; i < paths_.size(); ++i) {
        if (!named_[i]) continue;
        const std::string final = FinalNameOf(paths_[i]);
        if (deleteThem) deleted = ::unlinkat(folderFd, final.c_str(), 0) == 0 || deleted;
        MailBatchNames::Release(folderFd, final);
    }
    // A sync that listed them must look again before it gives them rows.
    if (deleted) MailFileRemoval::NoteRemoved();
    named_.assign(named_.size(), false);
}

void MailFileBatch::Publish() {
    // Not flushed: a writing name that outlives a crash beside its final
    // name, which a row names, goes at the start.
    const int folderFd = FolderFd();
    for (const std::string& path : paths_) ::unlinkat(folderFd, path.substr(path.rfind('/') + 1).c_str(), 0);
    DropFinalNames(false);
    paths_.clear();
    written_.clear();
    named_.clear();
    completed_ = 0;
}

void MailFileBatch::Discard() {
    EndFile(false);
    DropFinalNames(true);
    for (const std::string& path : paths_) CStdFile::DeleteFile(path);
    paths_.clear();
    written_.clear();
    named_.clear();
    completed_ = 0;
}
