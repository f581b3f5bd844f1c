#pragma once
// The numbered message texts. Every caller passes a number with its built-in
// German default; "Texte.dat" beside the program can replace any of them (for
// a translation, say). The table is process-wide: the first handle loads the
// file, the last one frees it, so a daemon holding one handle for its whole
// life reads the file once.
#include <cstdint>
#include <string>

// One numbered text. The DHCP server keeps its own list of such records and
// frees it with DestroyLanguageEntries as well.
struct LanguageEntry {
    int32_t number = 0;
    std::string text;
};

// Releases the text of every record in [first, end); the records themselves
// stay with their owner.
void DestroyLanguageEntries(LanguageEntry* first, LanguageEntry* end);

class CLanguage {
public:
    CLanguage();
    virtual ~CLanguage();
    CLanguage(const CLanguage&) = delete;
    CLanguage& operator=(const CLanguage&) = delete;

    // The text of the first loaded line with this number, else `defaultText`
    // itself. Callers use many texts as printf formats, so a replacement whose
    // conversions differ from the default's is not used: one bad line in the
    // file must not make a caller read the wrong arguments.
    // Needs no handle of its own; valid while the table lives.
    static const char* GetText(int32_t number, const char* defaultText);

    // Appends the valid lines of the text file to the table in file order.
    // False when the file is missing or can't be opened.
    static bool LoadTexts();

    // The file LoadTexts reads: "Texte.dat" in the program's folder unless a
    // path was set here (an empty path restores that).
    static void SetTextFilePath(const std::string& path);
    static std::string TextFilePath();
};
