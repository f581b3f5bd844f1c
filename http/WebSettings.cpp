#include "http/WebSettings.h"

#include "foundation/WebAliasEntry.h"
#include "foundation/WebHostEntry.h"

namespace {

std::string ValueOr(const ConfigSection& section, const char* key) {
    const std::string* value = section.Find(key);
    return value ? *value : std::string();
}

} // namespace

WebSettings::WebSettings(ConfigStore& config)
    : hosts_(config, WebHostEntry::kSection), programs_(config, "EXECUTE"), mimeTypes_(config, "MIMETYPE") {
    const ConfigSection server(config, kServerSection);
    httpBase_ = ValueOr(server, "HttpBaseDir");
    httpsBase_ = ValueOr(server, "HttpsBaseDir");
    AddAliases(kServerSection, server);
    for (const ConfigSection::Entry& host : hosts_.Entries())
        AddAliases(host.first, ConfigSection(config, host.first.c_str()));
}

// A key named twice answers with its first line, as the store does. Host
// names that differ in case only name the same section.
void WebSettings::AddAliases(const std::string& section, const ConfigSection& lines) {
    const auto [place, added] = aliases_.try_emplace(section);
    if (!added) return;
    for (const ConfigSection::Entry& line : lines.Entries()) {
        if (line.first.rfind(WebAliasEntry::kKeyPrefix, 0) != 0) continue;
        const WebAliasEntry entry = WebAliasEntry::Parse(*lines.Find(line.first));
        if (entry.IsAlias()) place->second.push_back({entry.alias, entry.folder});
    }
}

const std::string* WebSettings::AliasFolder(const std::string& section, const std::string& segment) const {
    if (segment.empty()) return nullptr;
    const auto found = aliases_.find(section);
    if (found == aliases_.end()) return nullptr;
    for (const Alias& alias : found->second)
        if (alias.name == segment) return &alias.folder;
    return nullptr;
}
