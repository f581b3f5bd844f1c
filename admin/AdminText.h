#pragma once
// Text helpers of the administration library: HTML escaping of everything the
// pages show from the configuration, the request or a file, the stored byte
// conventions of multi-line values, and the name checks of client-supplied
// page, file and folder names.
#include <string>
#include <string_view>

// Escapes '&', '<', '>', '"' and '\''. Decimal references "&#n;" (characters
// outside the page's character set) are kept, except in script strings, where
// every '&' is escaped and a backslash too.
std::string HtmlEscape(std::string_view text, bool inScript = false);

// Drops every byte 0xAE (a stored CR) and turns every byte 0xBF into LF.
void DecodeLineBreaks(std::string& text);

// One name of a folder or file: not empty, not "." or "..", and without
// '/', '\\', NUL, CR or LF.
bool IsPlainName(std::string_view name);

// A page name the library may turn into a path: relative, '/'-separated, no
// empty, "." or ".." part, no '\\' and no NUL.
bool IsSafePageName(std::string_view page);

// True when the text holds CR, LF or NUL: such text never goes into a line of a data file.
bool HoldsLineBreak(std::string_view text);
