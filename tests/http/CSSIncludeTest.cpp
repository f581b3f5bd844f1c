/*
 * Runs small pages through CSSInclude and compares the text that comes out. Tests hand a page to
 * Walk, which writes it to disk, has it parsed, passes on the variables, web root, exec
 * permission, file guard and document time, and then alternates ProcessDirective and DropElement
 * until no element is left. Results that are not plain text appear as a bracketed kind and buffer,
 * so one string comparison covers text, order and kind. The parser of the last walk stays in the
 * fixture, which lets a test set a format through a page and then call the format functions
 * directly.
 */
#include "http/CSSInclude.h"

#include "support/ScopedTimeZone.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// 1994-11-06 08:49:37 UTC
constexpr int64_t kTime = 784111777;

// A web root with a page folder, a file next to the page, one above it and
// one outside the root.
class CSSIncludeTest : public ::testing::Test {
protected:
    CSSIncludeTest() {
        // "secret.txt" lies beside "www", so "../../secret.txt" from the page folder names a file
        // that exists: its refusal comes from the root rule, not from a missing file. The same
        // holds for ".hidden". The 1536 bytes of "data.bin" are one and a half times 1024, which
        // makes the rounding of sizes visible.
        std::filesystem::create_directories(dir.File("www/sub"));
        dir.Write("www/sub/part.htm", "PART");
        dir.Write("www/sub/data.bin", std::string(1536, 'x'));
        dir.Write("www/sub/.hidden", "HIDDEN");
        dir.Write("www/top.htm", "TOP");
        dir.Write("secret.txt", "SECRET");
    }

    // Parses the page and walks it as the web server does: literal text,
    // then one directive, whose text results are inserted and whose other
    // results are written as "[kind:buffer]".
    std::string Walk(const std::string& page, const std::vector<std::string>& variables = {}) {
        // The page always lies in "www/sub", the folder from which relative file parameters are
        // resolved.
        const std::string path = dir.Write("www/sub/page.shtml", page);
        // A new parser for each walk keeps formats, error text and open conditions of an earlier
        // page out of this one.
        ssi = std::make_unique<CSSInclude>();
        if (!ssi->ParseFile(path)) return "(not parsed)";
        for (const std::string& variable : variables) CSSInclude::AddEnvironmentString(variable.c_str(), ssi.get());
        ssi->SetWebRoot(dir.File("www"));
        ssi->SetExecAllowed(execAllowed);
        // An empty std::function counts as no guard and is not handed over.
        if (fileGuard) ssi->SetFileGuard(fileGuard);
        ssi->SetDocumentTime(kTime);
        // The parser reports only offsets and lengths; the literal text itself is cut from the
        // page string.
        std::string out = page.substr(ssi->GetTextStart(), ssi->GetTextLength());
        uint64_t position = ssi->GetTextStart() + ssi->GetTextLength();
        for (;;) {
            std::string buffer;
            int32_t kind = 0;
            // A false result adds nothing to the output. Otherwise text goes in as it is, while
            // kind 2 with "/a.htm" becomes "[2:/a.htm]".
            if (ssi->ProcessDirective(buffer, kind))
                out += kind == CSSInclude::kInsertText ? buffer : "[" + std::to_string(kind) + ":" + buffer + "]";
            ssi->DropElement();
            if (!ssi->HasElements()) break;
            // The position moves on even when the text is suppressed; otherwise the final substr
            // would bring back text of a branch that was left out.
            position = ssi->GetTextStart();
            if (!ssi->IsOutputSuppressed()) out += page.substr(ssi->GetTextStart(), ssi->GetTextLength());
            position += ssi->GetTextLength();
        }
        // The rest of the page is added without asking IsOutputSuppressed, so it goes out even
        // when an if is still open.
        return out + page.substr(position);
    }

