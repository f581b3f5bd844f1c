#include "mail/MailFileBatch.h"

#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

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

bool MailFileBatch::Add(std::string_view data) {
    return AddWritten(
        [data](CStdFile& file) { return data.empty() || file.Write(data.data(), static_cast<int32_t>(data.size())); });
}

MailFileBatch::MailFileBatch(std::string subFolder, std::string extension)
    : subFolder_(std::move(subFolder)), extension_(std::move(extension)) {}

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
    return AddLinkOf(sourcePath) || AddWritten([&source](CStdFile& file) { return CopyRest(source, file); });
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
                                            folder_, folderFd, extension_, path, number))
        return false;
    paths_.push_back(path);
    written_.push_back(false);
    return true;
}

bool MailFileBatch::AddWritten(const std::function<bool(CStdFile&)>& fill) {
    std::unique_ptr<CStdFile> file;
    std::string path;
    uint32_t number = 0;
    if (!CEmailBaseFunktion::CreateMailFile(&file, subFolder_, path, number, true)) return false;
    paths_.push_back(path);
    written_.push_back(true);
    const bool filled = fill(*file);
    // The disk starts on this file while the next ones are written; the
    // flush in Complete then mostly finds it done.
    if (filled) ::sync_file_range(file->GetHandle(), 0, 0, SYNC_FILE_RANGE_WRITE);
    file->Close();
    return filled && !file->WriteFailed();
}

bool MailFileBatch::Complete() {
    for (size_t i = 0; i < paths_.size(); ++i)
        if (written_[i] && !FlushFile(paths_[i])) return false;
    for (size_t i = 0; i < paths_.size(); ++i)
        if (written_[i] && !CEmailBaseFunktion::NameMailFile(paths_[i], extension_)) return false;
    return paths_.empty() || platform::SyncFolderOf(paths_.front());
}

void MailFileBatch::Discard() {
    for (const std::string& path : paths_) CStdFile::DeleteFile(path);
    paths_.clear();
    written_.clear();
}
