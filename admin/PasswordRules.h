#pragma once
// What a password typed on a page must be. The start page shows the minimum
// length ([ALLGEMEIN] MinPassLenght), and every page that sets a password of
// this server's own accounts applies it; the passwords of other servers'
// accounts (the provider's POP3, SMTP and news servers, a dial-up line, the
// master proxy) are theirs to judge. A page shows a stored password as a
// placeholder, which stands for that password and is never judged again.
#include <cstddef>
#include <string>

// Twenty '*': what a page shows, and posts back, for a stored password.
const std::string& PasswordPlaceholder();

// The minimum the pages apply, and every page shows: the stored number, or
// the default when the key is missing or holds no number from 0 to 64.
size_t MinPasswordLength();

// Why a new password typed on the form's page is refused; empty when it is taken.
std::string PasswordFault(const std::string& password, const std::string& form);
