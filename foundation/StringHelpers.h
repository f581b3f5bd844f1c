#pragma once
// Byte-string helpers shared by the protocol servers' command parsing and by
// configuration lists. Letter case means ASCII letters only; nothing here
// depends on the locale.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Compares the first n bytes of s and text without regard to ASCII case,
// stopping at the end (zero byte) of either; n = 0 means strlen(text), so
// StrCompareNoCase(s, prefix) == 0 tests whether s begins with prefix.
// Answers 0 when equal, else the difference of the first differing bytes
// in lower case.
int StrCompareNoCase(const std::string& s, const char* text, size_t n = 0);

// The byte with an ASCII letter in lower (upper) case; any other byte as it is.
// Defined here so that every case-blind comparison and hash inlines them: a
// call per byte cost more than the comparison itself.
inline char StrLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline char StrUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// Empties a string or vector that is to be filled again, keeping its room
// unless that is beyond `most` elements: what a large fill took is given back.
template <class Buffer>
void ClearKeepingRoom(Buffer& buffer, size_t most) {
    if (buffer.capacity() > most)
        Buffer().swap(buffer);
    else
        buffer.clear();
}

// Appends the number in decimal, as printf's %d and %lld write it.
void StrAppendDecimal(std::string& text, long long number);

// The text with its ASCII letters in lower (upper) case.
std::string StrToLower(std::string text);
std::string StrToUpper(std::string text);

// Whole texts, every byte compared (a zero byte too), ASCII case aside.
bool StrStartsWithNoCase(std::string_view text, std::string_view prefix);
// Inline: most texts compared differ in length, which costs no call then.
inline bool StrEqualsNoCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && StrStartsWithNoCase(a, b);
}
bool StrContainsNoCase(std::string_view text, std::string_view part);
// Where `part` begins in `text` at `from` or later, ASCII case aside; npos when nowhere.
size_t StrFindNoCase(std::string_view text, std::string_view part, size_t from = 0);
// Where a CR with another byte than LF right behind it stands in `text`, at
// `from` or later; npos when none (a CR that ends the text may meet its LF
// next). A reader that ends lines at such a lone CR cuts a line there that
// others read whole: a line that is passed on must not hold one.
size_t StrFindLoneCr(std::string_view text, size_t from = 0);

// Hash and equality of texts ASCII case aside, for unordered containers that
// find a key by any text without making a lower-case copy of it.
struct NoCaseHash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const;
};
struct NoCaseEqual {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return StrEqualsNoCase(a, b); }
};

// Equal texts, compared in a time that doesn't depend on where they differ:
// for passwords and their digests.
bool StrSecretEquals(const std::string& a, const std::string& b);

// Client text for a raw log line: control bytes become blanks, so the text
// can't cut or forge a line.
std::string StrPrintable(std::string text);

// A value quoted in a message that names what is wrong with it: its control
// bytes written visibly ("\t", "\r", "\n", "\x1b"), so that a value the
// reader can't tell from a plain one ("4" and a tab) shows what it holds.
std::string StrVisible(std::string_view text);

// A blank or a tab: what HTTP and mail headers allow around a value.
inline bool IsBlankOrTab(char c) { return c == ' ' || c == '\t'; }
// `text` without blanks and tabs at either end (CR and LF stay).
std::string_view StrTrimmed(std::string_view text);
// Removes blanks and tabs at both ends (CR and LF stay); returns s.
std::string& StrTrim(std::string& s);

// Removes one leading and then one trailing double quote, each only when present; returns s.
std::string& StrStripQuotes(std::string& s);

// The first n bytes (all of s when shorter), trimmed when asked.
std::string StrLeft(const std::string& s, size_t n, bool trim = false);

// The bytes from pos to the end, trimmed when asked; throws std::out_of_range
// when pos is beyond the end.
std::string StrMid(const std::string& s, size_t pos, bool trim = false);

// Repeatedly removes the span from the first opening delimiter through the
// first closing delimiter after it; stops when either is missing.
void StrRemoveEnclosed(std::string& s, char open, char close);

// When s holds an opening delimiter and a closing one after it, s becomes the
// text between the first such pair and the answer is true; otherwise s stays.
bool StrExtractEnclosed(std::string& s, char open, char close);

// Replaces the first occurrence of search, searching from the start each
// time, until none is left ("aab" with "ab" by "b" gives "b"), and answers the
// number of replacements. It always ends: a replacement that holds the
// searched text is made in one pass that never searches inserted text, and a
// longer replacement stops after as many replacements as the text had bytes.
// An empty search text replaces nothing.
int StrReplaceAll(std::string& s, const std::string& search, const std::string& replacement);

// Appends the pieces of s between separators to list ("a,b," gives a, b and
// an empty piece; an empty s gives none; an empty separator gives s whole).
// With trim set, every element of the list is trimmed, also those it held
// before. Answers the list's length.
size_t StrSplit(const std::string& s, std::vector<std::string>& list, const std::string& separator,
                bool trim = false);

