#include "mail/MailFileBatch.h"

#include "foundation/CStdFile.h"
#include "mail/CEmailBaseFunktion.h"
#include "platform/FileSystem.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

bool FlushFile(const std::string& path) {
    const platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::fsync(fd.get()) == 0;
}

} // namespace

bool MailFileBatch::Add(std::string_view data) {
    std::unique_ptr<CStdFile> file;
    std::string path;
    uint32_t number = 0;
    // The first file lists the folder; the others take the numbers after it.
    const bool created =
        (lastNumber_ != 0 &&
         CEmailBaseFunktion::CreateNextMailFile(file, subFolder_, lastNumber_, extension_, path, number)) ||
        CEmailBaseFunktion::CreateMailFile(&file, subFolder_, path, number, true);
    if (!created) return false;
    lastNumber_ = number;
    paths_.push_back(path);
    const bool written = data.empty() || file->Write(data.data(), static_cast<int32_t>(data.size()));
    // The disk starts on this file while the next ones are written; the
    // flush in Complete then mostly finds it done.
    if (written) ::sync_file_range(file->GetHandle(), 0, 0, SYNC_FILE_RANGE_WRITE);
    file->Close();
    return written && !file->WriteFailed();
}

bool MailFileBatch::Complete() {
    for (const std::string& path : paths_)
        if (!FlushFile(path)) return false;
    for (std::string& path : paths_) {
        if (!CStdFile::RenameFile(path, extension_)) return false;
        path.replace(path.rfind('.') + 1, std::string::npos, extension_);
    }
    return paths_.empty() || platform::SyncFolderOf(paths_.front());
}

void MailFileBatch::Discard() {
    for (const std::string& path : paths_) CStdFile::DeleteFile(path);
    paths_.clear();
}
