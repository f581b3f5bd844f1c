/* The IMAP4rev1 command grammar: one command per parse, fed one token at a
   time. Actions run when the token after their production has been fed, so
   a literal's data is taken out of the text before the lexer reads on. */
%require "3.8"
%define api.pure full
%define api.push-pull push
%define api.prefix {imapyy}
%define lr.default-reduction accepting
%define api.value.type {ImapValue}
%parse-param {ImapParseContext* ctx}

%code requires {
#include "mailbox/ImapParseContext.h"
#include <cstdint>
// A token's text (at most 255 characters) or a symbol's number or bits.
struct ImapValue {
    char text[256];
    uint64_t number;
};
}

%code {
#include "mailbox/ImapCommands.h"
#include "mailbox/ImapGrammarSupport.h"

#define YYINITDEPTH IMAP_PARSER_DEPTH
#define YYMAXDEPTH IMAP_PARSER_DEPTH
#define H (ctx->commands)

static void imapyyerror(ImapParseContext* ctx, const char* message) { ImapGrammarError(*ctx, message); }

// Joins two pieces of a string; a result beyond a value's size fails the command.
#define JOIN(out, a, b) do { if (!ImapJoinText(*ctx, (out), (a), (b))) YYABORT; } while (0)
#define SETTEXT(out, a) do { if (!ImapSetText(*ctx, (out), (a))) YYABORT; } while (0)
}

%token ILLEGAL 1 CR 2
%token CAPABILITY 3 STARTTLS 4 LOGOUT 5 NOOP 6 IDLE 7 NAMESPACE 8 APPEND 9
%token SP 10 CRLF 11 QUOTED 12
%token CREATE 13 DELETE 14 EXAMINE 15 LIST 16 XLIST 17 LSUB 18 RENAME 19 SELECT 20 STATUS 21
%token LPAREN 22 RPAREN 23 SUBSCRIBE 24 UNSUBSCRIBE 25
%token MESSAGES 26 RECENT 27 UIDNEXT 28 UIDVALIDITY 29 UNSEEN 30 LOGIN 31 AUTHENTICATE 32 ATOM 33
%token CHECK 34 CLOSE 35 EXPUNGE 36 COPY 37 STORE 38 FLAGS 39 INBOX 40 STAR 41 PERCENT 42
%token FETCH 43 ALL 44 FULL 45 FAST 46 COMMA 47 COLON 48 NUMBER 49 BODY 50 BODYSTRUCTURE 51
%token LBRACKET 52 RBRACKET 53 ENVELOPE 54 INTERNALDATE 55 UID 56 RFC822 57 DOT 58 PEEK 59
%token LESS 60 GREATER 61 TEXT 62 SIZE 63 HEADER 64 FIELDS 65 NOT 66 MIME 67 PLUS 68 MINUS 69
%token SILENT 70 BACKSLASH 71 SEEN 72 ANSWERED 73 FLAGGED 74 DELETED 75 DRAFT 76
%token MDNSENT 77 REDIRECTED 78 FORWARDED 79 SEARCH 80 CHARSET 81
%token UNANSWERED 82 UNDELETED 83 UNFLAGGED 84 UNDRAFT 85 BEFORE 86 ON 87 SINCE 88
%token SENTBEFORE 89 SENTON 90 SENTSINCE 91 BCC 92 CC 93 FROM 94 SUBJECT 95 TO 96
%token LARGER 97 SMALLER 98 KEYWORD 99 UNKEYWORD 100 NEW 101 OLD 102 OR 103 LBRACE 104 RBRACE 105

%%

