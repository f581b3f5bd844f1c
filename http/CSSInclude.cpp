/*
 * Splits a page into runs of plain text and the server-side include directives between them, then
 * evaluates the directives one at a time. ParseFile fills the queue elements_; after that
 * GetTextStart, GetTextLength and ProcessDirective look at its front element until DropElement
 * removes it. Elements have to be processed in page order, because config settings and the stack
 * in conditions_ carry over to later directives. Commands and URLs are not run or fetched here:
 * ProcessDirective hands back a string together with a kind that tells the caller what to do with
 * it.
 */
#include "http/CSSInclude.h"

#include "foundation/CStdFile.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpBaseFunktion.h"
#include "platform/Clocks.h"
#include "platform/PathLookup.h"
#include "server/EnglishDates.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>

struct CSSInclude::Directive {
    // NoEffect marks directives that are recognised and parsed but do nothing; a text that matches
    // no table entry fails instead.
    enum Name { Echo, Include, FSize, FLastMod, Exec, Config, If, Else, EndIf, NoEffect };
    const char* text;
    Name name;
};

namespace {

using Directive = CSSInclude::Directive;

// In the order in which a directive text is matched against them.
const CSSInclude::Directive kDirectives[] = {
    {"<!--#echo", Directive::Echo},       {"<!--#include", Directive::Include}, {"<!--#fsize", Directive::FSize},
    {"<!--#flastmod", Directive::FLastMod}, {"<!--#exec", Directive::Exec},     {"<!--#config", Directive::Config},
    {"<!--#odbc", Directive::NoEffect},   {"<!--#email", Directive::NoEffect},  {"<!--#if", Directive::If},
    {"<!--#goto", Directive::NoEffect},   {"<!--#label", Directive::NoEffect},  {"<!--#break", Directive::NoEffect},
    {"<!--#set", Directive::NoEffect},    {"<!--#else", Directive::Else},       {"<!--#endif", Directive::EndIf},
};

// Shared by TimeText and FileTime, so echoed times and file times have the same length limit,
// terminating zero included.
constexpr size_t kMaxTimeText = 128;
constexpr uint32_t kReadBlock = 512;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void TrimLeft(std::string& text) {
    size_t start = 0;
    while (start < text.size() && IsSpace(text[start])) ++start;
    text.erase(0, start);
}

// The fixed form "Wed Jun 30 21:49:08 1993", in our own English names.
std::string AscTime(const std::tm& fields) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3s %.3s%3d %.2d:%.2d:%.2d %d", EnglishDayName(fields.tm_wday),
                  EnglishMonthName(fields.tm_mon), fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec,
                  fields.tm_year + 1900);
    return text;
}

// Uses the reentrant conversions, which write into the caller's fields instead of a shared static
// buffer. False means the time has no calendar form that fits, and fields must not be used then.
bool BreakDown(int64_t time, bool utc, std::tm& fields) {
    const std::time_t value = static_cast<std::time_t>(time);
    return utc ? gmtime_r(&value, &fields) != nullptr : localtime_r(&value, &fields) != nullptr;
}

std::string Formatted(const std::tm& fields, const std::string& format, size_t bufferSize) {
    if (format.empty() || bufferSize == 0) return {};
    std::string text(bufferSize, '\0');
    // strftime returns 0 when the text and its terminating zero do not fit, and also when the
    // format yields nothing. Both end as an empty string, which the callers take as failure.
    const size_t length = std::strftime(text.data(), bufferSize, format.c_str(), &fields);
    text.resize(length);
    return text;
}

void Cut(std::string& text) {
    if (text.size() > CSSInclude::kMaxResult) text.resize(CSSInclude::kMaxResult);
}

// One name="value" parameter from the front of the text, which loses it.
bool TakeParameter(std::string& text, std::string& name, std::string& value) {
    const size_t first = text.find('"');
    const size_t second = first == std::string::npos ? first : text.find('"', first + 1);
    if (second == std::string::npos) return false;
    const std::string parameter = text.substr(0, second + 1);
    text.erase(0, second + 1);
    // Evaluate compares the remainder with the bare end mark, so blanks between the last parameter
    // and that mark have to go.
    TrimLeft(text);
    value = parameter.substr(first + 1, second - first - 1);
    const size_t equals = parameter.find('=');
    name = equals == std::string::npos ? std::string() : parameter.substr(0, equals);
    return !name.empty() && !value.empty();
}