    // Page times are local: the tests pin the zone.
    const ScopedTimeZone zone{"UTC0"};
    TempDir dir;
    std::unique_ptr<CSSInclude> ssi;
    // Walk reads this flag and the guard at each call, so a test sets them before walking.
    bool execAllowed = true;
    CSSInclude::FileGuard fileGuard;
};

struct PageCase {
    std::string page;
    std::string expected;
};

} // namespace

TEST_F(CSSIncludeTest, DirectivesAndTheirResults) {
    // USER_AGENT and DOCUMENT_URI are echoed below although the list lacks these names: the first
    // is found under its HTTP_ name. NONE is absent on purpose.
    const std::vector<std::string> variables = {"NAME=value", "HTTP_USER_AGENT=Mozilla/5.0", "REQUEST_URI=/sub/page.shtml",
                                                "SCRIPT_NAME=/sub/page.shtml", "QUERY=<b>&"};
    const std::string part = dir.File("www/sub/part.htm");
    // Virtual parameters come back for the caller to resolve, while an include by file carries the
    // full path, with "../sub/" already folded away. Directive names, parameter names and variable
    // names match in any case. With sizefmt "KB", 1536 / 1024 gives "1.500 KB", and the unit keeps
    // the case it was written in.
    const PageCase cases[] = {
        {"a<!--#echo var=\"NAME\" -->b", "avalueb"},
        {"<!--#ECHO VAR=\"name\"-->", "value"},
        {"<!--#echo var=\"USER_AGENT\" -->|<!--#echo var=\"DOCUMENT_URI\" -->", "Mozilla/5.0|/sub/page.shtml"},
        {"<!--#echo var=\"QUERY\" -->", "&lt;b&gt;&amp;"},
        {"a<!--#echo var=\"NONE\" -->b", "ab"},
        {"<!--#config errmsg=\"[e]\" -->a<!--#echo var=\"NONE\" -->b", "a[e]b"},
        {"<!--#echo var=\"last_modified\" -->", "Sun Nov  6 08:49:37 1994"},
        {"<!--#config timefmt=\"%d.%m.%Y\" --><!--#echo var=\"LAST_MODIFIED\" -->", "06.11.1994"},
        {"<!--#include virtual=\"/a.htm\" -->", "[2:/a.htm]"},
        {"<!--#exec cgi=\"/c.cgi\" -->", "[2:/c.cgi]"},
        {"<!--#exec cmd=\"/bin/echo hi there\" -->", "[3:/bin/echo hi there]"},
        {"<!--#fsize virtual=\"data.bin\" --><!--#flastmod virtual=\"/x\" -->", "[4:data.bin][5:/x]"},
        {"<!--#include file=\"part.htm\" -->", "[6:" + part + "]"},
        {"<!--#include file=\"../sub/part.htm\" -->", "[6:" + part + "]"},
        {"<!--#fsize file=\"data.bin\" -->", "1536"},
        {"<!--#config sizefmt=\"KB\" --><!--#fsize file=\"data.bin\" -->", "1.500 KB"},
        {"<!--#config sizefmt=\"kb\" --><!--#fsize file=\"data.bin\" -->", "1.500 kb"},
        {"<!--#config sizefmt=\"bytes\" --><!--#fsize file=\"data.bin\" -->", "1536"},
        {"a<!--#set var=\"x\" value=\"y\" -->b<!--#odbc x=\"1\" -->c<!--#label name=\"l\" -->d", "abcd"},
        {"<!--#config\ntimefmt=\"%Y\"\tsizefmt=\"MB\"\n--><!--#echo var=\"LAST_MODIFIED\" -->", "1994"},
    };
    for (const PageCase& c : cases) EXPECT_EQ(Walk(c.page, variables), c.expected) << c.page;
}

