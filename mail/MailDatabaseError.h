#pragma once
// A failure of a mailbox index: the SQLite message, "; " and the database's path.
#include <stdexcept>
#include <string>

class MailDatabaseError : public std::runtime_error {
public:
    explicit MailDatabaseError(const std::string& text) : std::runtime_error(text) {}
};
