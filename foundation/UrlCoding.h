#pragma once
// URL and HTML form coding for the web server's URL mapping, the CGI
// environment and the administration forms.
#include <string>

// Replaces every '%' followed by two hex digits (either case) by the byte
// they give; anything else, '+' and malformed escapes included, is copied.
std::string UrlDecode(const std::string& s);

// Keeps ASCII letters, digits, '/' and '.'; every other byte becomes '%' and
// two upper-case hex digits.
std::string UrlEncode(const std::string& s);

// Decodes a zero-terminated form value in place: '+' becomes a blank, "%xx"
// the byte it gives; a '%' not followed by two hex digits becomes '?' (with
// the bytes looked at), and ends the text when the text ends within it.
void FormDecodeInPlace(char* buffer);
