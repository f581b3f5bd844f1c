/*
 * Appends text to a response in the narrowest form that can carry it: AppendImapString quotes it
 * unless NeedsLiteral finds a byte that quotes can't hold.
 */
#include "mailbox/ImapStrings.h"

namespace {

bool NeedsLiteral(std::string_view text) {
    for (unsigned char c : text)
        if (c == '\r' || c == '\n' || c == '\0' || c >= 0x80) return true;
    return false;
}

} // namespace

void AppendImapLiteral(std::string& out, std::string_view text) {
    out += '{';
    // Counted in bytes, not characters: a lone "é" in UTF-8 is announced as {2}.
    out += std::to_string(text.size());
    out += "}\r\n";
    out.append(text);
}

void AppendImapString(std::string& out, std::string_view text) {
    if (NeedsLiteral(text)) {
        AppendImapLiteral(out, text);
        return;
    }
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void AppendImapNString(std::string& out, std::string_view text) {
    if (text.empty())
        out += "NIL";
    else
        AppendImapString(out, text);
}
