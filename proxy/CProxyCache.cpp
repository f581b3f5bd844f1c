#include "proxy/CProxyCache.h"

#include "foundation/CConfig.h"
#include "foundation/CLanguage.h"
#include "foundation/CLogFile.h"
#include "foundation/StringHelpers.h"
#include "http/CHttpHeader.h"
#include "http/HttpDates.h"
#include "http/HttpHeadEnd.h"
#include "platform/FileSystem.h"
#include "platform/FileSystemNames.h"
#include "proxy/CCacheIndex.h"
#include "proxy/CacheControl.h"
#include "proxy/HttpBodyFraming.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string_view>

namespace {

CProxyCache* g_ProxyCache = nullptr;
int g_ProxyCacheUsers = 0;

constexpr auto kPoll = std::chrono::milliseconds(10);
constexpr size_t kMaxDateText = 510;

uint64_t Megabytes(const std::string& text) {
    const double value = std::strtod(text.c_str(), nullptr);
    return value > 0 ? static_cast<uint64_t>(value * 1048576.0) : 0;
}

// Without blanks and tabs in front, and without those and the line end behind.
std::string_view Trim(std::string_view text) {
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

int MonthNumber(const std::string& word) {
    static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                          "jul", "aug", "sep", "oct", "nov", "dec"};
    if (word.size() < 3) return -1;
    const std::string prefix = StrToLower(word.substr(0, 3));
    for (int i = 0; i < 12; ++i)
        if (prefix == kMonths[i]) return i;
    return -1;
}

// A decimal number at `pos`; false when there is no digit.
bool ReadNumber(const std::string& text, size_t& pos, int& value) {
    const size_t start = pos;
    value = 0;
    while (pos < text.size() && std::isdigit(static_cast<unsigned char>(text[pos])) && pos - start < 9)
        value = value * 10 + (text[pos++] - '0');
    return pos > start;
}

bool Expect(const std::string& text, size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// What the look-up reads beyond the key line: whole pieces of the head
// reader below, so that it finds the head's end where reading the file would.
constexpr size_t kHeadPiece = 4096;
constexpr size_t kReadAhead = 4 * kHeadPiece;
// Room for the read-ahead and a key line of up to a few KB.
constexpr size_t kStackRead = kReadAhead + 4096;

// The stored response head behind the key line (at `offset`), gathered in
// pieces until its end; at most kMaxHeadBytes of it. The pieces come from
// `known` (the file's bytes from `offset` on, as the look-up read them) as
// far as it reaches, then from the file. Most heads take one piece. A head
// with a bare CR is none to go by: nullopt.
std::optional<std::string> ReadStoredHead(int file, size_t offset, std::string_view known) {
    std::string head;
    while (head.size() < CProxyCache::kMaxHeadBytes) {
        const size_t before = head.size();
        ssize_t got = 0;
        if (before < known.size()) {
            got = static_cast<ssize_t>(std::min(kHeadPiece, known.size() - before));
            head.append(known.substr(before, static_cast<size_t>(got)));
        } else {
            head.resize(before + kHeadPiece);
            got = ::pread(file, head.data() + before, kHeadPiece, static_cast<off_t>(offset + before));
            head.resize(before + static_cast<size_t>(std::max<ssize_t>(got, 0)));
        }
        if (got <= 0) break;
        const HttpHeadEnd end = HttpHeadEnd::Of(head);
        if (end.Broken()) return std::nullopt;
        if (end.Found()) {
            head.resize(end.After());
            break;
        }
    }
    return head;
}

} // namespace

CProxyCache::Settings CProxyCache::Settings::FromConfig() {
    CConfig config;
    Settings settings;
    settings.useCache = config.GetLong("PROXYSERVER", "UseCache") == 1;
    settings.hasCacheDir = config.GetValue("PROXYSERVER", "CacheDir", settings.cacheDir);
    settings.cacheDir = platform::SettingPath(settings.cacheDir);
    std::string text;
    if (config.GetValue("PROXYSERVER", "MaxFileSizeInCache", text)) settings.maxFileBytes = Megabytes(text);
    const int64_t minimum = config.GetInt("PROXYSERVER", "MinFileSizeInCache");
    settings.minFileBytes = minimum > 0 ? static_cast<uint64_t>(minimum) : 0;
    if (config.GetValue("PROXYSERVER", "MaxCacheSize", text)) settings.maxCacheBytes = Megabytes(text);
    return settings;
}

CProxyCache* CProxyCache::Acquire() {
    if (g_ProxyCacheUsers++ == 0) {
        const Settings settings = Settings::FromConfig();
        std::unique_ptr<CCacheIndex> index;
        if (settings.useCache && settings.hasCacheDir && settings.maxFileBytes) index = std::make_unique<CCacheIndex>();
        g_ProxyCache = new CProxyCache(settings, std::move(index));
    }
    return g_ProxyCache;
}

void CProxyCache::Release() {
    if (g_ProxyCacheUsers == 0 || --g_ProxyCacheUsers != 0) return;
    delete g_ProxyCache;
    g_ProxyCache = nullptr;
}

CProxyCache::CProxyCache(const Settings& settings, std::unique_ptr<CCacheIndex> index)
    : m_Settings(settings), m_Index(std::move(index)) {
    bool enabled = m_Settings.useCache && m_Settings.hasCacheDir && m_Settings.maxFileBytes != 0 && m_Index;
    if (enabled && m_Index->failed) enabled = false;
    if (!enabled) return;
    RemoveStaleTemporaries();
    // A new index is filled by the thread first; no entries until then.
    m_Enabled = !m_Index->created;
    m_Stop = false;
    m_Thread = std::thread([this] { Run(); });
}

CProxyCache::~CProxyCache() {
    std::list<ProxyCacheEntry*> open;
    {
        std::lock_guard lock(m_Lock);
        open = m_Open;
    }
    for (ProxyCacheEntry* entry : open) Abandon(entry);
    m_Stop = true;
    if (m_Thread.joinable()) m_Thread.join();
    m_Index.reset();
}

void CProxyCache::RemoveStaleTemporaries() {
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(m_Settings.cacheDir, error)) {
        const std::string name = file.path().filename().string();
        // Left by a run that ended while writing: never a whole copy.
        if (name.size() > 4 && name.ends_with(".tmp") && CCacheIndex::IsCacheFileName(name.substr(0, name.size() - 4)))
            std::filesystem::remove(file.path(), error);
    }
}

