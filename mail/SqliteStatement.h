#pragma once
// One prepared SQLite statement, finalised when it goes. Every value reaches
// the statement through a binding, never through the statement's text.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

class SqliteStatement {
public:
    // Check IsValid() afterwards; the connection's message tells why not.
    SqliteStatement(sqlite3* db, const char* sql);
    // A statement its connection keeps for reuse: reset, with its bindings
    // cleared, instead of finalised when this goes. None: not valid.
    explicit SqliteStatement(sqlite3_stmt* kept) : statement_(kept), kept_(true) {}
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement&) = delete;
    SqliteStatement& operator=(const SqliteStatement&) = delete;

    bool IsValid() const { return statement_ != nullptr; }
    // Positions count from 1. The bound text must outlive the statement's steps.
    bool Bind(int position, int64_t value);
    bool Bind(int position, double value);
    bool BindText(int position, std::string_view text);
    bool BindBlob(int position, std::string_view bytes);
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step();
    // Back to before the first step, the bindings kept.
    void Reset() { sqlite3_reset(statement_); }
    bool IsNull(int column) const;
    int64_t Int64(int column) const;
    double Double(int column) const;
    // The column's bytes; BLOB texts up to their first zero byte.
    std::string Text(int column) const;

private:
    sqlite3_stmt* statement_ = nullptr;
    bool kept_ = false;
};
