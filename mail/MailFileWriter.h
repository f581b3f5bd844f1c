#pragma once
// Writes one new message, queue or spool file durably: the file is created
// under the writing extension with the next number, filled, then completed
// under its real extension ("mai", "inp"). A writer that goes without
// completing deletes its file, so an aborted session leaves nothing behind.
#include "foundation/CStdFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class MailFileWriter {
public:
    MailFileWriter() = default;
    ~MailFileWriter() { Discard(); }
    MailFileWriter(const MailFileWriter&) = delete;
    MailFileWriter& operator=(const MailFileWriter&) = delete;

    // `subFolder` and `inbound` as for CEmailBaseFunktion::CreateMailFile.
    bool Create(const std::string& subFolder, bool inbound);
    bool IsOpen() const { return file_ && file_->IsOpen(); }
    // The open file, for writers that read back (MakeUidl) or write in pieces.
    CStdFile& File() { return *file_; }
    // False once any write has failed; Complete then fails too.
    bool Write(std::string_view bytes);
    // Durable under `extension`; afterwards Path() is the final path. False
    // (and the file gone) on any failure: the mail must not be acknowledged.
    bool Complete(const std::string& extension);
    // Deletes an uncompleted file.
    void Discard();

    const std::string& Path() const { return path_; }
    uint32_t Number() const { return number_; }

private:
    std::unique_ptr<CStdFile> file_;
    std::string path_;
    uint32_t number_ = 0;
    bool completed_ = false;
};
