#pragma once
// What the web server's requests read from the settings, taken at once:
// the web roots, the virtual hosts with the folder aliases of each, and the
// programs and MIME types of file extensions. Names are found without
// regard to case, as the settings store finds them.
#include "foundation/ConfigSection.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class WebSettings {
public:
    static constexpr const char* kServerSection = "HTTPSERVER";

    explicit WebSettings(ConfigStore& config);

    // "HttpsBaseDir" for the TLS server, else "HttpBaseDir", as a native
    // path; empty when unset.
    const std::string& BaseFolder(bool tls) const { return tls ? httpsBase_ : httpBase_; }
    // The [HTTPHOST] entry of the host; null when it has none. Most servers
    // have no virtual hosts: their requests' host names are not looked up.
    const std::string* HostEntry(const std::string& host) const {
        return hosts_.Entries().empty() ? nullptr : hosts_.Find(host);
    }
    // The root folder, as a native path, of a virtual host whose entry names
    // one (taken when the settings are read, not for each request); null
    // when the host has no entry or forwards its requests.
    const std::string* HostRoot(const std::string& host) const {
        const auto found = hostRoots_.find(host);
        return found == hostRoots_.end() ? nullptr : &found->second;
    }
    // The folder, as a native path, of the first alias named `segment` among
    // the "Dir" keys of the virtual host's own section, or of [HTTPSERVER]
    // when `host` is null; null when none is.
    const std::string* AliasFolder(const std::string* host, std::string_view segment) const;
    // The [EXECUTE] program and the [MIMETYPE] type of an extension (no dot).
    const std::string* Program(const std::string& extension) const { return programs_.Find(extension); }
    const std::string* MimeType(const std::string& extension) const { return mimeTypes_.Find(extension); }
    // The documents a folder's URL is answered with, in order: "StdDokumente"
    // while "UseStdDokumente" is 1, else none.
    const std::vector<std::string>& StandardDocuments() const { return standardDocuments_; }
    // "OrgStatusCodes" is 1: message pages keep their status.
    bool OrgStatusCodes() const { return orgStatusCodes_; }

private:
    struct Alias {
        std::string name;
        std::string folder;
    };
    static std::vector<Alias> AliasesOf(const ConfigSection& lines);
    static const std::string* FolderOf(const std::vector<Alias>& aliases, std::string_view segment);

    std::string httpBase_;
    std::string httpsBase_;
    std::vector<std::string> standardDocuments_;
    bool orgStatusCodes_ = false;
    ConfigSection hosts_;
    ConfigSection programs_;
    ConfigSection mimeTypes_;
    std::vector<Alias> serverAliases_;
    // By the virtual host's name.
    std::unordered_map<std::string, std::vector<Alias>, NoCaseHash, NoCaseEqual> hostAliases_;
    std::unordered_map<std::string, std::string, NoCaseHash, NoCaseEqual> hostRoots_;
};
