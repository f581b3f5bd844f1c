#pragma once
// The registrable domain of a host name ("shop.example.co.uk" is of
// "example.co.uk"): the part one organisation owns, below the suffixes under
// which anybody registers names (co.uk, com.au, github.io). The resolver tells
// by it which names hang alike; a suffix itself is nobody's domain.
//
// The rules are the public suffix list's, one a line: a suffix ("co.uk"), a
// wildcard ("*.ck": every label under ck is a suffix) or an exception to a
// wildcard ("!www.ck": a registrable domain after all); "//" starts a comment.
// The longest matching rule wins, an exception over every other; a name no
// rule matches has its last label as suffix. Without the list, a small
// built-in table covers the common second-level labels of country domains.
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

class PublicSuffixes {
public:
    static constexpr const char* kListPath = "/usr/share/publicsuffix/public_suffix_list.dat";

    // The built-in table alone.
    PublicSuffixes() = default;
    // The rules of the list's text.
    static PublicSuffixes FromText(std::string_view text);
    // The list at `path`; the built-in table when it can't be read.
    static PublicSuffixes FromFile(const std::string& path);
    // The process's, read from kListPath at the first call (the daemon's start).
    static const PublicSuffixes& Process();

    // The registrable domain of a host name, in small letters and without a
    // final dot; empty for an address, a single label, a malformed name and a
    // public suffix itself.
    std::string RegistrableDomain(std::string_view name) const;
    bool FromList() const { return m_FromList; }

private:
    // How many of the name's last labels (each starting at `starts`) form
    // its public suffix, by the list or by the built-in table.
    size_t ListSuffixLabels(const std::string& name, const std::vector<size_t>& starts) const;
    static size_t BuiltInSuffixLabels(const std::string& name, const std::vector<size_t>& starts);

    bool m_FromList = false;
    std::unordered_set<std::string> m_Rules;
    // Of "*.ck", "ck".
    std::unordered_set<std::string> m_Wildcards;
    // Of "!www.ck", "www.ck".
    std::unordered_set<std::string> m_Exceptions;
};
