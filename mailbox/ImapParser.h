#pragma once
// Runs one IMAP command (its tag taken off) through the lexer and the
// grammar; the grammar's actions call the context's handlers.
#include "mailbox/ImapParseContext.h"

class ImapParser {
public:
    // True when the command failed before its end was reached (an illegal
    // character, a syntax error or a stack overflow): `errorText` says which.
    // Whatever the handlers wrote stands in the reply.
    static bool Parse(ImapParseContext& context);
};
