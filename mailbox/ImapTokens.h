/*
 * Numbers every token of the IMAP command language in one series, from 0 to 105 without gaps or
 * repeats. Punctuation, command words, flags and search keys share it, so a code alone tells which
 * token was read.
 */
#pragma once
// The token codes shared by the IMAP lexer and its grammar.
#include <cstdint>

namespace imap_token {
// Unscoped, so the codes pass as int without a cast, while the namespace keeps short names such as
// kText apart from others. With each value written out, moving a line renumbers nothing; a new
// token can take 106.
enum : int {
    kEnd = 0,
    kIllegal = 1,
    kCr = 2,
    kCapability = 3, kStarttls = 4, kLogout = 5, kNoop = 6, kIdle = 7, kNamespace = 8, kAppend = 9,
    kSp = 10, kCrlf = 11, kQuoted = 12,
    kCreate = 13, kDelete = 14, kExamine = 15, kList = 16, kXlist = 17, kLsub = 18, kRename = 19,
    kSelect = 20, kStatus = 21, kLparen = 22, kRparen = 23, kSubscribe = 24, kUnsubscribe = 25,
    // kRecent is a token code here, not a flag bit like ImapMessageEntry::kRecentFlag.
    kMessages = 26, kRecent = 27, kUidnext = 28, kUidvalidity = 29, kUnseen = 30, kLogin = 31,
    kAuthenticate = 32, kAtom = 33, kCheck = 34, kClose = 35, kExpunge = 36, kCopy = 37, kStore = 38,
    kFlags = 39, kInbox = 40, kStar = 41, kPercent = 42, kFetch = 43, kAll = 44, kFull = 45, kFast = 46,
    kComma = 47, kColon = 48, kNumber = 49, kBody = 50, kBodystructure = 51, kLbracket = 52,
    kRbracket = 53, kEnvelope = 54, kInternaldate = 55, kUid = 56, kRfc822 = 57, kDot = 58, kPeek = 59,
    kLess = 60, kGreater = 61, kText = 62, kSize = 63, kHeader = 64, kFields = 65, kNot = 66, kMime = 67,
    kPlus = 68, kMinus = 69, kSilent = 70, kBackslash = 71, kSeen = 72, kAnswered = 73, kFlagged = 74,
    kDeleted = 75, kDraft = 76, kMdnSent = 77, kRedirected = 78, kForwarded = 79, kSearch = 80,
    kCharset = 81, kUnanswered = 82, kUndeleted = 83, kUnflagged = 84, kUndraft = 85, kBefore = 86,
    kOn = 87, kSince = 88, kSentbefore = 89, kSenton = 90, kSentsince = 91, kBcc = 92, kCc = 93,
    kFrom = 94, kSubject = 95, kTo = 96, kLarger = 97, kSmaller = 98, kKeyword = 99, kUnkeyword = 100,
    kNew = 101, kOld = 102, kOr = 103, kLbrace = 104, kRbrace = 105,
};
} // namespace imap_token
