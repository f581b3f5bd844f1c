#pragma once
// Helpers of the grammar's actions (ImapGrammar.y).
#include "mailbox/ImapParseContext.h"

#include <cstddef>
#include <cstdint>

struct ImapValue;

// Parser stack entries: 97 nested NOT keys in a SEARCH fit, 98 overflow it.
#define IMAP_PARSER_DEPTH 103

void ImapGrammarError(ImapParseContext& context, const char* message);
// Fail the command with "argument too long" when the text doesn't fit a value.
bool ImapSetText(ImapParseContext& context, ImapValue& value, const std::string& text);
bool ImapJoinText(ImapParseContext& context, ImapValue& value, const char* first, const char* second);
// A quoted string's content with its "\\" and "\"" escapes resolved.
bool ImapUnquote(ImapParseContext& context, ImapValue& value, const char* quoted);
bool ImapTakeLiteral(ImapParseContext& context, ImapValue& value);
// A number token's value; beyond 2^32 - 1 it stays there.
uint64_t ImapNumber(const char* digits);
// ALL, FAST and FULL.
void ImapFetchAll(ImapParseContext& context, bool fast, bool full);
// KEYWORD and UNKEYWORD of a custom keyword (looked up, never registered).
size_t ImapSearchKeyword(ImapParseContext& context, const char* keyword, bool unset);
