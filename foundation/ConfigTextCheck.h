#pragma once
// Whether the deciphered text of an enciphered settings file is the text
// the store saved. Every byte of such a file is the store's own save: its
// lines as the store keeps them, each ended by CR LF, an empty line before
// each section (SavedText). The cipher feeds every plain byte back into its
// key, so the wrong key gives noise from the first byte on, and a byte
// changed in the file gives noise from there on; noise shows where the text
// holds what the store's reader can't keep as it stands: a NUL, a line end
// other than CR LF, a line it drops. Control bytes are no sign of it: the
// store keeps and saves them like any other byte.
//
// A plain file is the user's own text and is always taken as it is.
#include <cstddef>
#include <string>
#include <string_view>

struct ConfigTextCheck {
    enum class Verdict {
        Whole,
        WrongKey, // no section reads before the noise: the key is not the file's
        Damaged,  // the lines before the noise read, a section among them
    };
    Verdict verdict = Verdict::Whole;
    size_t damagedLine = 0;    // Damaged: the first line that does not read
    size_t readableLength = 0; // Damaged: the length of the text before that line

    bool Whole() const { return verdict == Verdict::Whole; }
    // What is wrong with the file at `path`, what of it is not read and
    // what to do, for the console; empty when whole.
    std::string Describe(const std::string& path) const;
};

ConfigTextCheck CheckConfigText(std::string_view text, bool enciphered);
