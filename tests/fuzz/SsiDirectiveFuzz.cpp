// The server-side include reader: a page cut into text and directives,
// each directive evaluated as the web server's page steps do.
#include "FuzzFolder.h"
#include "http/CSSInclude.h"

#include <filesystem>

// Writes the input as a page into a prepared folder, parses it and works through its elements
// until none is left. The web root holds one file the guard lets through and one it refuses, so
// include directives can meet both answers.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TempDir& dir = FuzzFolder::Get("[HTTPSERVER]\r\n");
    // The static initialiser builds the files once per process; only the page is written anew for
    // each input.
    static const bool made = [&dir] {
        std::filesystem::create_directories(dir.File("www/private"));
        dir.Write("www/a.txt", "included");
        dir.Write("www/private/secret.txt", "secret");
        return true;
    }();
    (void)made;
    const std::string page = dir.Write("www/page.shtml", FuzzText(data, size));
    CSSInclude ssi;
    if (!ssi.ParseFile(page)) return 0;
    ssi.SetWebRoot(dir.File("www"));
    ssi.SetFileGuard([](const std::string& path) { return path.find("private") == std::string::npos; });
    CSSInclude::AddEnvironmentString("QUERY_STRING=a=b", &ssi);
    CSSInclude::AddEnvironmentString("HTTP_USER_AGENT=fuzz", &ssi);
    ssi.SetDocumentTime(1700000000);
    while (ssi.HasElements()) {
        (void)ssi.GetTextStart();
        (void)ssi.GetTextLength();
        (void)ssi.IsOutputSuppressed();
        std::string buffer;
        int32_t kind = CSSInclude::kNothing;
        ssi.ProcessDirective(buffer, kind);
        // The loop ends only when no element is left, so each round has to drop the one it
        // handled.
        ssi.DropElement();
    }
    return 0;
}