command:
    CAPABILITY                                  { H.Simple(*ctx, CAPABILITY); }
  | STARTTLS                                    { H.Simple(*ctx, STARTTLS); }
  | LOGOUT                                      { H.Simple(*ctx, LOGOUT); }
  | NOOP                                        { H.Simple(*ctx, NOOP); }
  | IDLE                                        { H.Simple(*ctx, IDLE); }
  | NAMESPACE                                   { H.Simple(*ctx, NAMESPACE); }
  | CHECK                                       { H.Simple(*ctx, CHECK); }
  | CLOSE                                       { H.Simple(*ctx, CLOSE); }
  | EXPUNGE                                     { H.Simple(*ctx, EXPUNGE); }
  | LOGIN                                       { H.Simple(*ctx, LOGIN); }
  | AUTHENTICATE SP mechanism                   { H.Authenticate(*ctx, $3.text); }
  | APPEND SP mailbox SP append_flags append_date literal CRLF
                                                { H.Append(*ctx, $3.text, $5.number, $6.text); }
  | CREATE SP mailbox                           { H.Mailbox(*ctx, CREATE, $3.text); }
  | DELETE SP mailbox                           { H.Mailbox(*ctx, DELETE, $3.text); }
  | SUBSCRIBE SP mailbox                        { H.Mailbox(*ctx, SUBSCRIBE, $3.text); }
  | UNSUBSCRIBE SP mailbox                      { H.Mailbox(*ctx, UNSUBSCRIBE, $3.text); }
  | SELECT SP mailbox                           { H.Mailbox(*ctx, SELECT, $3.text); }
  | EXAMINE SP mailbox                          { H.Mailbox(*ctx, EXAMINE, $3.text); }
  | RENAME SP mailbox SP mailbox                { H.Rename(*ctx, $3.text, $5.text); }
  | LIST SP mailbox SP list_pattern             { H.List(*ctx, LIST, $3.text, $5.text); }
  | XLIST SP mailbox SP list_pattern            { H.List(*ctx, XLIST, $3.text, $5.text); }
  | LSUB SP mailbox SP list_pattern             { H.List(*ctx, LSUB, $3.text, $5.text); }
  | STATUS SP mailbox SP LPAREN status_items RPAREN
                                                { H.Status(*ctx, $3.text, static_cast<uint32_t>($6.number)); }
  | COPY SP sequence_set SP mailbox             { H.Copy(*ctx, $5.text); }
  | FETCH SP sequence_set SP fetch_spec         { H.Fetch(*ctx); }
  | STORE SP sequence_set SP store_mode FLAGS silent SP store_flags
                                                { H.Store(*ctx, static_cast<int>($5.number), $7.number != 0, $9.number); }
  | SEARCH SP charset search_keys               { ctx->search.SetRoot($4.number); H.Search(*ctx); }
  | uid_prefix COPY SP sequence_set SP mailbox  { H.Copy(*ctx, $6.text); }
  | uid_prefix COPY SP plain_mailbox            { H.Copy(*ctx, $4.text); }
  | uid_prefix FETCH SP sequence_set SP fetch_spec
                                                { H.Fetch(*ctx); }
  | uid_prefix STORE SP sequence_set SP store_mode FLAGS silent SP store_flags
                                                { H.Store(*ctx, static_cast<int>($6.number), $8.number != 0, $10.number); }
  | uid_prefix STORE SP store_mode FLAGS silent SP store_flags
                                                { H.Store(*ctx, static_cast<int>($4.number), $6.number != 0, $8.number); }
  | uid_prefix SEARCH SP charset search_keys    { ctx->search.SetRoot($5.number); H.Search(*ctx); }
  ;

uid_prefix: UID SP                              { ctx->uid = true; } ;

mechanism: ATOM | LOGIN ;

/* ---- names and strings: RFC 3501 astrings, built from the tokens written
   without blanks between them ---- */

mailbox: string ;

/* A name that can't be mistaken for a message set. */
plain_mailbox:
    qstring
  | word_start                                  { $$ = $1; }
  | plain_mailbox piece                         { JOIN($$, $1.text, $2.text); }
  ;

string:
    qstring
  | word
  ;

word:
    word_start
  | NUMBER
  | word piece                                  { JOIN($$, $1.text, $2.text); }
  ;

list_pattern:
    qstring
  | pattern
  ;

pattern:
    word_start
  | NUMBER
  | STAR
  | PERCENT
  | pattern piece                               { JOIN($$, $1.text, $2.text); }
  | pattern STAR                                { JOIN($$, $1.text, $2.text); }
  | pattern PERCENT                             { JOIN($$, $1.text, $2.text); }
  ;

piece: word_start | NUMBER | DOT | COLON | PLUS | COMMA | MINUS | GREATER | RBRACE ;

word_start: ATOM | LESS | keyword_token ;

