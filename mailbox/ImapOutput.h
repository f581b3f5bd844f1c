#pragma once
// What a FETCH response still has to send: texts, and byte ranges of open
// message files read only as they go out, so that a large message is never
// held whole and a slow reader holds no worker.
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class MessageFile;

class ImapOutput {
public:
    void AddText(const std::string& text);
    // The bytes [begin, end) of the file.
    void AddFile(std::shared_ptr<const MessageFile> file, uint64_t begin, uint64_t end);
    // Takes over what `other` still has to send (nothing of it sent yet).
    void Append(ImapOutput&& other);
    bool Empty() const { return pieces_.empty(); }
    // Bytes added so far, sent or not.
    uint64_t Added() const { return added_; }
    // Appends up to about `limit` further bytes to `out`; false when a file
    // no longer gives the bytes promised (the response can't be completed).
    bool Fill(std::string& out, size_t limit);

private:
    struct Piece {
        std::string text;
        // A file piece while set; it closes with its last piece.
        std::shared_ptr<const MessageFile> file;
        uint64_t begin = 0;
        uint64_t end = 0;
    };
    std::deque<Piece> pieces_;
    uint64_t added_ = 0;
};
