/*
 * Gathers the web server's settings in the constructor, so that requests find folders and aliases
 * already converted. The server's own section gives the base folders, standard documents and
 * server aliases; then each virtual host adds its aliases and, unless it forwards, its root
 * folder. Look-ups afterwards change nothing and hand out pointers into this object, which are
 * valid only while it lives.
 */
#include "http/WebSettings.h"

#include "foundation/WebAliasEntry.h"
#include "foundation/WebHostEntry.h"
#include "platform/FileSystemNames.h"

namespace {

std::string ValueOr(const ConfigSection& section, const char* key) {
    const std::string* value = section.Find(key);
    return value ? *value : std::string();
}

} // namespace

WebSettings::WebSettings(ConfigStore& config)
    : hosts_(config, WebHostEntry::kSection), programs_(config, "EXECUTE"), mimeTypes_(config, "MIMETYPE") {
    const ConfigSection server(config, kServerSection);
    httpBase_ = platform::SettingPath(ValueOr(server, "HttpBaseDir"));
    httpsBase_ = platform::SettingPath(ValueOr(server, "HttpsBaseDir"));
    serverAliases_ = AliasesOf(server);
    orgStatusCodes_ = ConfigStore::LongValue(ValueOr(server, "OrgStatusCodes")) == 1;
    if (ConfigStore::LongValue(ValueOr(server, "UseStdDokumente")) == 1) {
        std::string list = ValueOr(server, "StdDokumente");
        ConfigStore::SplitConfigList(list, standardDocuments_);
        for (std::string& name : standardDocuments_) name = platform::FileSystemText(name);
    }
    // Host names that differ in case only name the same section.
    for (const ConfigSection::Entry& host : hosts_.Entries()) {
        // The first spelling wins: after "Shop", an entry "SHOP" is skipped whole, so neither its
        // aliases nor its root are taken.
        if (hostAliases_.count(host.first)) continue;
        hostAliases_.emplace(host.first, AliasesOf(ConfigSection(config, host.first.c_str())));
        const WebHostEntry entry = WebHostEntry::Parse(host.second);
        if (!entry.Forwards()) hostRoots_.emplace(host.first, platform::SettingPath(entry.root));
    }
}

// A key named twice answers with its first line, as the store does.
std::vector<WebSettings::Alias> WebSettings::AliasesOf(const ConfigSection& lines) {
    std::vector<Alias> aliases;
    for (const ConfigSection::Entry& line : lines.Entries()) {
        if (line.first.rfind(WebAliasEntry::kKeyPrefix, 0) != 0) continue;
        const WebAliasEntry entry = WebAliasEntry::Parse(*lines.Find(line.first));
        // The name as a browser sends it (UTF-8), like the folder's.
        if (entry.IsAlias())
            aliases.push_back({platform::FileSystemText(entry.alias), platform::SettingPath(entry.folder)});
    }
    return aliases;
}

const std::string* WebSettings::AliasFolder(const std::string* host, std::string_view segment) const {
    if (segment.empty()) return nullptr;
    if (!host) return FolderOf(serverAliases_, segment);
    const auto found = hostAliases_.find(*host);
    // A named host never falls back to the server's aliases, whether it is unknown or merely lacks
    // this one.
    return found == hostAliases_.end() ? nullptr : FolderOf(found->second, segment);
}

const std::string* WebSettings::FolderOf(const std::vector<Alias>& aliases, std::string_view segment) {
    // Names are compared byte for byte, so case counts here, unlike in host names; of equal
    // aliases the first in the section answers.
    for (const Alias& alias : aliases)
        if (alias.name == segment) return &alias.folder;
    return nullptr;
}