// The names a page may use for variables that go by another name.
std::string VariableAlias(const std::string& name) {
    if (StrEqualsNoCase(name, "USER_AGENT")) return "HTTP_USER_AGENT";
    if (StrEqualsNoCase(name, "DOCUMENT_NAME")) return "SCRIPT_NAME";
    if (StrEqualsNoCase(name, "DOCUMENT_URI")) return "REQUEST_URI";
    return name;
}

} // namespace

CSSInclude::CSSInclude() = default;
CSSInclude::~CSSInclude() = default;

bool CSSInclude::ParseFile(const std::string& path) {
    path_ = path;
    // Added only while the list is empty, so parsing again does not register duplicates.
    if (searchStrings_.empty())
        for (const Directive& directive : kDirectives) AddSearchString(directive.text);
    // False covers both a failed scan and a page without directives; in either case no elements
    // are queued.
    if (!Scan() || hits_.empty()) {
        ClearHits();
        return false;
    }
    CStdFile file(path_, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) {
        ClearHits();
        return false;
    }
    ReadElements(file);
    ClearHits();
    return true;
}

// A hit inside an earlier directive's text (a directive name quoted in a
// parameter) is part of that directive, not one of its own.
void CSSInclude::ReadElements(CStdFile& file) {
    // Offset just past the last directive, which is where the next run of plain text starts. For
    // ab<!--#echo var="X"-->cd the hit is at 2 and the directive is 20 bytes long, so the first
    // element has text 0 to 2 and the closing one starts at 22.
    uint64_t previousEnd = 0;
    for (const ScanHit& hit : hits_) {
        if (hit.offset < previousEnd) continue;
        SsiElement element;
        element.textStart = previousEnd;
        element.textLength = hit.offset - previousEnd;
        // The previous directive's last block usually read beyond its end, so the position is set
        // afresh for each hit.
        file.Seek(static_cast<int64_t>(hit.offset), win::FILE_BEGIN);
        uint64_t length = 0;
        bool closed = false;
        char block[kReadBlock];
        while (!closed && !file.IsEof()) {
            file.Read(block, kReadBlock);
            const uint32_t count = file.GetReadCount();
            if (count == 0) break;
            const void* end = std::memchr(block, '>', count);
            // Counts the closing bracket itself, so the stored directive ends with it and length
            // leads to the first byte after it.
            const uint32_t used = end ? static_cast<uint32_t>(static_cast<const char*>(end) - block) + 1 : count;
            closed = end != nullptr;
            // Only the first kMaxDirective bytes are kept, while length goes on counting. The text
            // after an overlong directive therefore still starts in the right place, and
            // ProcessDirective refuses the directive by its flag.
            const size_t room = kMaxDirective - std::min<size_t>(kMaxDirective, element.directive.size());
            element.directive.append(block, std::min<size_t>(room, used));
            length += used;
        }
        element.overlong = length > kMaxDirective;
        elements_.push_back(std::move(element));
        previousEnd = hit.offset + length;
    }
    // Stands for the text after the last directive. Its directive is empty, which makes
    // ProcessDirective return false without inserting the error text.
    SsiElement closing;
    closing.textStart = previousEnd;
    elements_.push_back(std::move(closing));
}

// Callback form: processor has to point to a CSSInclude, as the cast is unchecked. FindVariable
// expects each text as NAME=value and passes over entries without an equals sign.
void CSSInclude::AddEnvironmentString(const char* text, void* processor) {
    static_cast<CSSInclude*>(processor)->variables_.emplace_back(text);
}

uint64_t CSSInclude::GetTextStart() const { return elements_.empty() ? 0 : elements_.front().textStart; }

uint64_t CSSInclude::GetTextLength() const { return elements_.empty() ? 0 : elements_.front().textLength; }

void CSSInclude::DropElement() {
    if (!elements_.empty()) elements_.pop_front();
}

