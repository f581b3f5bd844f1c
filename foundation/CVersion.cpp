/*
 * Brings the build's version text into a four-part form once, at construction; the getter then
 * hands out that stored text.
 */
#include "foundation/CVersion.h"

#ifndef IXTA_VERSION
#define IXTA_VERSION ""
#endif

CVersion::CVersion() : version_(FourPartVersion(IXTA_VERSION)) {}

std::string CVersion::FourPartVersion(std::string_view buildVersion) {
    if (buildVersion.empty())
        return {};
    std::string version;
    int parts = 0;
    for (size_t pos = 0; parts < 4 && pos <= buildVersion.size(); ++parts) {
        size_t dot = buildVersion.find('.', pos);
        if (dot == std::string_view::npos)
            dot = buildVersion.size();
        if (parts > 0)
            version += '.';
        const std::string_view part = buildVersion.substr(pos, dot - pos);
        version += part.empty() ? std::string_view("0") : part;
        // After the last part pos is one past the end, which stops the loop: "2.0" leaves with pos
        // 4 and two parts.
        pos = dot + 1;
    }
    for (; parts < 4; ++parts)
        version += ".0";
    return version;
}
