#pragma once
// What the web server's requests read from the settings, taken at once:
// the web roots, the virtual hosts with the folder aliases of each, and the
// programs and MIME types of file extensions. Names are found without
// regard to case, as the settings store finds them.
#include "foundation/ConfigSection.h"

#include <string>
#include <unordered_map>
#include <vector>

class WebSettings {
public:
    static constexpr const char* kServerSection = "HTTPSERVER";

    explicit WebSettings(ConfigStore& config);

    // "HttpsBaseDir" for the TLS server, else "HttpBaseDir"; empty when unset.
    const std::string& BaseDir(bool tls) const { return tls ? httpsBase_ : httpBase_; }
    // The [HTTPHOST] entry of the host; null when it has none.
    const std::string* HostEntry(const std::string& host) const { return hosts_.Find(host); }
    // The folder of the first alias named `segment` among the "Dir" keys of
    // the section ([HTTPSERVER] or a virtual host's own); null when none is.
    const std::string* AliasFolder(const std::string& section, const std::string& segment) const;
    // The [EXECUTE] program and the [MIMETYPE] type of an extension (no dot).
    const std::string* Program(const std::string& extension) const { return programs_.Find(extension); }
    const std::string* MimeType(const std::string& extension) const { return mimeTypes_.Find(extension); }

private:
    struct Alias {
        std::string name;
        std::string folder;
    };
    void AddAliases(const std::string& section, const ConfigSection& lines);

    std::string httpBase_;
    std::string httpsBase_;
    ConfigSection hosts_;
    ConfigSection programs_;
    ConfigSection mimeTypes_;
    // By the section's name.
    std::unordered_map<std::string, std::vector<Alias>, NoCaseHash, NoCaseEqual> aliases_;
};
