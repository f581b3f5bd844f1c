#pragma once
// The processor of one server-parsed page. It finds the directives
// ("<!--#echo var=\"DATE_LOCAL\" -->" and the like) in the page, cuts the page
// into elements (literal text followed by one directive) and evaluates one
// directive at a time, keeping what the directives set: formats, the error
// text and the stack of conditions. Everything that needs the network, other
// pages or programs is left to the web server, which is told what to do by
// the kind of result.
#include "foundation/CScanFile.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct SsiElement {
    // From "<!--#" up to and including the first '>' after it (or the end of
    // the page), at most CSSInclude::kMaxDirective bytes; empty for the closing
    // element, whose literal text runs to the end of the page.
    std::string directive;
    // The directive was longer than the bound; it fails when evaluated.
    bool overlong = false;
    // The literal text before the directive.
    uint64_t textStart = 0;
    uint64_t textLength = 0;
};

class CSSInclude : public CScanFile {
public:
    // What ProcessDirective asks the web server to do with the buffer.
    enum Kind : int32_t {
        kNothing = 0,
        kInsertText = 1,   // the buffer holds text to insert
        kFetchUrl = 2,     // a URL of this server whose answer is inserted
        kRunCommand = 3,   // a command line whose output is inserted
        kUrlSize = 4,      // a URL whose file size is inserted
        kUrlTime = 5,      // a URL whose file time is inserted
        kInsertFile = 6,   // a file (full path, already checked) whose content is inserted
    };
    static constexpr size_t kMaxDirective = 255;
    // One directive name and what it does.
    struct Directive;
    // Results are cut to the web server's step buffer.
    static constexpr size_t kMaxResult = 65535;

    CSSInclude();
    ~CSSInclude() override;

    // Builds the element list; false when the page holds no directive or
    // cannot be read.
    bool ParseFile(const std::string& path);
    // Appends one "name=value" variable; the form fits the CGI environment builder.
    static void AddEnvironmentString(const char* text, void* processor);
    void SetDocumentTime(int64_t time) { documentTime_ = time; }
    // The folder that "file" parameters must stay inside (the page's web root);
    // without one, the page's own folder.
    void SetWebRoot(const std::string& root) { webRoot_ = root; }
    // Decides whether a "file" parameter's file (full path) may be shown to
    // this page's client; a refused one fails like a missing one.
    using FileGuard = std::function<bool(const std::string& path)>;
    void SetFileGuard(FileGuard guard) { fileGuard_ = std::move(guard); }
    // False for a folder whose access file says "Options NoExecCGI": exec fails.
    void SetExecAllowed(bool allowed) { execAllowed_ = allowed; }

    bool HasElements() const { return !elements_.empty(); }
    // Offset and length of the first element's literal text; 0 without elements.
    uint64_t GetTextStart() const;
    uint64_t GetTextLength() const;
    void DropElement();

    // Evaluates the first element's directive. True when the web server has
    // something to do: the kind says what, the buffer holds its argument.
    bool ProcessDirective(std::string& buffer, int32_t& kind);
    // The literal text stands in a branch of a condition that is not taken.
    bool IsOutputSuppressed() const;

    // The size in the size format ("KB", "MB", else bytes in decimal).
    bool FormatSize(std::string& out, uint64_t size) const;
    // The time (seconds since 1970 UTC) as local time in the time format, at
    // most bufferSize - 1 bytes; false when that gives no text. Without a time
    // format the fixed 24-character form and a line feed.
    bool FormatTime(std::string& out, size_t bufferSize, int64_t time) const;

private:
    enum class Outcome { Continue, Result, NoResult, Failed };
    struct Parameter {
        std::string name;
        std::string value;
    };

    void ReadElements(class CStdFile& file);
    Outcome Evaluate(const Directive& directive, const std::string& text, std::string& buffer, int32_t& kind);
    Outcome Act(const Directive& directive, const Parameter& parameter, std::string& buffer, int32_t& kind);
    Outcome Echo(const std::string& name, std::string& buffer, int32_t& kind) const;
    Outcome Condition(const std::string& expression);
    Outcome FileSize(const std::string& name, std::string& buffer, int32_t& kind) const;
    Outcome FileTime(const std::string& name, std::string& buffer, int32_t& kind) const;
    Outcome Config(const Parameter& parameter);
    bool Fail(std::string& buffer, int32_t& kind) const;
    bool FindVariable(const std::string& name, std::string& value) const;
    // The full path of a page-relative file inside the web root; false when
    // the name is absolute, leads out of the root, names a hidden entry or
    // anything but a regular file.
    bool ResolveFile(const std::string& name, std::string& path) const;
    std::string TimeText(int64_t time, bool utc) const;

    std::string sizeFormat_;
    std::string timeFormat_;
    std::string errorText_;
    std::deque<SsiElement> elements_;
    std::vector<std::string> variables_;
    int64_t documentTime_ = 0;
    // One flag per open if; a set flag leaves its branch's text out.
    std::vector<bool> conditions_;
    std::string webRoot_;
    bool execAllowed_ = true;
    FileGuard fileGuard_;
};
