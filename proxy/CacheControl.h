#pragma once
// The directives of Cache-Control (or Pragma) field values: a comma list of
// names, each with an optional argument, a token or a quoted string. Names
// compare without regard to case; a field may come on several lines.
#include <string>
#include <string_view>
#include <vector>

class CacheControl {
public:
    // The directives of one field value.
    static CacheControl FromValue(std::string_view value);
    // The directives of every `field` line ("Cache-Control" or "Pragma") of a
    // message head.
    static CacheControl FromHead(std::string_view head, std::string_view field);

    bool Has(std::string_view name) const;

private:
    void Add(std::string_view value);

    // Lower-case names; no rule here needs an argument, but arguments are
    // read so a quoted comma never starts a directive.
    std::vector<std::string> m_Names;
};
