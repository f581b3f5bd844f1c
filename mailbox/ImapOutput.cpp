/*
 * Queues a response as text pieces and file ranges and hands it out in portions. Fill takes from
 * the front and reads file bytes only then, while added_ counts what was put in and doesn't shrink
 * as pieces go out.
 */
#include "mailbox/ImapOutput.h"

#include "mailbox/MessageFile.h"

#include <algorithm>

void ImapOutput::AddText(const std::string& text) {
    if (text.empty()) return;
    added_ += text.size();
    if (!pieces_.empty() && !pieces_.back().file) {
        pieces_.back().text += text;
        return;
    }
    pieces_.push_back(Piece{text, nullptr, 0, 0});
}

void ImapOutput::AddFile(std::shared_ptr<const MessageFile> file, uint64_t begin, uint64_t end) {
    if (end <= begin) return;
    added_ += end - begin;
    pieces_.push_back(Piece{{}, std::move(file), begin, end});
}

void ImapOutput::Append(ImapOutput&& other) {
    for (Piece& piece : other.pieces_) {
        if (piece.file) {
            added_ += piece.end - piece.begin;
            pieces_.push_back(std::move(piece));
        } else {
            // Counts the bytes itself, and may join the text to the last piece here.
            AddText(piece.text);
        }
    }
    other.pieces_.clear();
}

bool ImapOutput::Fill(std::string& out, size_t limit) {
    while (!pieces_.empty() && out.size() < limit) {
        Piece& piece = pieces_.front();
        if (!piece.file) {
            // Text goes out whole, even past the limit: with limit 10 and 4 bytes in out, a text
            // of 20 makes it 24. Only file ranges are cut to fit.
            out += piece.text;
            pieces_.pop_front();
            continue;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.end - piece.begin, limit - out.size()));
        const size_t at = out.size();
        out.resize(at + want);
        if (!piece.file->ReadAt(piece.begin, out.data() + at, want)) return false;
        piece.begin += want;
        if (piece.begin == piece.end) pieces_.pop_front();
    }
    return true;
}