TEST_F(CSSIncludeTest, FailingDirectivesGiveTheErrorText) {
    // Without an error text a failure is silent; this directive makes it visible as "E".
    const std::string errmsg = "<!--#config errmsg=\"E\" -->";
    const char* const failing[] = {
        "<!--#include file=a.htm -->",             // value without quotes
        "<!--#include file=\"\" -->",              // empty value
        "<!--#include =\"x\" -->",                 // empty name
        "<!--#include other=\"x\" -->",
        "<!--#echo name=\"NAME\" -->",
        "<!--#config other=\"x\" -->",
        "<!--#exec script=\"x\" -->",
        "<!--#include file=\"/etc/hostname\" -->", // absolute
        "<!--#include file=\"../../secret.txt\" -->",
        "<!--#fsize file=\"../../secret.txt\" -->",
        "<!--#flastmod file=\"missing.htm\" -->",
        "<!--#include file=\".hidden\" -->",
        "<!--#include file=\"..\\secret.txt\" -->",
        "<!--#else -->",
        "<!--#endif -->",
        "<!--#if expr=\"NAME\" -->",
        "<!--#if expr=\"NONE=x\" -->",
    };
    // NAME is set, so the cases that mention it fail because of their form and not because of a
    // missing variable. The brackets show that "E" stands exactly where the directive was.
    for (const char* directive : failing) EXPECT_EQ(Walk(errmsg + "[" + directive + "]", {"NAME=v"}), "[E]") << directive;
    EXPECT_EQ(Walk("a<!--#include file=a.htm -->b"), "ab");
    // The page ends right after the directive's name.
    EXPECT_EQ(Walk("x<!--#echo"), "x");
    // A directive cut off by the end of the page counts as failed and gives the error text.
    EXPECT_EQ(Walk(errmsg + "x<!--#echo"), "xE");
    // With 300 blanks before its end the directive inserts nothing, although NAME has a value.
    EXPECT_EQ(Walk("<!--#echo var=\"NAME\" " + std::string(300, ' ') + "-->", {"NAME=v"}), "");
}

TEST_F(CSSIncludeTest, ExecFailsWhereProgramsMayNotRun) {
    execAllowed = false;
    EXPECT_EQ(Walk("<!--#config errmsg=\"E\" -->[<!--#exec cmd=\"/bin/true\" -->][<!--#exec cgi=\"/c.cgi\" -->]"),
              "[E][E]");
    // The exec permission covers only exec: an include of the same program URL is still handed to
    // the caller as kind 2.
    EXPECT_EQ(Walk("[<!--#include virtual=\"/c.cgi\" -->]"), "[[2:/c.cgi]]");
}

TEST_F(CSSIncludeTest, FileParametersAskTheGuardWithTheFullPath) {
    std::vector<std::string> asked;
    // Records each question and refuses "part.htm"; a refusal has to look like any other failed
    // directive.
    fileGuard = [&asked](const std::string& path) {
        asked.push_back(path);
        return path.find("part.htm") == std::string::npos;
    };
    EXPECT_EQ(Walk("<!--#config errmsg=\"E\" -->[<!--#include file=\"part.htm\" -->]"
                   "[<!--#fsize file=\"part.htm\" -->][<!--#flastmod file=\"part.htm\" -->]"
                   "[<!--#include file=\"../top.htm\" -->]"),
              "[E][E][E][[6:" + dir.File("www/top.htm") + "]]");
    // One question for each of the four file parameters; the config directive asks none.
    EXPECT_EQ(asked.size(), 4u);
    EXPECT_EQ(asked.front(), dir.File("www/sub/part.htm"));
}

