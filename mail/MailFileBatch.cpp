#include "mail/MailFileBatch.h"

#include "foundation/CLogFile.h"
#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"
#include "server/CServer.h"
#include "server/MailStoreNames.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <unistd.h>
#include <unordered_map>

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

// The marked batches running per folder, which share its marker. Only this
// process writes into the store (the daemon's lock file), so counting here
// covers every batch.
struct MarkedFolders {
    std::mutex mutex;
    std::unordered_map<std::string, size_t> running;
};

MarkedFolders& Marked() {
    static MarkedFolders marked;
    return marked;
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
    : subFolder_(std::move(subFolder)), extension_(std::move(extension)), marked_(files >= kMarkedFiles) {}

std::string MailFileBatch::MadeExtension() const { return marked_ ? extension_ : kMailWritingExtension; }

bool MailFileBatch::Mark() {
    if (!marked_ || markerMade_) return true;
    const int folderFd = FolderFd();
    if (folderFd == -1) return false;
    std::lock_guard<std::mutex> hold(Marked().mutex);
    size_t& running = Marked().running[folder_];
    if (running == 0) {
        // Made anew, so that its time comes before this batch's files.
        ::unlinkat(folderFd, kMarker, 0);
        const platform::UniqueFd marker(::openat(folderFd, kMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        const bool made = marker && ::fsync(marker.get()) == 0 && platform::SyncFolderOf(folder_ + "/" + kMarker);
        if (!made) {
            if (marker) ::unlinkat(folderFd, kMarker, 0);
            Marked().running.erase(folder_);
            return false;
        }
    }
    ++running;
    markerMade_ = true;
    return true;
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
    if (folderFd == -1 || sourceFolder == -1 || !Mark() ||
        !CEmailBaseFunktion::LinkMailFileAt(sourceFolder, slash == std::string::npos ? from : from.substr(slash + 1),
                                            folder_, folderFd, MadeExtension(), path, number))
        return false;
    paths_.push_back(path);
    written_.push_back(false);
    return true;
}

bool MailFileBatch::Add(const std::function<bool(CStdFile&)>& fill) {
    if (!Begin()) return false;
    return EndFile(fill(*writing_));
}

bool MailFileBatch::Begin() {
    EndFile(false);
    std::string path;
    uint32_t number = 0;
    if (!Mark() || !CEmailBaseFunktion::CreateMailFile(&writing_, subFolder_, path, number, true)) return false;
    paths_.push_back(path);
    written_.push_back(true);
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
    while (completed_ < paths_.size() && !written_[completed_]) ++completed_;
    if (completed_ < paths_.size()) {
        std::string& path = paths_[completed_++];
        const bool complete = FlushFile(path) && (!marked_ || CEmailBaseFunktion::NameMailFile(path, extension_));
        return complete ? Completion::kMore : Completion::kFailed;
    }
    return CompleteFolder() ? Completion::kDone : Completion::kFailed;
}

bool MailFileBatch::CompleteFolder() {
    const int folderFd = FolderFd();
    if (folderFd == -1) return false;
    // The numbers were free of both names when taken; only a file another
    // process made since can stand in a final name's way.
    if (!marked_)
        for (std::string& path : paths_)
            if (::faccessat(folderFd, FinalNameOf(path).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0 &&
                !CEmailBaseFunktion::RenumberWritingFile(path, extension_))
                return false;
    return platform::SyncFolderOf(paths_.front());
}

// Each file of a small batch from its writing name to its final one.
void MailFileBatch::NameAll() {
    const int folderFd = FolderFd();
    for (const std::string& path : paths_) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string final = FinalNameOf(path);
        // Not flushed again: the rows name the files, and a name lost in a
        // crash is given again from them. A sync of the folder may have
        // named the file first (MailFolderLeftovers::NameCommitted).
        if (folderFd == -1 || (!platform::RenameNoReplaceAt(folderFd, name, final) &&
                               !(errno == ENOENT && ::faccessat(folderFd, final.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)))
            CServer::LogRepeatedFailure("MailFileBatch",
                                        CLogFile::TextLine("Error storing mail file, not renamed: %s", path.c_str()));
    }
}

void MailFileBatch::Publish() {
    // A marked batch's files took their final names at Complete.
    if (!marked_) NameAll();
    paths_.clear();
    written_.clear();
    completed_ = 0;
    // Not flushed either: a marker that outlives a crash finds every file
    // of its batch named by a row.
    Unmark();
}

void MailFileBatch::Discard() {
    EndFile(false);
    for (const std::string& path : paths_) CStdFile::DeleteFile(path);
    paths_.clear();
    written_.clear();
    completed_ = 0;
    Unmark();
}

void MailFileBatch::Unmark() {
    if (!markerMade_) return;
    markerMade_ = false;
    std::lock_guard<std::mutex> hold(Marked().mutex);
    const auto running = Marked().running.find(folder_);
    if (running == Marked().running.end() || --running->second > 0) return;
    Marked().running.erase(running);
    ::unlinkat(FolderFd(), kMarker, 0);
}