uint32_t CProxyCache::HashUrl(const std::string& key) {
    uint32_t h = 0;
    for (char c : key) {
        // Bytes as signed values: the file names depend on it.
        h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
        const uint32_t g = h & 0xF0000000u;
        if (g) h ^= g >> 24;
        h &= ~g;
    }
    return h;
}

std::string CProxyCache::CacheKey(CHttpHeader& header) {
    std::string host;
    uint16_t port = 0;
    header.GetHostAndPort(host, port);
    std::string key = StrToLower(host);
    // h:8080/x and h/x are different resources.
    if (port != 0 && port != 80) key += ":" + std::to_string(port);
    key += header.GetPath() + header.GetPathInfo();
    if (!header.GetQuery().empty()) key += "?" + header.GetQuery();
    return key;
}

size_t CProxyCache::OpenEntries() {
    std::lock_guard lock(m_Lock);
    return m_Open.size();
}

ProxyCacheEntry* CProxyCache::Lookup(CHttpHeader& header) {
    if (!m_Enabled || header.GetScheme() != "HTTP" || std::strcmp(header.GetMethod(), "GET") != 0) return nullptr;
    const CacheControl asked = CacheControl::FromValue(header.GetHeader("Cache-Control:"));
    if (asked.Has("no-store")) return nullptr;
    auto entry = std::make_unique<ProxyCacheEntry>();
    entry->noCache = CacheControl::FromValue(header.GetHeader("Pragma:")).Has("no-cache") || asked.Has("no-cache");
    entry->sentCredentials = header.HasHeader("Authorization:") || header.HasHeader("Cookie:");
    entry->version = header.version;
    entry->key = CacheKey(header);
    // A key line must stay one line.
    if (entry->key.find_first_of("\r\n") != std::string::npos) return nullptr;
    entry->hash = HashUrl(entry->key);
    entry->existed = FindCacheFile(entry.get(), entry->key);
    if (entry->filePath.empty()) return nullptr;
    std::lock_guard lock(m_Lock);
    if (entry->filePath == m_Evicting) return nullptr;
    entry->busyWith = WriterOf(entry->hash, entry->filePath);
    m_Open.push_back(entry.get());
    return entry.release();
}

