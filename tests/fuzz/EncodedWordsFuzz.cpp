// Header text with MIME encoded words as the IMAP search decodes it, the
// charset conversions behind it and the case folding searches compare with;
// the first byte picks a declared charset for the rest.
#include "mail/Charsets.h"
#include "mail/EncodedWords.h"

#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kNames[] = {"utf-8", "US-ASCII", "iso-8859-1", "ISO-8859-15", "windows-1252", "x-bogus"};
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Charsets::FoldCase(EncodedWords::Decode(text));
    std::string converted;
    if (size > 0 && Charsets::ToUtf8(text.substr(1), kNames[data[0] % 6], converted)) Charsets::FoldCase(converted);
    Charsets::FoldCase(Charsets::LenientUtf8(text));
    return 0;
}
