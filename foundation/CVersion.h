#pragma once
// The program's version text for the start-up log line, the "Server:"
// header and SERVER_SOFTWARE. It comes from the build's project version,
// given in the four-part form "major.minor.patch.build".
#include <string>
#include <string_view>

class CVersion {
public:
    CVersion();
    virtual ~CVersion() = default;

    // Empty when the build carries no version.
    const std::string& GetFileVersion() const { return version_; }

    // "2.0" becomes "2.0.0.0"; parts beyond the fourth are dropped; an empty
    // text stays empty.
    static std::string FourPartVersion(std::string_view buildVersion);

private:
    std::string version_;
};
