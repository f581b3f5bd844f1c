#pragma once
// The dial-up phone book as the pages list it.
#include <string>
#include <vector>

// The names of the dialer's phone-book entries, appended; false when there is
// no dialer or its entries can't be listed.
bool ListRasPhonebookEntries(std::vector<std::string>& names);
