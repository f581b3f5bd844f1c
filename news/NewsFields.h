#pragma once
// The field rules of the news store's text files: group-list lines split at
// blanks with a quoted last field, overview lines split at TABs, comment
// lines, article numbers, and the names a group may have.
#include <cstdint>
#include <string>
#include <vector>

namespace news {

// "Groups.adb" and "Import.adb" lines: a field runs to the next blank, or,
// when it starts with '"', to the next '"'. Two blanks give an empty field.
std::vector<std::string> SplitListFields(const std::string& line);
// "XOver.adb" lines: fields at every TAB; a line ending in TAB has no empty last field.
std::vector<std::string> SplitOverviewFields(const std::string& line);
// Lines starting with '#', ';' or "//".
bool IsCommentLine(const std::string& line);
// The value of the leading decimal digits (0 when there are none); never
// more than 2^63 - 1.
uint64_t LeadingNumber(const std::string& text);
// The whole text as an article number: digits only, at least one, no
// overflow; 0 otherwise.
uint64_t ArticleNumber(const std::string& text);
// A name that may become a folder: not empty, no '/', '\', "..", control
// bytes (NUL included), blank or leading '.'.
bool IsSafeGroupName(const std::string& name);
// A header value made fit for one overview field: TAB, CR and LF become
// blanks, and the value is cut to `limit` bytes.
std::string OverviewField(const std::string& value, size_t limit);
// An article's text holds a NUL, or a CR that no LF follows: no line of an
// article may (RFC 3977 section 3.6), and a server this one posts it to
// could read an end line there ("\r\n\0.\r\n", "\r.\r") and what follows
// as commands.
bool HoldsNulOrBareCr(const std::string& text);

} // namespace news
