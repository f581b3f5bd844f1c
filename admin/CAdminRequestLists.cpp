// List tables and option lists of the list and edit pages. The pages that
// use them are not part of this build yet: the markers write nothing.
#include "admin/CAdminRequest.h"

void CAdminRequest::ExpandTable(const std::string&) {}

void CAdminRequest::ExpandOption(const std::string&) {}
