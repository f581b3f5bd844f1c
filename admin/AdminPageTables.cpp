/*
 * Maps page names to configuration sections through two constant tables that are searched from top
 * to bottom. A page can stand in both, as admin/email_usergroupedit does, and then has an entry to
 * edit as well as members to list. The finders return a pointer into the table, valid for the
 * whole run and not to be freed, or null for a page without a row.
 */
#include "admin/AdminPageTables.h"

#include "admin/AdminText.h"
#include "foundation/MailUserEntry.h"
#include "foundation/StringHelpers.h"

namespace {

// The search stops at the first hit, so a page name may stand here only once. A row can name
// several sections separated by '/', as admin/email_users_einfach_anlegen does.
const EditPageRow kEditPages[] = {
    {"admin/rasparameter_edit", "RASPARAMETER", ""},
    {"admin/extra_tcpgateway", "TCPGATEWAY", ""},
    {"admin/extra_udpgateway", "UDPGATEWAY", ""},
    {"admin/user_rights_edit", "USERRIGHTSENTRYS", ""},
    {"admin/virtuellen_host_anlegen", "HTTPHOST", ""},
    {"admin/virtuelles_hostverzeichnis_anlegen", "$Host", ""},
    {"admin/virtuelles_verzeichnis_anlegen", "HTTPSERVER", ""},
    {"admin/execute_anlegen", "EXECUTE", ""},
    {"admin/ftp_user_anlegen", "FTPUSER", ""},
    {"admin/dhcp_server", "", ""},
    {"admin/dns_server_edit", "DNSUMLEITUNG", ""},
    {"admin/newsgroup_edit", "@", "Groups.adb"},
    {"admin/news_import", "@IMPORTNEWSGROUP", "Import.adb"},
    {"admin/newsuser_edit", "", ""},
    {"admin/isp_pop3_server_anlegen", "POP3SERVERS", ""},
    {"admin/isp_smtp_server_anlegen", "SMTPSERVER", ""},
    {"admin/emailbenutzer_anlegen", "MAILUSER", ""},
    {"admin/email_users_einfach_anlegen", "MAILUSER/POP3SERVERS/SMTPSERVER", ""},
    {"admin/email_usergroupedit", "MAILUSERGROUP", ""},
    {"admin/umleitungs_edit", "UMLEITUNG", ""},
    {"admin/email_alias_edit", "", ""},
    {"admin/passwort/htpasswd", "", ""},
    {"email/umleitung_user", "UMLEITUNG", ""},
    {"email/responder", "MAILUSER", ""},
};

const MembersRow kMembers[] = {
    {"admin/bcc_send_edit", "BCCSEND", nullptr},
    {"admin/bcc_recive_edit", "BCCRECIVE", nullptr},
    {"admin/email_usergroupedit", "MAILUSERGROUP", MailUserEntry::kSection},
};

} // namespace

const EditPageRow* FindEditPage(const std::string& page) {
    for (const EditPageRow& row : kEditPages)
        if (StrEqualsNoCase(row.page, page)) return &row;
    return nullptr;
}

const MembersRow* FindMembersRow(const std::string& page) {
    // Unlike in FindEditPage, a page name typed in other letter case finds no row here.
    for (const MembersRow& row : kMembers)
        if (page == row.page) return &row;
    return nullptr;
}
