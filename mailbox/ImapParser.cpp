/*
 * Feeds one command to the push parser token by token. The lexer cuts the next token off the text
 * at context.position, its bytes are copied into one ImapValue reused for the whole command, and
 * code and value go to the grammar. Token 0 then marks the end, unless the grammar has already
 * stopped asking for more.
 */
#include "mailbox/ImapParser.h"

#include "ImapGrammar.h"
#include "mailbox/ImapGrammarSupport.h"
#include "mailbox/ImapLexer.h"
#include "mailbox/ImapTokens.h"

#include <cstring>
#include <memory>
#include <string_view>

namespace {

struct ParserState {
    imapyypstate* state = imapyypstate_new();
    ~ParserState() {
        if (state) imapyypstate_delete(state);
    }
};

} // namespace

bool ImapParser::Parse(ImapParseContext& context) {
    ParserState parser;
    if (!parser.state) {
        context.error = true;
        context.errorText = "Giving up.  IMAP-Parser stack overflow.";
        return true;
    }
    bool searchMode = false;
    bool first = true;
    int status = YYPUSH_MORE;
    auto value = std::make_unique<ImapValue>();
    context.position = 0;
    while (status == YYPUSH_MORE && context.position < context.command.size() &&
           context.command[context.position] != '\0' && !context.error) {
        const std::string_view rest(context.command.data() + context.position,
                                    context.command.size() - context.position);
        int code = 0;
        const size_t length = ImapLexer::NextImapToken(rest, code, searchMode);
        // Leaves room for the terminator; a longer token is cut here but refused below, before the
        // grammar gets it.
        const size_t copied = std::min(length, sizeof value->text - 1);
        std::memcpy(value->text, rest.data(), copied);
        value->text[copied] = '\0';
        value->number = 0;
        context.position += length;
        if (code == imap_token::kIllegal) {
            context.error = true;
            context.errorText = "Unrecognized Token in IMAP command: \"" + std::string(rest.substr(0, length)) + "\"";
            break;
        }
        if (length >= sizeof value->text) {
            // No piece of a command is that long: a value would be cut.
            context.error = true;
            context.errorText = "IMAP argument too long";
            break;
        }
        status = imapyypush_parse(parser.state, code, value.get(), &context);
        // The rest of a LOGIN line is read by its handler, never as tokens.
        if (code == imap_token::kLogin && first) break;
        // Set after the push, so the lexer changes its mode from the token after SEARCH on.
        if (code == imap_token::kSearch) searchMode = true;
        first = false;
    }
    // Taken before the end token goes in: an error raised by that last push stays in the context
    // but does not change the result.
    const bool failedBeforeEnd = context.error;
    if (status == YYPUSH_MORE) {
        value->text[0] = '\0';
        imapyypush_parse(parser.state, 0, value.get(), &context);
    }
    return failedBeforeEnd;
}
