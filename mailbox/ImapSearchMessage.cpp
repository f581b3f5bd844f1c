/*
 * Reads a message's facts from its file when they are first needed. Size and header fields are
 * kept in the object, while the body is read anew by each Contains call that gets that far.
 * FieldValues asks the shared header cache first and falls back to Fields, passing on what it
 * found.
 */
#include "mailbox/ImapSearchMessage.h"

#include "foundation/StringHelpers.h"
#include "mail/EncodedWords.h"
#include "mailbox/ImapSearch.h"
#include "mailbox/MessageLines.h"

#include <filesystem>

uint64_t ImapSearchMessage::Size() {
    if (!size_) {
        std::error_code error;
        const auto size = std::filesystem::file_size(path_, error);
        // A file whose size can't be had counts with the size in its index row.
        size_ = error ? static_cast<uint64_t>(entry_.Size) : static_cast<uint64_t>(size);
    }
    return *size_;
}

const std::vector<std::pair<std::string, std::string>>& ImapSearchMessage::Fields() {
    if (fields_) return *fields_;
    // Filled before reading, so a failed read leaves an empty list and is not repeated by this
    // object.
    fields_.emplace();
    auto& fields = *fields_;
    fieldsRead_ = ReadMessageLines(path_, [&fields](std::string_view line, uint64_t) {
        if (line.empty()) return false;
        if ((line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back().second.append(line);
            return true;
        }
        const size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        std::string name(line.substr(0, colon));
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
        fields.emplace_back(std::move(name), std::string(line.substr(colon + 1)));
        return true;
    });
    return fields;
}

const ImapHeaderCache::Values& ImapSearchMessage::FieldValues(const std::string& name) {
    // The shared pointer keeps the answered list alive while the caller uses it, until the next
    // call replaces it.
    if (headers_ && (values_ = headers_->Find(entry_, name))) return *values_;
    auto values = std::make_shared<ImapHeaderCache::Values>();
    for (const auto& [field, value] : Fields())
        if (StrEqualsNoCase(field, name)) values->push_back(value);
    values_ = values;
    // A file that could not be read is tried again by the next search.
    if (headers_ && fieldsRead_) headers_->Keep(entry_, name, std::move(values));
    return *values_;
}

bool ImapSearchMessage::Contains(const std::string& folded, bool header) {
    if (header)
        for (const auto& [name, value] : Fields())
            if (ImapSearch::ContainsFolded(EncodedWords::Decode(value), folded) ||
                ImapSearch::ContainsFolded(name, folded))
                return true;
    bool inBody = false;
    bool found = false;
    // The blank line ends the header. Lines are tested singly, so a text running over a line break
    // is not found; the first hit stops the reading.
    ReadMessageLines(path_, [&](std::string_view line, uint64_t) {
        if (!inBody) {
            inBody = line.empty();
            return true;
        }
        found = ImapSearch::ContainsFolded(line, folded);
        return !found;
    });
    return found;
}