bool CProxyCache::FindCacheFile(ProxyCacheEntry* entry, const std::string& key) {
    char name[16];
    const size_t keyLine = key.size() + 2;
    for (int n = 1; n <= kMaxCollisions; ++n) {
        std::snprintf(name, sizeof name, "/%08x.%d", entry->hash, n);
        const std::string path = m_Settings.cacheDir + name;
        platform::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file) {
            entry->filePath = path;
            return false;
        }
        // The whole first line, compared exactly; what follows it is read in
        // the same call, on the stack (unless the key is long): only what the
        // file holds is kept.
        const size_t wanted = keyLine + kReadAhead;
        char onStack[kStackRead];
        std::unique_ptr<char[]> onHeap(wanted > sizeof onStack ? new char[wanted] : nullptr);
        char* bytes = onHeap ? onHeap.get() : onStack;
        const ssize_t got = ::pread(file.get(), bytes, wanted, 0);
        const std::string_view read(bytes, static_cast<size_t>(std::max<ssize_t>(got, 0)));
        if (read.size() >= keyLine && read.substr(0, key.size()) == key && read.substr(key.size(), 2) == "\r\n") {
            entry->filePath = path;
            // The copy found is the one served: a writer may replace or drop
            // the name meanwhile.
            entry->readFile = std::move(file);
            entry->wholeFileRead = read.size() < wanted;
            entry->firstBytes.assign(read);
            return true;
        }
    }
    entry->filePath.clear();
    return false;
}

bool CProxyCache::Recheck(ProxyCacheEntry* entry) {
    if (!entry) return true;
    std::lock_guard lock(m_Lock);
    if (ProxyCacheEntry* writer = WriterOf(entry->hash, entry->filePath); writer && writer != entry) return false;
    entry->busyWith = nullptr;
    // The other writer may have made or replaced the file meanwhile.
    entry->existed = FindCacheFile(entry, entry->key);
    return !entry->filePath.empty();
}

bool CProxyCache::GetCachedDate(ProxyCacheEntry* entry, time_t& time, std::string& text) {
    text.clear();
    // The copy the look-up found and opened is the one served: read from it, not opened again.
    if (!entry->readFile) {
        entry->readFile.reset(::open(entry->filePath.c_str(), O_RDONLY | O_CLOEXEC));
        entry->firstBytes.clear();
        entry->wholeFileRead = false;
    }
    if (!entry->readFile) return false;
    const size_t keyLine = entry->key.size() + 2;
    const std::string_view known = std::string_view(entry->firstBytes).substr(std::min(keyLine, entry->firstBytes.size()));
    const std::optional<std::string> head = ReadStoredHead(entry->readFile.get(), keyLine, known);
    // Without a head to go by, the origin is asked without condition.
    if (!head) return false;
    const std::string_view lines(*head);
    size_t start = 0;
    while (start < lines.size()) {
        const size_t end = std::min(lines.find('\n', start), lines.size());
        const std::string_view line = lines.substr(start, end - start);
        start = end + 1;
        if (line.empty() || line == "\r") break;
        if (StrStartsWithNoCase(line, "Last-Modified:")) {
            text = Trim(line.substr(14));
            break;
        }
        if (StrStartsWithNoCase(line, "Date:")) text = Trim(line.substr(5));
    }
    struct stat info {};
    if (text.empty() && ::fstat(entry->readFile.get(), &info) == 0) {
        text = FormatHttpDate(info.st_mtime);
        time = info.st_mtime;
    }
    if (text.size() > kMaxDateText) text.resize(kMaxDateText);
    return !text.empty();
}

bool CProxyCache::ParseHttpDate(const std::string& text, time_t& time, int64_t* length) {
    const size_t semicolon = text.find(';');
    const std::string date = text.substr(0, semicolon);
    size_t pos = date.find(' ');
    if (pos == std::string::npos) return false;
    while (pos < date.size() && date[pos] == ' ') ++pos;
    struct tm fields {};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!ReadNumber(date, pos, day) || !Expect(date, pos, ' ')) return false;
    const size_t monthEnd = date.find(' ', pos);
    if (monthEnd == std::string::npos) return false;
    const int month = MonthNumber(date.substr(pos, monthEnd - pos));
    if (month < 0) return false;
    pos = monthEnd + 1;
    if (!ReadNumber(date, pos, year) || !Expect(date, pos, ' ') || !ReadNumber(date, pos, hour) ||
        !Expect(date, pos, ':') || !ReadNumber(date, pos, minute) || !Expect(date, pos, ':') ||
        !ReadNumber(date, pos, second))
        return false;
    if (day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 || year < 1970 || year > 9999) return false;
    fields.tm_mday = day;
    fields.tm_mon = month;
    fields.tm_year = year - 1900;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    // The dates are GMT; cached and client dates go through the same conversion.
    const time_t converted = timegm(&fields);
    if (converted == static_cast<time_t>(-1)) return false;
    time = converted;
    if (!length) return true;
    const std::string rest(semicolon == std::string::npos ? std::string_view() : Trim(std::string_view(text).substr(semicolon + 1)));
    if (!StrStartsWithNoCase(rest, "Length")) {
        *length = -1;
        return true;
    }
    const size_t equals = rest.find('=');
    if (equals == std::string::npos) return false;
    *length = std::strtoll(rest.c_str() + equals + 1, nullptr, 10);
    return true;
}

