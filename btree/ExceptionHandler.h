#pragma once
// The one error reporter of the B-tree file library. Every failure of the
// library is raised here and thrown as the text of its code (a pointer to a
// constant string), which the library's user catches.
namespace btree {

class ExceptionHandler {
public:
    enum Code {
        kNone = 0,
        kFailedOrClosed = 1,
        kFailedClosedOrReadOnly = 2,
        kReadOnly = 3,
        kClosed = 4,
        kCreate = 5,
        kOpen = 6,
        kCloseFailed = 7,
        kSeek = 8,
        kReadWrite = 9,
        kEndOfFile = 10,
        kWrongType = 11,
        kCorrupted = 12,
        kInvalidPath = 13,
        kDangling = 14,
        kNullPointer = 15,
        kCacheFull = 16,
        kStackFull = 17,
        kStackEmpty = 18,
        kAssertion = 19,
    };

    static ExceptionHandler& Instance();
    static const char* Text(int code);

    // Writes the text of the last code to standard output.
    void Report() const;
    // Throws the text of the last code; an open failure is not thrown (the
    // caller tests the open status).
    void Throw() const;
    void Raise(int code);
    int LastCode() const { return m_Code; }

private:
    int m_Code = kNone;
};

} // namespace btree
