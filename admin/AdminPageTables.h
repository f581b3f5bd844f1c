#pragma once
// Which configuration entry an edit page shows, and which pages list the
// members of an entry.
#include <string>

struct EditPageRow {
    const char* page;     // compared without regard to case
    const char* section;  // "$param": named by a parameter; "@[SECTION]": a news data line first
    const char* dataFile; // the news data file of an "@" section, or ""
};

struct MembersRow {
    const char* page; // compared exactly
    const char* section;
    const char* memberSection; // MailUserEntry::kSection: members show as their users' addresses; or null
};

const EditPageRow* FindEditPage(const std::string& page);
const MembersRow* FindMembersRow(const std::string& page);