keyword_token:
    CAPABILITY | STARTTLS | LOGOUT | NOOP | IDLE | NAMESPACE | APPEND | CREATE | DELETE | EXAMINE
  | LIST | XLIST | LSUB | RENAME | SELECT | STATUS | SUBSCRIBE | UNSUBSCRIBE | MESSAGES | RECENT
  | UIDNEXT | UIDVALIDITY | UNSEEN | LOGIN | AUTHENTICATE | CHECK | CLOSE | EXPUNGE | COPY | STORE
  | FLAGS | INBOX | FETCH | ALL | FULL | FAST | BODY | BODYSTRUCTURE | ENVELOPE | INTERNALDATE | UID
  | RFC822 | PEEK | TEXT | SIZE | HEADER | FIELDS | NOT | MIME | SILENT | SEEN | ANSWERED | FLAGGED
  | DELETED | DRAFT | MDNSENT | REDIRECTED | FORWARDED | SEARCH | CHARSET | UNANSWERED | UNDELETED
  | UNFLAGGED | UNDRAFT | BEFORE | ON | SINCE | SENTBEFORE | SENTON | SENTSINCE | BCC | CC | FROM
  | SUBJECT | TO | LARGER | SMALLER | KEYWORD | UNKEYWORD | NEW | OLD | OR
  ;

qstring:
    QUOTED                                      { if (!ImapUnquote(*ctx, $$, $1.text)) YYABORT; }
  | literal CRLF                                { if (!ImapTakeLiteral(*ctx, $$)) YYABORT; }
  ;

literal: LBRACE NUMBER RBRACE                   { ctx->CaptureLiteral(ImapNumber($2.text)); } ;

/* ---- flags ---- */

flag:
    %empty                                      { $$.number = 0; }
  | BACKSLASH SEEN                              { $$.number = 1; }
  | BACKSLASH ANSWERED                          { $$.number = 2; }
  | BACKSLASH FLAGGED                           { $$.number = 4; }
  | BACKSLASH DELETED                           { $$.number = 8; }
  | BACKSLASH DRAFT                             { $$.number = 16; }
  | MDNSENT                                     { $$.number = 64; }
  | REDIRECTED                                  { $$.number = 128; }
  | FORWARDED                                   { $$.number = 256; }
  | ATOM                                        { ctx->keywordNames.push_back($1.text); $$.number = 0; }
  ;

flags:
    flag
  | flags SP flag                               { $$.number = $1.number | $3.number; }
  ;

flag_list: LPAREN flags RPAREN                  { $$.number = $2.number; } ;

store_flags: flag | flag_list ;

store_mode:
    %empty                                      { $$.number = 0; }
  | PLUS                                        { $$.number = 1; }
  | MINUS                                       { $$.number = 2; }
  ;

silent:
    %empty                                      { $$.number = 0; }
  | DOT SILENT                                  { $$.number = 1; }
  ;

append_flags:
    %empty                                      { $$.number = 0; }
  | flag_list SP                                { $$.number = $1.number; }
  ;

append_date:
    %empty                                      { $$.text[0] = '\0'; }
  | QUOTED SP                                   { if (!ImapUnquote(*ctx, $$, $1.text)) YYABORT; }
  ;

/* ---- STATUS ---- */

status_items:
    status_item
  | status_items SP status_item                 { $$.number = $1.number | $3.number; }
  ;

status_item:
    MESSAGES                                    { $$.number = 1; }
  | RECENT                                      { $$.number = 2; }
  | UIDNEXT                                     { $$.number = 4; }
  | UIDVALIDITY                                 { $$.number = 8; }
  | UNSEEN                                      { $$.number = 16; }
  ;

/* ---- message sets ---- */

sequence_set: seq_list                          { ctx->ResolveMessageSet(false); } ;

seq_list: seq_range | seq_list COMMA seq_range ;

seq_range:
    seq_number                                  { ctx->AddNumberRange($1.number, $1.number, false); }
  | seq_number COLON seq_number                 { ctx->AddNumberRange($1.number, $3.number, false); }
  ;

seq_number:
    NUMBER                                      { $$.number = ImapNumber($1.text); }
  | STAR                                        { $$.number = ctx->HighestMessageNumber(false); }
  ;

/* ---- FETCH ---- */

fetch_spec:
    ALL                                         { ImapFetchAll(*ctx, false, false); }
  | FULL                                        { ImapFetchAll(*ctx, false, true); }
  | FAST                                        { ImapFetchAll(*ctx, true, false); }
  | fetch_att
  | LPAREN fetch_att_list RPAREN
  ;

fetch_att_list: fetch_att | fetch_att_list SP fetch_att ;

