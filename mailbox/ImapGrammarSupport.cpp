/*
 * Carries out small steps for the grammar's actions: storing text in a parser value, reading
 * numbers, adding fetch items and reporting errors. Text from joins, quoted strings and literals
 * all goes through ImapSetText, which holds the size check. A text helper that returns false has
 * already set the error and its text in the context.
 */
#include "mailbox/ImapGrammarSupport.h"

#include "ImapGrammar.h"
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapKeywords.h"

#include <cstring>

namespace {

bool TooLong(ImapParseContext& context) {
    context.error = true;
    context.errorText = "IMAP argument too long";
    return false;
}

} // namespace

void ImapGrammarError(ImapParseContext& context, const char* message) {
    context.error = true;
    // "memory exhausted" is the message a Bison parser passes when its stack can't grow; any other
    // message gets the general text.
    context.errorText = std::strcmp(message, "memory exhausted") == 0 ? "Giving up.  IMAP-Parser stack overflow."
                                                                      : "Giving up.  IMAP-Parser is hopelessly lost...";
}

bool ImapSetText(ImapParseContext& context, ImapValue& value, const std::string& text) {
    // The size must stay below the array's, as the copy adds the ending NUL. A NUL inside would
    // cut the text short for C string readers.
    if (text.size() >= sizeof value.text || text.find('\0') != std::string::npos) return TooLong(context);
    std::memcpy(value.text, text.c_str(), text.size() + 1);
    return true;
}

bool ImapJoinText(ImapParseContext& context, ImapValue& value, const char* first, const char* second) {
    std::string joined = std::string(first) + second;
    return ImapSetText(context, value, joined);
}

bool ImapUnquote(ImapParseContext& context, ImapValue& value, const char* quoted) {
    std::string text;
    const size_t length = std::strlen(quoted);
    for (size_t i = 1; i + 1 < length; ++i) {
        // The bound keeps an escape from taking the closing quote. With "a\"b" in its quotes, the
        // backslash is skipped and a"b remains.
        if (quoted[i] == '\\' && i + 2 < length) ++i;
        text += quoted[i];
    }
    return ImapSetText(context, value, text);
}

bool ImapTakeLiteral(ImapParseContext& context, ImapValue& value) {
    std::string text;
    if (!context.TakeLiteralString(text)) return TooLong(context);
    return ImapSetText(context, value, text);
}

uint64_t ImapNumber(const char* digits) {
    uint64_t value = 0;
    for (const char* p = digits; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        // Checked after each digit, so the 64-bit value can't overflow however long the number is:
        // 4294967296 gives 4294967295.
        if (value > UINT32_MAX) return UINT32_MAX;
    }
    return value;
}

void ImapFetchAll(ImapParseContext& context, bool fast, bool full) {
    ImapCommands& commands = context.commands;
    commands.AddFetchItem(context, ImapCommands::kFlagsItem, 0, 0, 0);
    commands.AddFetchItem(context, ImapCommands::kInternalDateItem, 0, 0, 0);
    commands.AddFetchItem(context, ImapCommands::kSizeItem, 0, 0, 0);
    // `fast` wins over `full`; with both false the envelope is added but not the body structure.
    if (fast) return;
    commands.AddFetchItem(context, ImapCommands::kEnvelopeItem, 0, 0, 0);
    if (full) commands.AddFetchItem(context, ImapCommands::kBodyStructureItem, 1, 0, 0);
}

size_t ImapSearchKeyword(ImapParseContext& context, const char* keyword, bool unset) {
    return context.search.Keyword(ImapKeywords::FindKeywordBit(keyword), unset);
}
