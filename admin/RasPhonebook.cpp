#include "admin/RasPhonebook.h"

#include "platform/Dialer.h"

bool ListRasPhonebookEntries(std::vector<std::string>& names) {
    // A dialer of its own for each listing, as the daemon's may be busy dialling.
    const std::unique_ptr<platform::Dialer> dialer = platform::MakeDialer();
    std::vector<std::string> found;
    if (!dialer || !dialer->ListEntries(found)) return false;
    names.insert(names.end(), found.begin(), found.end());
    return true;
}
