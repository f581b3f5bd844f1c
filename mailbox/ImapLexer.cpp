/*
 * Cuts one token from the front of the text per call. The first character chooses the rule, and
 * the token's code and length go back to the caller, which advances by that length. Atoms are
 * looked up in the keyword tables, with the search keys tried only in search mode. No state is
 * kept between calls, so position and mode are the caller's to carry.
 */
#include "mailbox/ImapLexer.h"

#include "foundation/StringHelpers.h"
#include "mailbox/ImapTokens.h"

#include <cstring>

using namespace imap_token;

namespace {

struct Keyword {
    const char* text;
    int code;
};

// Whole atoms are compared, so BODY never catches BODYSTRUCTURE. Dotted names have no row, because
// a dot ends an atom: RFC822.SIZE comes out as kRfc822, kDot and kSize.
const Keyword kKeywords[] = {
    {"CAPABILITY", kCapability}, {"STARTTLS", kStarttls}, {"LOGOUT", kLogout}, {"NOOP", kNoop},
    {"IDLE", kIdle}, {"NAMESPACE", kNamespace}, {"APPEND", kAppend}, {"CREATE", kCreate},
    {"DELETE", kDelete}, {"EXAMINE", kExamine}, {"LIST", kList}, {"XLIST", kXlist}, {"LSUB", kLsub},
    {"RENAME", kRename}, {"SELECT", kSelect}, {"STATUS", kStatus}, {"SUBSCRIBE", kSubscribe},
    {"UNSUBSCRIBE", kUnsubscribe}, {"MESSAGES", kMessages}, {"RECENT", kRecent}, {"UIDNEXT", kUidnext},
    {"UIDVALIDITY", kUidvalidity}, {"UNSEEN", kUnseen}, {"LOGIN", kLogin}, {"AUTHENTICATE", kAuthenticate},
    {"CHECK", kCheck}, {"CLOSE", kClose}, {"EXPUNGE", kExpunge}, {"COPY", kCopy}, {"STORE", kStore},
    {"FLAGS", kFlags}, {"INBOX", kInbox}, {"FETCH", kFetch}, {"ALL", kAll}, {"FULL", kFull},
    {"FAST", kFast}, {"BODY", kBody}, {"BODYSTRUCTURE", kBodystructure}, {"ENVELOPE", kEnvelope},
    {"INTERNALDATE", kInternaldate}, {"UID", kUid}, {"RFC822", kRfc822}, {"PEEK", kPeek},
    {"TEXT", kText}, {"SIZE", kSize}, {"HEADER", kHeader}, {"FIELDS", kFields}, {"NOT", kNot},
    {"MIME", kMime}, {"SILENT", kSilent}, {"SEEN", kSeen}, {"ANSWERED", kAnswered},
    {"FLAGGED", kFlagged}, {"DELETED", kDeleted}, {"DRAFT", kDraft}, {"$MDNSENT", kMdnSent},
    {"$REDIRECTED", kRedirected}, {"$FORWARDED", kForwarded}, {"SEARCH", kSearch}, {"CHARSET", kCharset},
};

// Outside search mode these words stay plain atoms, so a mailbox called "To" is read as a name.
const Keyword kSearchKeys[] = {
    {"UNANSWERED", kUnanswered}, {"UNDELETED", kUndeleted}, {"UNFLAGGED", kUnflagged},
    {"UNDRAFT", kUndraft}, {"BEFORE", kBefore}, {"ON", kOn}, {"SINCE", kSince},
    {"SENTBEFORE", kSentbefore}, {"SENTON", kSenton}, {"SENTSINCE", kSentsince}, {"BCC", kBcc},
    {"CC", kCc}, {"FROM", kFrom}, {"SUBJECT", kSubject}, {"TO", kTo}, {"LARGER", kLarger},
    {"SMALLER", kSmaller}, {"KEYWORD", kKeyword}, {"UNKEYWORD", kUnkeyword}, {"NEW", kNew},
    {"OLD", kOld}, {"OR", kOr}, {"UNSEEN", kUnseen},
};

bool IsLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// strchr also finds the ending NUL of its list, so without the test for zero the end of the text
// would count as an atom character.
bool StartsAtom(unsigned char c) { return IsLetter(c) || (c && std::strchr("!#$&'/;=?^_|~@`", c)); }
// Digits, 8-bit bytes and the characters listed here can continue an atom but not start one: "a-b"
// is one atom, while "-b" starts with kMinus.
bool ContinuesAtom(unsigned char c) {
    return StartsAtom(c) || IsDigit(c) || c >= 0x80 || (c && std::strchr("+,-:<>}", c));
}

template <size_t N>
int Find(const Keyword (&table)[N], std::string_view text) {
    for (const Keyword& keyword : table)
        if (StrEqualsNoCase(keyword.text, text))
            return keyword.code;
    // 0 means no match, so no keyword's code may be 0.
    return 0;
}

int SingleCharacter(unsigned char c) {
    switch (c) {
    case '(': return kLparen;
    case ')': return kRparen;
    case '*': return kStar;
    case '%': return kPercent;
    case ',': return kComma;
    case ':': return kColon;
    case '[': return kLbracket;
    case ']': return kRbracket;
    case '.': return kDot;
    case '<': return kLess;
    case '>': return kGreater;
    case '+': return kPlus;
    case '-': return kMinus;
    case '\\': return kBackslash;
    case '{': return kLbrace;
    case '}': return kRbrace;
    default: return kIllegal;
    }
}

// Length of a quoted string with "\\" and "\"" escapes; 0 when it is not closed
// on its line.
size_t QuotedLength(std::string_view text) {
    // The length includes both quotes: "a\"b" in its quotes gives 6, as the escaped quote is
    // stepped over and doesn't close the string.
    for (size_t i = 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\0' || c == '\r' || c == '\n') return 0;
        if (c == '"') return i + 1;
        if (c == '\\') {
            // A backslash before any other character makes the whole string invalid.
            if (i + 1 >= text.size() || (text[i + 1] != '\\' && text[i + 1] != '"')) return 0;
            ++i;
        }
    }
    return 0;
}

} // namespace

