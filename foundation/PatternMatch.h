#pragma once
// Glob-style wildcard matching (newsgroup and proxy patterns) and
// regular-expression search (mail filter rules, proxy lists).
#include <cstddef>
#include <string>
#include <vector>

// 1 when the whole text matches the pattern, else 0; case-sensitive.
// '*' matches any run of bytes, '?' one byte, "[...]" one byte of a set
// ("[^...]" one byte outside it; "a-z" is a range), and '\' takes the next
// pattern byte literally (a '\' at the very end stands for itself).
int WildcardMatch(const char* text, const char* pattern);

// Texts longer than this are never searched by the regular-expression
// functions: the matcher recurses per byte of the text, and an unbounded
// header or body line could exhaust the thread's stack.
constexpr size_t kMaxRegexText = 4096;

// Searches text for the ECMAScript pattern, ignoring ASCII case. Answers a
// pointer to the first byte of the first match, or nullptr (also for a text
// longer than kMaxRegexText). An invalid pattern throws std::regex_error.
const char* RegexFind(const char* text, const char* pattern);

// True when any of the ECMAScript patterns, tried in order with case
// respected, is found somewhere in text; false for a text longer than
// kMaxRegexText. An invalid pattern throws std::regex_error.
bool RegexListMatch(const std::vector<std::string>& patterns, const std::string& text);