bool CProxyCache::PrepareConditionalRequest(ProxyCacheEntry* entry, std::string& value) {
    if (!entry || entry->noCache) return false;
    if (!entry->existed) return false;
    time_t cached = 0;
    std::string cachedText;
    if (!GetCachedDate(entry, cached, cachedText)) return false;
    const bool cachedParsed = ParseHttpDate(cachedText, cached) || cached != 0;
    if (!value.empty()) {
        time_t client = 0;
        std::string clientText = value.substr(0, kMaxDateText);
        if (cachedParsed && ParseHttpDate(clientText, client)) {
            if (cached < client) return false;
            if (cached == client) entry->answer304 = true;
        }
    }
    value = cachedText;
    entry->conditional = true;
    return true;
}

bool CProxyCache::Storable(const ProxyCacheEntry& entry, const std::string& head) {
    const CacheControl directives = CacheControl::FromHead(head, "Cache-Control");
    if (directives.Has("no-store") || directives.Has("private") || directives.Has("no-cache") ||
        CacheControl::FromHead(head, "Pragma").Has("no-cache"))
        return false;
    // A cookie is one user's (Set-Cookie2 is the older form of the same);
    // one URL with several bodies would hand out the wrong one. Names are
    // matched with any blank before the colon as well.
    static constexpr const char* kPersonal[] = {"Set-Cookie", "Set-Cookie2", "Vary"};
    std::string value;
    if (std::any_of(std::begin(kPersonal), std::end(kPersonal),
                    [&](const char* name) { return HttpBodyFraming::FindField(head, name, value); }))
        return false;
    // Where its body ends is a guess: what is stored may hold the start of another answer.
    if (HttpBodyFraming::FramingIsFaulty(head)) return false;
    // An answer to a user who proved who they are is theirs unless the origin says otherwise.
    return !entry.sentCredentials || directives.Has("public");
}

bool CProxyCache::SetResponseHeader(ProxyCacheEntry* entry, int32_t status, const std::string& head) {
    if (!entry) return false;
    // The origin confirmed the copy asked about: nothing of its answer is stored.
    const bool confirmed = status == 304 && entry->conditional;
    entry->status = !confirmed && status == 200 && !Storable(*entry, head) ? 0 : status;
    return confirmed;
}

