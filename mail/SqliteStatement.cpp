/*
 * Wraps the SQLite C calls for one prepared statement: bind the values, step, then read the
 * columns of the current row. The destructor either finalises the statement or, for a kept one,
 * makes it ready for its next use.
 */
#include "mail/SqliteStatement.h"

#include <cstring>

SqliteStatement::SqliteStatement(sqlite3* db, const char* sql) {
    // IsValid reports the null pointer a failure leaves; text that holds no statement prepares
    // without error but leaves it null too.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement_);
        statement_ = nullptr;
    }
}

SqliteStatement::~SqliteStatement() {
    if (!kept_) {
        sqlite3_finalize(statement_);
    } else if (statement_) {
        // A kept statement holds no read lock and no value between its uses.
        sqlite3_reset(statement_);
        // The bindings may point to memory of the last user, which can be gone by the next use.
        sqlite3_clear_bindings(statement_);
    }
}

bool SqliteStatement::Bind(int position, int64_t value) {
    return sqlite3_bind_int64(statement_, position, value) == SQLITE_OK;
}

bool SqliteStatement::Bind(int position, double value) {
    return sqlite3_bind_double(statement_, position, value) == SQLITE_OK;
}

bool SqliteStatement::BindText(int position, std::string_view text) {
    // SQLITE_STATIC makes SQLite use the caller's bytes without copying them, so a temporary
    // string must not be bound.
    return sqlite3_bind_text(statement_, position, text.data(), static_cast<int>(text.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

bool SqliteStatement::BindBlob(int position, std::string_view bytes) {
    return sqlite3_bind_blob(statement_, position, bytes.data(), static_cast<int>(bytes.size()), SQLITE_STATIC) ==
           SQLITE_OK;
}

int SqliteStatement::Step() { return sqlite3_step(statement_); }

bool SqliteStatement::IsNull(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

int64_t SqliteStatement::Int64(int column) const { return sqlite3_column_int64(statement_, column); }

double SqliteStatement::Double(int column) const { return sqlite3_column_double(statement_, column); }

std::string SqliteStatement::Text(int column) const {
    // The blob call comes before the byte count, the order SQLite recommends, as the first may
    // convert the value whose length the second gives.
    const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement_, column));
    const int length = sqlite3_column_bytes(statement_, column);
    if (!bytes || length <= 0) return {};
    return std::string(bytes, strnlen(bytes, static_cast<size_t>(length)));
}
