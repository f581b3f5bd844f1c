#pragma once
// The administration pages' checks (the FieldCheckRows and whatever else
// FindFieldFaults judges) applied to one key of "Ixta.ini" changed outside
// the pages, as ixta-ini does: a value the pages refuse is refused there too.
#include <string>
#include <vector>

// What the pages would refuse in the key's value, or in the key or section
// name where a page takes those from a field, each fault once, named by its
// key and section. Every form that stores the key from one field of its own
// is checked as if it were posted with each such field holding what
// g_AdminConfig holds now (the key's new value among them), so that checks
// comparing a form's fields with each other hold too. Empty when nothing.
std::vector<std::string> FindSettingFaults(const std::string& section, const std::string& key);

// Whether the pages store the key as a switch, 1 or 0: from one check box,
// or as a choice of the SNTP page's schedule.
bool IsStoredAsSwitch(const std::string& section, const std::string& key);