bool CProxyCache::Store(ProxyCacheEntry*& entry, const char* bytes, size_t count) {
    if (!entry) return true;
    if (entry->status != 200) {
        Abandon(entry);
        return false;
    }
    if (!entry->started) {
        if (!ClaimWriting(*entry)) {
            Abandon(entry);
            return false;
        }
        entry->writeFile.reset(::open(entry->TempPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        if (!entry->writeFile || !platform::WriteAll(entry->writeFile.get(), entry->key + "\r\n")) {
            Abandon(entry);
            return false;
        }
    }
    size_t offset = 0;
    if (!entry->headDone) {
        // The head may come in several pieces: its end is looked for in what is gathered.
        const size_t before = entry->gatheredHead.size();
        entry->gatheredHead.append(bytes, count);
        const size_t end = HttpHeadEnd::Of(entry->gatheredHead).After();
        if (end == std::string::npos) {
            if (entry->gatheredHead.size() > kMaxHeadBytes) {
                Abandon(entry);
                return false;
            }
            return true;
        }
        entry->gatheredHead.resize(end);
        offset = end - before;
        entry->headDone = true;
        entry->headBytes = entry->key.size() + 2 + end;
        if (!entry->framing.FrameResponse(entry->gatheredHead, 200, "GET") ||
            !platform::WriteAll(entry->writeFile.get(), entry->gatheredHead)) {
            Abandon(entry);
            return false;
        }
    }
    // Bytes beyond the framed end belong to no response.
    const size_t body = entry->framing.Consume(bytes + offset, count - offset);
    if (entry->framing.Failed()) {
        Abandon(entry);
        return false;
    }
    entry->bodyBytes += body;
    if (entry->bodyBytes > m_Settings.maxFileBytes || entry->headBytes + entry->bodyBytes > UINT32_MAX) {
        Complete(entry);
        return false;
    }
    if (body && !platform::WriteAll(entry->writeFile.get(), std::string_view(bytes + offset, body))) {
        Abandon(entry);
        return false;
    }
    if (entry->framing.Done()) {
        Complete(entry);
        return false;
    }
    return true;
}

bool CProxyCache::ReadCached(ProxyCacheEntry* entry, char* buffer, size_t& length, bool& done) {
    if (!entry) return false;
    if (entry->answer304) {
        const int written = std::snprintf(buffer, length, "HTTP/%1.1f 304 NotModified\r\n\r\n", entry->version / 10.0);
        length = written > 0 ? std::min<size_t>(static_cast<size_t>(written), length) : 0;
        done = true;
        entry->readDone = true;
        return true;
    }
    if (entry->readDone) return false;
    done = false;
    if (entry->readOffset == 0) {
        if (!entry->readFile) entry->readFile.reset(::open(entry->filePath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!entry->readFile) return false;
        entry->readOffset = entry->key.size() + 2;
    }
    uint64_t size = 0;
    ssize_t got = 0;
    if (entry->wholeFileRead) {
        // The look-up read the whole copy: it is served from memory.
        size = entry->firstBytes.size();
        got = static_cast<ssize_t>(std::min<uint64_t>(length, size - std::min(size, entry->readOffset)));
        if (got > 0) std::memcpy(buffer, entry->firstBytes.data() + entry->readOffset, static_cast<size_t>(got));
    } else {
        struct stat info {};
        if (::fstat(entry->readFile.get(), &info) != 0) return false;
        size = static_cast<uint64_t>(info.st_size);
        got = ::pread(entry->readFile.get(), buffer, length, static_cast<off_t>(entry->readOffset));
    }
    if (got <= 0) {
        entry->readDone = true;
        return false;
    }
    length = static_cast<size_t>(got);
    entry->readOffset += length;
    if (entry->readOffset >= size) {
        entry->readDone = true;
        done = true;
    }
    return true;
}

ProxyCacheEntry* CProxyCache::WriterOf(uint32_t hash, const std::string& path) const {
    for (ProxyCacheEntry* open : m_Open)
        if (open->started && open->hash == hash && open->filePath == path) return open;
    return nullptr;
}

bool CProxyCache::ClaimWriting(ProxyCacheEntry& entry) {
    std::lock_guard lock(m_Lock);
    if (WriterOf(entry.hash, entry.filePath)) return false;
    entry.started = true;
    // A writer that ended since the look-up may have made the file: the
    // index then has its record already.
    if (!entry.existed) entry.existed = ::access(entry.filePath.c_str(), F_OK) == 0;
    return true;
}

void CProxyCache::Unlist(ProxyCacheEntry* entry) { m_Open.remove(entry); }

bool CProxyCache::Listed(ProxyCacheEntry* entry) {
    return std::find(m_Open.begin(), m_Open.end(), entry) != m_Open.end();
}

void CProxyCache::Free(ProxyCacheEntry*& entry) {
    delete entry;
    entry = nullptr;
}

void CProxyCache::QueueChange(int64_t change) {
    if (change) m_SizeChanges.push_back(change);
}

bool CProxyCache::DeleteFile(const std::string& path) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
        std::this_thread::sleep_for(kPoll);
    }
    return false;
}

void CProxyCache::DropOldCopy(ProxyCacheEntry& entry) {
    uint32_t oldSize = 0;
    if (DeleteFile(entry.filePath) && m_Index->RemoveEntry(entry.FileName(), &oldSize))
        QueueChange(-static_cast<int64_t>(oldSize));
}

bool CProxyCache::Complete(ProxyCacheEntry*& entry) {
    if (!entry) return false;
    std::lock_guard lock(m_Lock);
    if (!Listed(entry)) return false;
    Unlist(entry);
    const uint64_t size = entry->headBytes + entry->bodyBytes;
    const bool tooBig = entry->bodyBytes > m_Settings.maxFileBytes;
    const bool tooSmall = m_Settings.minFileBytes && entry->bodyBytes && entry->bodyBytes < m_Settings.minFileBytes;
    // Whole: its framed end was reached, or it runs to the close and the origin closed.
    const bool whole = entry->headDone && (entry->framing.Done() ||
                                           entry->framing.GetKind() == HttpBodyFraming::Kind::UntilClose);
    if (entry->started) {
        entry->writeFile.reset();
        if (tooBig || tooSmall || !whole) {
            DeleteFile(entry->TempPath());
            if ((tooBig || tooSmall) && entry->existed) DropOldCopy(*entry);
        } else if (::rename(entry->TempPath().c_str(), entry->filePath.c_str()) != 0) {
            DeleteFile(entry->TempPath());
        } else if (entry->existed) {
            int64_t change = 0;
            if (m_Index->UpdateEntry(entry->FileName(), change, static_cast<uint32_t>(size))) QueueChange(change);
        } else if (m_Index->AddEntry(entry->FileName(), static_cast<uint32_t>(size))) {
            QueueChange(static_cast<int64_t>(size));
        }
    } else if (entry->existed) {
        int64_t change = 0;
        if (m_Index->UpdateEntry(entry->FileName(), change, 0)) QueueChange(change);
    }
    Free(entry);
    return true;
}

bool CProxyCache::Abandon(ProxyCacheEntry*& entry) {
    if (!entry) return false;
    std::lock_guard lock(m_Lock);
    if (!Listed(entry)) return false;
    Unlist(entry);
    if (entry->started) {
        entry->writeFile.reset();
        // Only the unfinished copy goes; the key's file (if any) stays as it was.
        DeleteFile(entry->TempPath());
    }
    Free(entry);
    return true;
}

bool CProxyCache::HasOpenEntryFor(const std::string& path) {
    std::lock_guard lock(m_Lock);
    for (ProxyCacheEntry* open : m_Open)
        if (open->filePath == path) return true;
    return false;
}

void CProxyCache::Run() {
    pthread_setname_np(pthread_self(), "Cache Thread");
    try {
        RunGuarded();
    } catch (const std::exception&) {
        g_LogFile.AddLine("Server.log", CLanguage::GetText(5, "Unbekannter Fehler aufgetreten."));
        m_Enabled = false;
    } catch (...) {
        g_LogFile.AddLine("Server.log", CLanguage::GetText(5, "Unbekannter Fehler aufgetreten."));
        m_Enabled = false;
    }
}

void CProxyCache::RunGuarded() {
    auto rebuild = [this](int64_t& total) {
        m_Enabled = false;
        while (!m_Stop && OpenEntries() != 0) std::this_thread::sleep_for(kPoll);
        const bool rebuilt = m_Index->RebuildIndex();
        if (rebuilt) total = m_Index->GetCacheSize();
        m_Enabled = rebuilt;
    };
    int64_t total = 0;
    if (m_Index->created)
        rebuild(total);
    else
        total = m_Index->GetCacheSize();
    while (!m_Stop) {
        std::this_thread::sleep_for(kPoll);
        if (!m_Enabled) continue;
        if (m_Index->created) rebuild(total);
        {
            std::lock_guard lock(m_Lock);
            for (int64_t change : m_SizeChanges) total += change;
            m_SizeChanges.clear();
        }
        // Every file over the limit goes in this round: one per round could
        // not keep up with a proxy that adds more files than rounds pass.
        while (!m_Stop && m_Settings.maxCacheBytes != 0 && total > static_cast<int64_t>(m_Settings.maxCacheBytes)) {
            const int64_t before = total;
            if (!EvictOldest(total)) {
                m_Enabled = false;
                g_LogFile.AddLine("Server.log", "Proxy-Cache angehalten.");
                break;
            }
            // A file that could not be deleted is tried again next round.
            if (total >= before) break;
        }
    }
}

bool CProxyCache::EvictOldest(int64_t& total) {
    std::string name;
    uint32_t size = 0;
    if (!m_Index->GetOldestFile(name, size)) return false;
    const std::string path = m_Settings.cacheDir + "/" + name;
    {
        std::lock_guard lock(m_Lock);
        m_Evicting = path;
    }
    // Only entries on this very file are waited for; everyone else goes on caching.
    while (!m_Stop && HasOpenEntryFor(path)) std::this_thread::sleep_for(kPoll);
    if (!DeleteFile(path)) {
        // A file that stays keeps its record, behind the others: the next
        // oldest goes meanwhile.
        int64_t unchanged = 0;
        m_Index->UpdateEntry(name, unchanged, 0);
    } else if (m_Index->RemoveEntry(name)) {
        total -= size;
    }
    std::lock_guard lock(m_Lock);
    m_Evicting.clear();
    return true;
}