fetch_att:
    BODY                                        { H.AddFetchItem(*ctx, ImapCommands::kBodyStructureItem, 1, 0, 0); }
  | BODYSTRUCTURE                               { H.AddFetchItem(*ctx, ImapCommands::kBodyStructureItem, 0, 0, 0); }
  | BODY peek LBRACKET section RBRACKET partial
        { H.AddFetchItem(*ctx, ImapCommands::kBodySectionItem, static_cast<int>($2.number), static_cast<int>($4.number), 0); }
  | ENVELOPE                                    { H.AddFetchItem(*ctx, ImapCommands::kEnvelopeItem, 0, 0, 0); }
  | FLAGS                                       { H.AddFetchItem(*ctx, ImapCommands::kFlagsItem, 0, 0, 0); }
  | INTERNALDATE                                { H.AddFetchItem(*ctx, ImapCommands::kInternalDateItem, 0, 0, 0); }
  | UID                                         { H.AddFetchItem(*ctx, ImapCommands::kUidItem, 0, 0, 0); }
  | RFC822                                      { H.AddFetchItem(*ctx, ImapCommands::kBodySectionItem, 0, 0, 1); }
  | RFC822 DOT TEXT                             { H.AddFetchItem(*ctx, ImapCommands::kBodySectionItem, 0, 4, 1); }
  | RFC822 DOT SIZE                             { H.AddFetchItem(*ctx, ImapCommands::kSizeItem, 0, 0, 0); }
  | RFC822 DOT HEADER                           { H.AddFetchItem(*ctx, ImapCommands::kBodySectionItem, 1, 1, 1); }
  ;

peek:
    %empty                                      { $$.number = 0; }
  | DOT PEEK                                    { $$.number = 1; }
  ;

section:
    %empty                                      { $$.number = 0; }
  | section_text
  | section_part
  | section_part DOT section_text               { $$.number = $1.number + $3.number; }
  ;

section_part:
    NUMBER                                      { ctx->strings.push_back($1.text); $$.number = 10; }
  | section_part DOT NUMBER                     { ctx->strings.push_back($3.text); $$.number = $1.number + 10; }
  ;

section_text:
    HEADER                                      { $$.number = 1; }
  | HEADER DOT FIELDS SP header_list            { $$.number = 2; }
  | HEADER DOT FIELDS DOT NOT SP header_list    { $$.number = 3; }
  | TEXT                                        { $$.number = 4; }
  | MIME                                        { $$.number = 5; }
  ;

header_list: LPAREN ATOM header_tail RPAREN
        { ctx->headerNames.insert(ctx->headerNames.begin(), $2.text); } ;

header_tail:
    %empty
  | header_tail SP ATOM                         { ctx->headerNames.push_back($3.text); }
  ;

partial:
    %empty
  | LESS NUMBER DOT NUMBER GREATER
        { ctx->partialFirst = static_cast<int64_t>(ImapNumber($2.text)); ctx->partialSecond = static_cast<int64_t>(ImapNumber($4.text)); }
  ;

/* ---- SEARCH ---- */

charset:
    %empty
  | CHARSET SP string SP                        { ctx->search.SetCharset($3.text); }
  ;

search_keys:
    search_key
  | search_keys SP search_key                   { $$.number = ctx->search.And($1.number, $3.number); }
  ;