// Each open condition has one entry, true while its current branch is not taken. One true entry at
// any depth suppresses output, so a taken inner branch stays hidden inside an outer one that is
// not taken.
bool CSSInclude::IsOutputSuppressed() const {
    for (bool suppressed : conditions_)
        if (suppressed) return true;
    return false;
}

// True means buffer and kind hold something to act on, which may be the configured error text;
// false means there is nothing to insert. The element stays at the front, so the caller still has
// to drop it.
bool CSSInclude::ProcessDirective(std::string& buffer, int32_t& kind) {
    buffer.clear();
    kind = kNothing;
    if (elements_.empty() || elements_.front().directive.empty()) return false;
    const SsiElement& element = elements_.front();
    const Directive* found = nullptr;
    for (const Directive& directive : kDirectives) {
        if (StrCompareNoCase(element.directive, directive.text) == 0) {
            found = &directive;
            break;
        }
    }
    Outcome outcome = Outcome::Failed;
    if (found && !element.overlong) outcome = Evaluate(*found, element.directive, buffer, kind);
    if (outcome == Outcome::Failed) return Fail(buffer, kind);
    if (outcome != Outcome::Result) {
        buffer.clear();
        kind = kNothing;
        return false;
    }
    return true;
}

CSSInclude::Outcome CSSInclude::Evaluate(const Directive& directive, const std::string& text, std::string& buffer,
                                         int32_t& kind) {
    // Handled ahead of the suppression test below, since these two are what ends a suppressed
    // branch. Without an open condition they fail, which also keeps back and pop_back off an empty
    // stack.
    if (directive.name == Directive::Else || directive.name == Directive::EndIf) {
        if (conditions_.empty()) return Outcome::Failed;
        if (directive.name == Directive::Else)
            conditions_.back() = !conditions_.back();
        else
            conditions_.pop_back();
        return Outcome::NoResult;
    }
    // Only the conditions themselves are followed inside a branch not taken,
    // so that the stack stays balanced; nothing else there has an effect.
    if (IsOutputSuppressed() && directive.name != Directive::If) return Outcome::NoResult;
    const size_t nameLength = std::strlen(directive.text);
    // A page that ends right after the name has no parameters to read.
    if (text.size() <= nameLength) return Outcome::Failed;
    // Skips the one character after the name. The size check above keeps this position within the
    // string, where substr would otherwise throw.
    std::string rest = text.substr(nameLength + 1);
    TrimLeft(rest);
    // Parameters are acted on from left to right until one gives something other than Continue, so
    // a second var in an echo is never reached, whereas a config can set several values. Settings
    // made before a bad parameter stay: errmsg="x" followed by an unknown name fails and already
    // inserts x.
    while (rest != "-->") {
        Parameter parameter;
        if (!TakeParameter(rest, parameter.name, parameter.value)) return Outcome::Failed;
        buffer.clear();
        kind = kNothing;
        const Outcome outcome = Act(directive, parameter, buffer, kind);
        if (outcome != Outcome::Continue) return outcome;
    }
    return Outcome::NoResult;
}

