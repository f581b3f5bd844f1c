#pragma once
// Base64 text of the SMTP AUTH exchanges, both for the server's logins and
// for the send job's logins upstream.
#include <cstddef>
#include <string>

// Decodes at most `maxEncoded` characters; trailing blanks and the "="
// padding add nothing to the result.
std::string MailBase64Decode(const std::string& text, size_t maxEncoded);
// One line of base64, without a line end.
std::string MailBase64Encode(const std::string& text);
