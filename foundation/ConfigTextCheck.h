#pragma once
// Whether the deciphered text of an enciphered settings file is the text
// the store saved. Every byte of such a file is the store's own save: a
// first line that gives how many bytes follow it (ConfigLengthLine), then
// its lines as the store keeps them, each ended by CR LF, an empty line
// before each section (SavedText). The cipher feeds every plain byte back
// into its key, so the wrong key gives noise from the first byte on, and a
// byte changed in the file gives noise from there on; noise shows where the
// text holds what the store's reader can't keep as it stands: a NUL, a line
// end other than CR LF, a line it drops. A copy cut short, also right after
// a line end, is shorter than its first line says. Control bytes are no sign
// of damage: the store keeps and saves them like any other byte.
//
// Saves of older versions have no length line; they are judged by their
// layout alone, which a cut at a line end meets.
//
// An enciphered file begins with a marker (kCipherMarker) before its cipher
// text. A file without it is plain: the user's own text, always taken as it
// is, unless it is a save whose marker was changed (DecipherConfigFile).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

struct ConfigTextCheck {
    enum class Verdict {
        Whole,
        WrongKey, // nothing before the noise shows the key: it is not the file's
        Damaged,  // the lines before damagedLine read; from there on the text is not what was saved
        CutShort, // the text ends in damagedLine, before the length its first line gives
        Appended, // every line up to damagedLine, the last, reads; what follows it is no saved line
        Foreign,  // a file without the marker that is no text and no save: foreignByte at foreignOffset, in damagedLine
    };
    Verdict verdict = Verdict::Whole;
    size_t damagedLine = 0;    // Damaged, CutShort: the first line that does not read; Appended: the last that does
    size_t readableLength = 0; // Damaged, CutShort, Appended: the length of the text that reads
    // Whole, but saved by an older version without the length line: a copy
    // of it cut at a line end could not be told from a whole one.
    bool unmarked = false;
    // Foreign: the first byte that is no text, and where it stands in the file.
    size_t foreignOffset = 0;
    unsigned char foreignByte = 0;

    bool Whole() const { return verdict == Verdict::Whole; }
    // What is wrong with the file at `path`, what of it is not read and
    // what to do, for the console; empty when whole.
    std::string Describe(const std::string& path) const;
    // What the administrator should know of a file that is read: empty
    // unless it is unmarked.
    std::string Note(const std::string& path) const;
};

// The first line of every enciphered save, with its CR LF: how many bytes
// follow it.
std::string ConfigLengthLine(size_t following);

ConfigTextCheck CheckConfigText(std::string_view text, bool enciphered);

// What every enciphered file begins with, before its cipher text.
inline constexpr std::string_view kCipherMarker = "\xFE\xFE\xFE\xFE";

// Deciphers what follows the marker of an enciphered file in place, under
// the configured key, and judges it. Bytes changed, deleted or inserted
// within the start every save begins with (the length line's fixed start,
// or how older saves began) would make the right key look wrong: the text
// is deciphered once more taking that start as saved, and if the rest then
// reads, the key is right and the file is damaged in its first line.
ConfigTextCheck DecipherConfigText(std::string& text);

// The bytes of a file that the store saves enciphered, as read: nothing when
// they are a plain file (left as they are); else the text after the marker
// deciphered in place and judged. A file without the whole marker is a save
// whose marker was changed (damaged from line 1) only when the key shows
// behind it; one whose start is no text (StartsAsNoText) is no settings file
// (Foreign); both leave the text empty. A plain text, also in UTF-8 or
// Latin-1, with a byte-order mark, a first letter 0xFE or control bytes, is
// never taken for either.
std::optional<ConfigTextCheck> DecipherConfigFile(std::string& bytes);