CSSInclude::Outcome CSSInclude::Act(const Directive& directive, const Parameter& parameter, std::string& buffer,
                                    int32_t& kind) {
    const std::string& name = parameter.name;
    const std::string& value = parameter.value;
    // Passes the value through, shortened to kMaxResult, for the caller to carry out according to
    // the kind.
    auto answer = [&](int32_t resultKind) {
        buffer = value;
        Cut(buffer);
        kind = resultKind;
        return Outcome::Result;
    };
    switch (directive.name) {
    case Directive::Echo:
        if (StrEqualsNoCase(name, "var")) return Echo(value, buffer, kind);
        return Outcome::Failed;
    case Directive::Include:
        if (StrEqualsNoCase(name, "virtual")) return answer(kFetchUrl);
        if (StrEqualsNoCase(name, "file")) {
            if (!ResolveFile(value, buffer)) return Outcome::Failed;
            kind = kInsertFile;
            return Outcome::Result;
        }
        return Outcome::Failed;
    case Directive::FSize:
        if (StrEqualsNoCase(name, "virtual")) return answer(kUrlSize);
        if (StrEqualsNoCase(name, "file")) return FileSize(value, buffer, kind);
        return Outcome::Failed;
    case Directive::FLastMod:
        if (StrEqualsNoCase(name, "virtual")) return answer(kUrlTime);
        if (StrEqualsNoCase(name, "file")) return FileTime(value, buffer, kind);
        return Outcome::Failed;
    case Directive::Exec:
        // Guards both forms, cmd and cgi, although cgi yields the same kind as a virtual include.
        if (!execAllowed_) return Outcome::Failed;
        if (StrEqualsNoCase(name, "cmd")) return answer(kRunCommand);
        if (StrEqualsNoCase(name, "cgi")) return answer(kFetchUrl);
        return Outcome::Failed;
    case Directive::Config: return Config(parameter);
    case Directive::If:
        if (StrEqualsNoCase(name, "expr")) return Condition(value);
        return Outcome::Failed;
    // Going on to the next parameter means that even these directives fail when their parameters
    // are malformed.
    case Directive::NoEffect: return Outcome::Continue;
    // Evaluate settles these two before it calls Act; the cases only complete the switch.
    case Directive::Else:
    case Directive::EndIf: break;
    }
    return Outcome::Failed;
}

CSSInclude::Outcome CSSInclude::Config(const Parameter& parameter) {
    if (StrEqualsNoCase(parameter.name, "errmsg"))
        errorText_ = parameter.value;
    else if (StrEqualsNoCase(parameter.name, "timefmt"))
        timeFormat_ = parameter.value;
    else if (StrEqualsNoCase(parameter.name, "sizefmt"))
        sizeFormat_ = parameter.value;
    else
        return Outcome::Failed;
    // Produces no output itself, so further settings in the same directive are still read.
    return Outcome::Continue;
}

// Variable values come from the client (its fields, the query), so they are
// inserted as text, never as markup.
CSSInclude::Outcome CSSInclude::Echo(const std::string& name, std::string& buffer, int32_t& kind) const {
    // The page's variables are searched first, so an entry named DATE_GMT would win over the
    // built-in time. Escaping comes before the cut, so the limit applies to the lengthened text.
    if (std::string value; FindVariable(VariableAlias(name), value)) {
        buffer = HtmlEscape(value);
    } else if (StrEqualsNoCase(name, "DATE_GMT")) {
        buffer = TimeText(platform::WallSeconds(), true);
    } else if (StrEqualsNoCase(name, "DATE_LOCAL")) {
        buffer = TimeText(platform::WallSeconds(), false);
    } else if (StrEqualsNoCase(name, "LAST_MODIFIED")) {
        buffer = TimeText(documentTime_, false);
    } else {
        return Outcome::Failed;
    }
    Cut(buffer);
    kind = kInsertText;
    return Outcome::Result;
}

std::string CSSInclude::TimeText(int64_t time, bool utc) const {
    std::tm fields{};
    if (!BreakDown(time, utc, fields)) return {};
    // An unset or unusable time format falls back to the fixed form, so echo still shows a time
    // where FormatTime would report failure for a format that yields nothing.
    std::string text = Formatted(fields, timeFormat_, kMaxTimeText);
    if (text.empty()) text = AscTime(fields);
    if (size_t lineFeed = text.find('\n'); lineFeed != std::string::npos) text.erase(lineFeed);
    return text;
}

// "NAME = text": true when the variable's value contains the text.
CSSInclude::Outcome CSSInclude::Condition(const std::string& expression) {
    const size_t equals = expression.find('=');
    if (equals == std::string::npos) return Outcome::Failed;
    std::string name = expression.substr(0, equals);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::string text = expression.substr(equals + 1);
    // When only spaces follow the equals sign, the search gives npos and min turns that into the
    // whole length, leaving an empty text. An empty text is found in every value, so the condition
    // holds.
    text.erase(0, std::min(text.size(), text.find_first_not_of(' ')));
    std::string value;
    if (!FindVariable(name, value)) return Outcome::Failed;
    conditions_.push_back(value.find(text) == std::string::npos);
    return Outcome::NoResult;
}

