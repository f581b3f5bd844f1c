// The library's own form tables. The administration pages that fill them
// are not part of this build yet: every form is unknown and changes nothing.
#include "admin/FormTables.h"

const AdminTables& InstalledAdminTables() {
    static const AdminTables tables{};
    return tables;
}
