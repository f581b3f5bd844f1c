#pragma once
// IMAP string syntax for texts taken from messages: a quoted string with
// "\\" and "\"" escaped, or a literal when the text holds bytes a quoted
// string can't carry (CR, LF, NUL, 8-bit). A sender's file name or subject
// must never be able to break a response for the whole mailbox.
#include <string>
#include <string_view>

// "NIL" for an empty text, otherwise the text as a quoted string or literal.
void AppendImapNString(std::string& out, std::string_view text);
// The text as a quoted string or literal, also when empty ("\"\"").
void AppendImapString(std::string& out, std::string_view text);
// "{n}\r\n" and the text.
void AppendImapLiteral(std::string& out, std::string_view text);
