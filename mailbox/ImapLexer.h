#pragma once
// Cuts an IMAP command into tokens. Atoms that spell a keyword become the
// keyword's token; the search keys only in search mode (after SEARCH).
#include <cstddef>
#include <string_view>

class ImapLexer {
public:
    // The keyword's token code, or the atom code when it is none.
    static int LookupImapKeyword(std::string_view text, bool searchMode);
    // The length of the token at the start of `text` (not empty); its code in `code`.
    static size_t NextImapToken(std::string_view text, int& code, bool searchMode);
};