/* Every key is a node of the command's search tree; $$.number is its number. */
search_key:
    LPAREN search_keys RPAREN                   { $$.number = $2.number; }
  | ALL                                         { $$.number = ctx->search.All(); }
  | ANSWERED                                    { $$.number = ctx->search.FlagMask(2); }
  | DELETED                                     { $$.number = ctx->search.FlagMask(8); }
  | FLAGGED                                     { $$.number = ctx->search.FlagMask(4); }
  | RECENT                                      { $$.number = ctx->search.FlagMask(32); }
  | SEEN                                        { $$.number = ctx->search.FlagMask(1); }
  | DRAFT                                       { $$.number = ctx->search.FlagMask(16); }
  | UNANSWERED                                  { $$.number = ctx->search.FlagMask(0xFFFD); }
  | UNDELETED                                   { $$.number = ctx->search.FlagMask(0xFFF7); }
  | UNFLAGGED                                   { $$.number = ctx->search.FlagMask(0xFFFB); }
  | UNSEEN                                      { $$.number = ctx->search.FlagMask(0xFFFE); }
  | UNDRAFT                                     { $$.number = ctx->search.FlagMask(0xFFEF); }
  | NEW                                         { $$.number = ctx->search.And(ctx->search.FlagMask(32), ctx->search.FlagMask(0xFFFE)); }
  | OLD                                         { $$.number = ctx->search.FlagMask(0xFFDF); }
  | KEYWORD SP MDNSENT                          { $$.number = ctx->search.FlagMask(64); }
  | KEYWORD SP REDIRECTED                       { $$.number = ctx->search.FlagMask(128); }
  | KEYWORD SP FORWARDED                        { $$.number = ctx->search.FlagMask(256); }
  | UNKEYWORD SP MDNSENT                        { $$.number = ctx->search.FlagMask(0xFFBF); }
  | UNKEYWORD SP REDIRECTED                     { $$.number = ctx->search.FlagMask(0xFF7F); }
  | UNKEYWORD SP FORWARDED                      { $$.number = ctx->search.FlagMask(0xFEFF); }
  | KEYWORD SP ATOM                             { $$.number = ImapSearchKeyword(*ctx, $3.text, false); }
  | UNKEYWORD SP ATOM                           { $$.number = ImapSearchKeyword(*ctx, $3.text, true); }
  | BEFORE SP date                              { $$.number = ctx->search.Key(ImapSearch::kBefore, $3.text); }
  | ON SP date                                  { $$.number = ctx->search.Key(ImapSearch::kOn, $3.text); }
  | SINCE SP date                               { $$.number = ctx->search.Key(ImapSearch::kSince, $3.text); }
  | SENTBEFORE SP date                          { $$.number = ctx->search.Key(ImapSearch::kSentBefore, $3.text); }
  | SENTON SP date                              { $$.number = ctx->search.Key(ImapSearch::kSentOn, $3.text); }
  | SENTSINCE SP date                           { $$.number = ctx->search.Key(ImapSearch::kSentSince, $3.text); }
  | BCC SP string                               { $$.number = ctx->search.Key(ImapSearch::kBcc, $3.text); }
  | BODY SP string                              { $$.number = ctx->search.Key(ImapSearch::kBody, $3.text); }
  | CC SP string                                { $$.number = ctx->search.Key(ImapSearch::kCc, $3.text); }
  | FROM SP string                              { $$.number = ctx->search.Key(ImapSearch::kFrom, $3.text); }
  | SUBJECT SP string                           { $$.number = ctx->search.Key(ImapSearch::kSubject, $3.text); }
  | TEXT SP string                              { $$.number = ctx->search.Key(ImapSearch::kText, $3.text); }
  | TO SP string                                { $$.number = ctx->search.Key(ImapSearch::kTo, $3.text); }
  | LARGER SP NUMBER                            { $$.number = ctx->search.Key(ImapSearch::kLarger, $3.text); }
  | SMALLER SP NUMBER                           { $$.number = ctx->search.Key(ImapSearch::kSmaller, $3.text); }
  | HEADER SP string SP string                  { $$.number = ctx->search.Key(ImapSearch::kHeader, $3.text, $5.text); }
  | not_prefix search_key                       { $$.number = ctx->search.Not($2.number); }
  | or_prefix search_key SP search_key          { $$.number = ctx->search.Or($2.number, $4.number); }
  | search_uid search_set                       { $$.number = $2.number; }
  | search_set
  ;

not_prefix: NOT SP ;
or_prefix: OR SP ;
search_uid: UID SP                              { ctx->searchUid = true; } ;

search_set: search_list                         { $$.number = ctx->SearchSetKey(); } ;

search_list: search_range | search_list COMMA search_range ;

search_range:
    search_number                               { ctx->AddNumberRange($1.number, $1.number, true); }
  | search_number COLON search_number           { ctx->AddNumberRange($1.number, $3.number, true); }
  ;

search_number:
    NUMBER                                      { $$.number = ImapNumber($1.text); }
  | STAR                                        { $$.number = ctx->HighestMessageNumber(true); }
  ;

date:
    QUOTED                                      { if (!ImapUnquote(*ctx, $$, $1.text)) YYABORT; }
  | NUMBER MINUS ATOM                           { JOIN($$, $1.text, "-"); JOIN($$, $$.text, $3.text); }
  ;

%%
