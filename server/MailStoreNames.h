#pragma once
// What the server's housekeeping and the mail store agree on.
#include "foundation/CConfig.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"

#include <string>

// The extension a mail-store file carries while it is being written. The
// mail store writes under it; the spool recovery deletes what a crash left
// behind. No reader, send job or distribution ever takes a file of this
// extension, yet it holds its number.
inline constexpr const char* kMailWritingExtension = "tmp";

// [MAILPARAMETER] MailBaseDir as an absolute native path; empty when not
// set, so that an unset folder never turns into the file system's root. The
// daemon works in its program folder, so a relative setting ("mail") is taken
// from there. Absolute, because the paths below it are handed to programs
// (filters, scanners, mailbox programs) that start in folders of their own.
inline std::string MailBaseDirPath() {
    std::string base;
    if (!CConfig().GetValue("MAILPARAMETER", "MailBaseDir", base)) return {};
    const std::string native = platform::SettingPath(base);
    return native.empty() ? native : platform::AbsolutePath(native);
}
