#pragma once
// The extension a mail-store file carries while it is being written. Shared by
// the mail store, which writes under it, and the spool recovery, which
// deletes what a crash left behind: no reader, send job or distribution
// ever takes a file of this extension, yet it holds its number.
inline constexpr const char* kMailWritingExtension = "tmp";
