#pragma once
// IMAP mailbox names on the wire (modified UTF-7) and on disk (UTF-8).
#include <string>

// Decodes every "&...-" run to UTF-8 and "&-" to "&". A malformed run (no
// "-", a character outside the modified base64 alphabet, a lone surrogate,
// U+0000) stays as it was, and so does the rest of the text behind it.
void DecodeModifiedUtf7(std::string& text);
// Encodes "&" as "&-" and every run of non-ASCII characters as one run; a
// byte that is not part of valid UTF-8 is taken as its Latin-1 character.
void EncodeModifiedUtf7(std::string& text);