bool CSSInclude::FindVariable(const std::string& name, std::string& value) const {
    for (const std::string& entry : variables_) {
        const size_t equals = entry.find('=');
        // Comparing the position of the equals sign first demands a full name, so HOST does not
        // match an entry for HOSTNAME. With duplicates the first entry wins.
        if (equals == name.size() && StrCompareNoCase(entry, name.c_str(), name.size()) == 0) {
            value = entry.substr(equals + 1);
            return true;
        }
    }
    return false;
}

// Turns a name relative to the page's folder into an existing regular file, and sets path only on
// success. A leading slash, a backslash or a segment starting with a dot is refused, except for
// the segments . and .. themselves.
bool CSSInclude::ResolveFile(const std::string& name, std::string& path) const {
    if (name.empty() || name[0] == '/' || name.find('\\') != std::string::npos) return false;
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        const std::string segment = name.substr(start, end - start);
        if (!segment.empty() && segment[0] == '.' && segment != "." && segment != "..") return false;
        start = end + 1;
    }
    const size_t slash = path_.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".") : path_.substr(0, slash);
    const std::string joined = (std::filesystem::path(folder) / name).lexically_normal().string();
    const auto found = platform::ResolvePathNoCase(joined);
    if (!found) return false;
    std::error_code error;
    if (!std::filesystem::is_regular_file(*found, error)) return false;
    // Tested on the path that was found rather than on the name as written, since that is the path
    // the callers open.
    if (!platform::IsInsideFolder(*found, webRoot_.empty() ? folder : webRoot_)) return false;
    // The optional guard has the last word and sees only files that passed the checks above.
    if (fileGuard_ && !fileGuard_(*found)) return false;
    path = *found;
    return true;
}

CSSInclude::Outcome CSSInclude::FileSize(const std::string& name, std::string& buffer, int32_t& kind) const {
    std::string path;
    if (!ResolveFile(name, path)) return Outcome::Failed;
    CStdFile file(path, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    if (!file.IsOpen()) return Outcome::Failed;
    FormatSize(buffer, file.GetFileSize64());
    kind = kInsertText;
    return Outcome::Result;
}

CSSInclude::Outcome CSSInclude::FileTime(const std::string& name, std::string& buffer, int32_t& kind) const {
    std::string path;
    struct stat status {};
    // The order matters: path is filled only once ResolveFile succeeds, and stat needs it.
    if (!ResolveFile(name, path) || stat(path.c_str(), &status) != 0) return Outcome::Failed;
    if (!FormatTime(buffer, kMaxTimeText, status.st_mtime)) return Outcome::Failed;
    kind = kInsertText;
    return Outcome::Result;
}

bool CSSInclude::FormatSize(std::string& out, uint64_t size) const {
    char text[64];
    if (StrEqualsNoCase(sizeFormat_, "KB") || StrEqualsNoCase(sizeFormat_, "MB")) {
        // 1536 bytes come out as 1.500 KB. The unit is printed as the page spelled it, so kb stays
        // in lower case; any other setting gives the plain byte count.
        const double unit = StrEqualsNoCase(sizeFormat_, "KB") ? 1024.0 : 1048576.0;
        std::snprintf(text, sizeof text, "%.3f %.20s", static_cast<double>(size) / unit, sizeFormat_.c_str());
    } else {
        std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(size));
    }
    out = text;
    return true;
}

bool CSSInclude::FormatTime(std::string& out, size_t bufferSize, int64_t time) const {
    std::tm fields{};
    if (!BreakDown(time, false, fields)) return false;
    if (timeFormat_.empty()) {
        // The default form ends with a line feed here, unlike the one from TimeText.
        out = AscTime(fields) + "\n";
        return true;
    }
    out = Formatted(fields, timeFormat_, bufferSize);
    return !out.empty();
}

// With an error text set, a failure becomes an ordinary text insertion and returns true; without
// one it leaves no trace in the output. A page can replace the text but not empty it, because
// TakeParameter rejects empty values.
bool CSSInclude::Fail(std::string& buffer, int32_t& kind) const {
    buffer.clear();
    kind = kNothing;
    if (errorText_.empty()) return false;
    buffer = errorText_;
    Cut(buffer);
    kind = kInsertText;
    return true;
}
