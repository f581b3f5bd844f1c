#include "mailbox/ImapOutput.h"

#include <algorithm>

void ImapOutput::AddText(const std::string& text) {
    if (text.empty()) return;
    if (!pieces_.empty() && !pieces_.back().file) {
        pieces_.back().text += text;
        return;
    }
    pieces_.push_back(Piece{text, {}, 0, 0, false});
}

void ImapOutput::AddFile(const std::string& path, uint64_t begin, uint64_t end) {
    if (end <= begin) return;
    pieces_.push_back(Piece{{}, path, begin, end, true});
}

void ImapOutput::Append(ImapOutput&& other) {
    for (Piece& piece : other.pieces_) {
        if (piece.file)
            pieces_.push_back(std::move(piece));
        else
            AddText(piece.text);
    }
    other.Clear();
}

void ImapOutput::Clear() {
    pieces_.clear();
    file_ = std::ifstream();
    fileOpen_ = false;
}

bool ImapOutput::Fill(std::string& out, size_t limit) {
    while (!pieces_.empty() && out.size() < limit) {
        Piece& piece = pieces_.front();
        if (!piece.file) {
            out += piece.text;
            pieces_.pop_front();
            continue;
        }
        if (!fileOpen_) {
            file_ = std::ifstream(piece.path, std::ios::binary);
            file_.seekg(static_cast<std::streamoff>(piece.begin));
            if (!file_) return false;
            fileOpen_ = true;
        }
        const size_t want = static_cast<size_t>(std::min<uint64_t>(piece.end - piece.begin, limit - out.size()));
        const size_t at = out.size();
        out.resize(at + want);
        file_.read(out.data() + at, static_cast<std::streamsize>(want));
        if (static_cast<size_t>(file_.gcount()) != want) return false;
        piece.begin += want;
        if (piece.begin == piece.end) {
            pieces_.pop_front();
            file_ = std::ifstream();
            fileOpen_ = false;
        }
    }
    return true;
}