TEST_F(CSSIncludeTest, ConditionsLeaveOutTheBranchNotTaken) {
    // The first condition holds for "Mozilla/5.0", so the value need not equal the compared text
    // as a whole. The inner if and else check that nesting works in both directions.
    const std::string page = "<!--#if expr=\"HTTP_USER_AGENT = Mozilla\" -->A<!--#echo var=\"Q\" -->"
                             "<!--#if expr=\"Q=deep\" -->D<!--#else -->d<!--#endif -->"
                             "<!--#else -->B<!--#include virtual=\"/x\" --><!--#endif -->E";
    EXPECT_EQ(Walk(page, {"HTTP_USER_AGENT=Mozilla/5.0", "Q=deep"}), "AdeepDE");
    EXPECT_EQ(Walk(page, {"HTTP_USER_AGENT=Mozilla/5.0", "Q=flat"}), "AflatdE");
    // The outer branch is not taken here, so the inner else and endif must not switch the output
    // back on before the outer else does.
    EXPECT_EQ(Walk(page, {"HTTP_USER_AGENT=curl", "Q=deep"}), "B[2:/x]E");
    // An if on a missing variable opens no level: else and endif act on the enclosing one.
    EXPECT_EQ(Walk("<!--#if expr=\"NONE=x\" -->A<!--#else -->B<!--#endif -->C"), "ABC");
    // V is "b", so the first if suppresses "1". The if on NONE fails without opening a level and
    // "2" stays out; the else then belongs to the first if and lets "3" through, and after the
    // endif "4" follows.
    EXPECT_EQ(Walk("<!--#if expr=\"V=a\" -->1<!--#if expr=\"NONE=x\" -->2<!--#else -->3<!--#endif -->4", {"V=b"}),
              "34");
    // The name is the whole variable name, not a prefix of one.
    EXPECT_EQ(Walk("<!--#if expr=\"HTTP_USER = x\" -->A<!--#endif -->B", {"HTTP_USER_AGENT=x"}), "AB");
    // The text after the last directive always goes out.
    EXPECT_EQ(Walk("<!--#if expr=\"V=zz\" -->tail", {"V=a"}), "tail");
}

TEST_F(CSSIncludeTest, ElementsFollowTheDirectivesInTheFile) {
    EXPECT_EQ(Walk("no directives"), "(not parsed)");
    // A directive name quoted in a parameter belongs to that directive.
    EXPECT_EQ(Walk("<!--#config errmsg=\"<!--#echo\" -->z<!--#echo var=\"NONE\" -->"), "z<!--#echo");
    // Directives found across the scan's 4096-byte blocks.
    const std::string filler(5000, '.');
    // The first directive starts at offset 5000, in the second block; it is 21 characters long, so
    // the next one starts at 10021, in the third. Offsets must therefore count from the start of
    // the file, not of the block.
    EXPECT_EQ(Walk(filler + "<!--#echo var=\"N\" -->" + filler + "<!--#echo var=\"N\" -->!", {"N=n"}),
              filler + "n" + filler + "n!");
}

TEST_F(CSSIncludeTest, FormatsOfSizesAndTimes) {
    // The walk's text does not matter here; it only leaves the size format in the parser that the
    // next call uses.
    Walk("<!--#config sizefmt=\"MB\" -->");
    std::string out;
    // 3145728 is 3 * 1024 * 1024.
    EXPECT_TRUE(ssi->FormatSize(out, 3145728));
    EXPECT_EQ(out, "3.000 MB");
    Walk("<!--#config sizefmt=\"other\" -->");
    // An unknown sizefmt falls back to plain bytes, and the value does not fit in 32 bits.
    EXPECT_TRUE(ssi->FormatSize(out, 5000000000ull));
    EXPECT_EQ(out, "5000000000");
    EXPECT_TRUE(ssi->FormatTime(out, 128, kTime));
    // The default format ends in a newline here, which an echo of LAST_MODIFIED does not show.
    EXPECT_EQ(out, "Sun Nov  6 08:49:37 1994\n");
    Walk("<!--#config timefmt=\"%d.%m.%Y\" -->");
    EXPECT_TRUE(ssi->FormatTime(out, 128, kTime));
    EXPECT_EQ(out, "06.11.1994");
    // The ten characters of "06.11.1994" do not fit a limit of 5, and the call reports that
    // instead of cutting the text.
    EXPECT_FALSE(ssi->FormatTime(out, 5, kTime));
}