int ImapLexer::LookupImapKeyword(std::string_view text, bool searchMode) {
    // The main table goes first, in search mode too; a word in neither table is a kAtom.
    if (int code = Find(kKeywords, text)) return code;
    if (searchMode)
        if (int code = Find(kSearchKeys, text)) return code;
    return kAtom;
}

size_t ImapLexer::NextImapToken(std::string_view text, int& code, bool searchMode) {
    // Reads 0 past the end, which stops each loop below without a bounds check of its own.
    const auto at = [&](size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0; };
    const unsigned char first = at(0);
    if (first == ' ') {
        size_t length = 1;
        while (at(length) == ' ') ++length;
        code = kSp;
        return length;
    }
    if (first == '\r') {
        // A lone CR gets its own code, while a LF without a CR falls through to kIllegal.
        code = at(1) == '\n' ? kCrlf : kCr;
        return code == kCrlf ? 2 : 1;
    }
    if (first == '"') {
        const size_t length = QuotedLength(text);
        code = length ? kQuoted : kIllegal;
        // For a string that isn't closed or has a bad escape, only the opening quote is taken, as
        // kIllegal.
        return length ? length : 1;
    }
    if (IsDigit(first)) {
        size_t length = 1;
        while (IsDigit(at(length))) ++length;
        // Only the digits are taken, and a letter right after them changes just the code: "12ab"
        // gives "12" as kAtom, then "ab" as the next token. "1:5" gives kNumber, kColon, kNumber.
        code = IsLetter(at(length)) ? kAtom : kNumber;
        return length;
    }
    if (StartsAtom(first)) {
        size_t length = 1;
        while (ContinuesAtom(at(length))) ++length;
        // The longest run is taken before the lookup, so "a1:5" is one atom although ':' alone is
        // a token.
        code = LookupImapKeyword(text.substr(0, length), searchMode);
        return length;
    }
    // Empty text also ends here, as kIllegal with length 1, so a caller must test for the end of
    // its text first.
    code = SingleCharacter(first);
    return 1;
}
