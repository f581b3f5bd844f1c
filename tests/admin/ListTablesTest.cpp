// The list tables and option lists of the administration pages, rendered
// from marker-only templates over a fixture "Ixta.ini".
#include "FakeHost.h"

#include "admin/RowCallbacks.h"

namespace {

// Several entries are there for an edge case: User4 repeats the address of User2 in another case,
// User3 names an SMTP server that does not exist, Team lists a missing member, and the gateway's
// name and host hold quotes and markup.
const char* const kIni =
    "[PORTNUMBERS]\r\nConfigPort=2506\r\n"
    "[SERVERADAPTER]\r\nServerIp=127.0.0.1,192.168.0.1,10.0.0.1\r\n"
    "[HTTPSERVER]\r\nDir=x,y\r\nDir1=/a,www/a\r\nDir2=/b,www/b\r\nHttpBaseDir=www\r\n"
    "[USERRIGHTSENTRYS]\r\nUser1=0,joe,pw,1,1,1,1,1,0,0,1,08:00,17:00,0,,,0,,0,,1\r\nUser1Domains=x\r\n"
    "User2=1,10.0.0.1,,1,1,1,1,1,0,1,0,,,0,,,0,,0,,1\r\n"
    "[MAILUSER]\r\nUser1=zora@example.org,z,pw,Server1,1\r\nUser2=Anna@example.org,a,pw,,0\r\n"
    "User3=bob@example.org,b,pw,Missing\r\nUser4=anna@EXAMPLE.org,dup,pw\r\n"
    "[SMTPSERVER]\r\nServer1=smtp.example.org,1,Pop1\r\nServer2=mail.example.org,2,login\r\n"
    "[POP3SERVERS]\r\nPop1=pop.example.org,zora,pw,-1,User1,1,0\r\nPop2=pop.example.org,anna,pw,0,User2,0,1\r\n"
    "Pop3=pop.example.org,x,pw,7\r\nPop4=pop.example.org,y,pw,1,User1\r\n"
    "[MAILUSERGROUP]\r\nTeam=User2,Gone,User1\r\n"
    "[UMLEITUNG]\r\nzora@example.org=anna@example.org,1,1\r\n"
    "[NEWSSERVER]\r\nNewsBaseDir=news\r\n"
    "[IMPORTNEWSGROUP]\r\nde.test=news.example.org,u,p,0,119\r\n"
    "[TCPGATEWAY]\r\nGate'1\"<x>=8000,<script>alert(1)</script>,80\r\n";

class ListTablesTest : public AdminFolder {
protected:
    void SetUp() override {
        AdminFolder::SetUp();
        WriteIni(kIni);
    }

    // The template lands one folder deeper than its name suggests: page "admin/httpserver" is
    // written to "admin/admin/httpserver.htm". A new host serves each call, so no request state
    // carries over. The extra text must bring its own leading "&".
    std::string Render(const std::string& page, const std::string& text, const std::string& extra = "") {
        Put("admin/" + page + ".htm", text);
        FakeHost host;
        host.query = "load=" + page + extra;
        host.Run();
        return host.body;
    }

    // The cells of every row, "|"-joined, one row a line.
    static std::string Cells(const std::string& html) {
        std::string out;
        size_t at = 0;
        // The search for "<td" without its bracket also finds cells with attributes; the content
        // starts behind the next ">".
        while ((at = html.find("<td", at)) != std::string::npos) {
            const size_t open = html.find('>', at) + 1;
            const size_t close = html.find("</td>", open);
            out += html.substr(open, close - open) + "|";
            at = close;
            const size_t next = html.find("<td", at);
            const size_t rowEnd = html.find("</tr>", at);
            // After the last cell next is npos, the largest size_t, so the closing "</tr>" still
            // counts as nearer and ends that row too.
            if (rowEnd < next) out += "\n";
        }
        return out;
    }
};

TEST_F(ListTablesTest, KeyFiltersAndMarkersWithoutRows) {
    // The 16 characters are the two text cells of the first row, "/a|www/a|", and the start of its
    // link.
    EXPECT_EQ(Cells(Render("admin/httpserver", "<!--tabel2-->")).substr(0, 16), "/a|www/a|<a href");
    const std::string dirs = Render("admin/httpserver", "<!--tabel2-->");
    EXPECT_NE(dirs.find("javascript:Abfrage('6','Dir1');"), std::string::npos);
    EXPECT_NE(dirs.find("javascript:editEntry('5','Dir2');"), std::string::npos);
    // The key "Dir" shares its beginning with Dir1 and Dir2 but must not become a row.
    EXPECT_EQ(dirs.find("'Dir'"), std::string::npos);
    // The brackets show that a marker without rows vanishes and leaves the text around it alone.
    EXPECT_EQ(Render("admin/httpserver", "[<!--tabel1-->]"), "[]");
    EXPECT_EQ(Render("admin/other", "[<!--tabel-->]"), "[]");

    const std::string rights = Render("admin/user_rights", "<!--tabel-->");
    // User1Domains begins like a user key, yet it is a side entry of User1 and gets no row.
    EXPECT_EQ(rights.find("Domains"), std::string::npos);
    // The first item decides what names the user: 0 shows the login "joe", 1 the address 10.0.0.1.
    // The times of joe become the text of the last cell, while User2 has none and is shown as
    // unrestricted.
    EXPECT_NE(rights.find("<td>joe</td>\r\n                <td>&nbsp;</td>\r\n                <td>Werktags 08:00 - 17:00 Uhr</td>"),
              std::string::npos);
    EXPECT_NE(rights.find("<td>10.0.0.1</td>\r\n                <td>&nbsp;</td>\r\n                <td>Uneingeschr"),
              std::string::npos);
}

TEST_F(ListTablesTest, MailUsersSortedByAddress) {
    const std::string table = Render("admin/email_users", "<!--tabel-->", "&sort=A");
    const size_t anna = table.find("Anna@example.org"), bob = table.find("bob@example.org"),
                 zora = table.find("zora@example.org");
    EXPECT_LT(anna, bob);
    EXPECT_LT(bob, zora);
    EXPECT_EQ(table.find("anna@EXAMPLE.org"), std::string::npos); // same address: the first stays
    // Anna is the second entry of the file, yet the cell before her address holds 1, her place in
    // the sorted list.
    EXPECT_NE(table.find("<td>1</td>\r\n                <td>Anna@example.org</td>"), std::string::npos);
    EXPECT_NE(table.find("<td>Lokaler User</td>"), std::string::npos);
    EXPECT_NE(table.find("<font class=\"rot\">"), std::string::npos); // bob's SMTP server is missing
    // The link names the key from the file and not the row number, so sorting cannot lead a delete
    // to another user.
    EXPECT_NE(table.find("delete=User3&amp;form=admin/email_users&amp;aftersubmit=admin/email_users"), std::string::npos);
    const std::string unsorted = Render("admin/email_users", "<!--tabel-->");
    EXPECT_LT(unsorted.find("zora@"), unsorted.find("Anna@"));
    // The simple list shows users with both accounts only.
    const std::string simple = Render("admin/email_users_einfach", "<!--tabel-->");
    // Zora has Server1 for sending and Pop1 for fetching. Anna has Pop2 but an empty SMTP item, so
    // she is left out.
    EXPECT_NE(simple.find("zora@example.org"), std::string::npos);
    EXPECT_EQ(simple.find("Anna@example.org"), std::string::npos);
}

TEST_F(ListTablesTest, Pop3AccountRows) {
    const std::string rows = Cells(Render("admin/pop3_servers", "<!--tabel-->"));
    // The last two items of an account set its two check boxes: Pop1 ends in "1,0", Pop2 in "0,1".
    // The day count is shown as a word for -1 ("Ja") and 0 ("Nie"), and as a plain number for 7.
    EXPECT_NE(rows.find("1|<input type=\"checkbox\" name=\"Pop1\" value=\"ON\" checked>|"
                        "<input type=\"checkbox\" name=\"Pop1Spam\" value=\"ON\">|pop.example.org|zora|Ja|"),
              std::string::npos);
    EXPECT_NE(rows.find("name=\"Pop2Spam\" value=\"ON\" checked>|pop.example.org|anna|Nie|"), std::string::npos);
    EXPECT_NE(rows.find("|pop.example.org|x|7|"), std::string::npos);
}

TEST_F(ListTablesTest, ConfigurationTextIsShownAsText) {
    const std::string row = Render("admin/extra_gateways", "<!--tabel-->");
    EXPECT_EQ(row.find("<script>"), std::string::npos);
    EXPECT_NE(row.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
    // The key stands in a query here, so its special characters are percent-coded instead of
    // written as HTML entities.
    EXPECT_NE(row.find("delete=Gate%271%22%3Cx%3E&amp;form=admin/extra_tcpgateway"), std::string::npos);
    // The first and the last position agree when there is no second empty cell.
    EXPECT_EQ(row.find("<td>&nbsp;</td>"), row.rfind("<td>&nbsp;</td>")); // the missing item 2
    WriteIni(std::string(kIni) + "[HTTPHOST]\r\na'b\"<c>%s=www\r\n");
    const std::string host = Render("admin/httpserver", "<!--tabel-->");
    // The "%s" of the key must reach the page as text and not act as a format.
    EXPECT_NE(host.find("<td>a&#39;b&quot;&lt;c&gt;%s</td>"), std::string::npos);
    // Inside a script string the characters become \x escapes. The percent sign is included,
    // because a browser decodes percent sequences in a "javascript:" address before it runs it.
    EXPECT_NE(host.find("javascript:editEntry('1','a\\x27b\\x22\\x3cc\\x3e\\x25s');"), std::string::npos);
}

TEST_F(ListTablesTest, NewsDataFiles) {
    // The comment line and the blank line give no row, and the quotes keep the two words of the
    // description in one cell. Y and N are shown as Ja and Nein.
    Put("news/Groups.adb", "# comment\r\n20200101 120000 de.test Y N \"Test group\"\r\n\r\n");
    Put("news/Users.adb", "anna:0123456789abcdef0123456789abcdef\r\n");
    Put("news/Import.adb", "20200101 120000 de.test Y N \"x\"\r\n");
    EXPECT_EQ(Cells(Render("admin/news_server", "<!--tabel-->")).substr(0, 33), "Ja|Nein|de.test|Test group|<a hre");
    const std::string users = Render("admin/news_server", "<!--tabel1-->");
    EXPECT_NE(users.find("<td align=\"left\">anna</td>"), std::string::npos);
    // The page lists the name and must not give away the digest stored beside it.
    EXPECT_EQ(users.find("0123456789"), std::string::npos);
    EXPECT_NE(Render("admin/news_server", "<!--tabel2-->").find("<td>news.example.org</td>\r\n                <td>de.test</td>"),
              std::string::npos);
}

TEST_F(ListTablesTest, OtherRowCallbacks) {
    // The group's keys are replaced by addresses in the order of the entry "User2,Gone,User1"; the
    // member that does not exist drops out.
    EXPECT_NE(Render("admin/email_user_groups", "<!--tabel-->").find("<td>Anna@example.org, zora@example.org</td>"),
              std::string::npos);
    const std::string redirect = Render("admin/umleitung", "<!--tabel-->");
    EXPECT_NE(redirect.find("images/on.gif"), std::string::npos);
    EXPECT_NE(redirect.find("<td>Kopie</td>"), std::string::npos);
    const std::string smtp = Render("admin/smtp_servers", "<!--tabel-->");
    // What follows the method depends on it: 1 names a POP3 account, whose host is looked up and
    // shown, and 2 is followed by the login itself.
    EXPECT_NE(smtp.find("<td align=\"center\">Pop vor Smtp</td>\r\n                <td>pop.example.org</td>"),
              std::string::npos);
    EXPECT_NE(smtp.find("<td align=\"center\">Login</td>\r\n                <td>login</td>"), std::string::npos);
    const std::string distribution = Render("admin/email_verteilung", "<!--tabel-->");
    // The option carries the key and shows the address. Groups are offered beside the users, under
    // their own name.
    EXPECT_NE(distribution.find("<option value=\"User1\" selected>zora@example.org</option>"), std::string::npos);
    EXPECT_NE(distribution.find("<option value=\"Team\">Team</option>"), std::string::npos);
}

TEST_F(ListTablesTest, OptionLists) {
    // The page consists of the list marker alone. Item names the entry whose stored value is to be
    // preselected; an empty one is left out of the query.
    const auto options = [&](const std::string& page, const std::string& list, const std::string& item) {
        return Render(page, "<!--option = " + list + "-->", item.empty() ? "" : "&Item=" + item);
    };
    const std::string days = options("admin/isp_pop3_server_anlegen", "DELETEDAYS", "Pop4");
    EXPECT_NE(days.find("<option value=\"1\" selected>Nach 24 Std.</option>"), std::string::npos);
    EXPECT_NE(options("admin/isp_pop3_server_anlegen", "DELETEDAYS", "Pop3").find("<option value=\"7\" selected>Nach 7 Tagen"),
              std::string::npos);
    EXPECT_NE(options("admin/x", "$DELETEDAYS", "User2").find("<option value=\"0\" selected>Nie"), std::string::npos);
    EXPECT_NE(options("admin/x", "EMAILUSER", "").find("\r\n" + std::string(18, ' ') + "<option value=\"\">Bitte Ausw"),
              std::string::npos);
    EXPECT_NE(options("admin/x", "AUTH", "Server2").find("<option value=\"2\" selected>Username/Passwort"), std::string::npos);
    EXPECT_NE(options("admin/x", "POPSERVER", "Server1").find("<option value=\"Pop1\" selected>pop.example.org / zora"),
              std::string::npos);
    // The label follows a chain: User1 names Server1, and Server1 names Pop1, which adds its host
    // and login.
    EXPECT_NE(options("admin/x", "SMTPSERVER", "User1")
                  .find("<option value=\"Server1\" selected>smtp.example.org / pop.example.org / zora"),
              std::string::npos);
    EXPECT_EQ(options("admin/x", "UNKNOWN", ""), "");

    // The first adapter address becomes the page's Item.
    const std::string ips = Render("admin/dhcp_server", "<!--option = SERVERIPS--> [<!--NAME-->]");
    EXPECT_NE(ips.find("<option value=\"192.168.0.1\" selected>"), std::string::npos);
    EXPECT_EQ(ips.find("127.0.0.1"), std::string::npos);
    EXPECT_NE(ips.find("[192.168.0.1]"), std::string::npos);
}

TEST_F(ListTablesTest, DialUpPhoneBook) {
    // The folder behind "script:" does not exist here, so the list holds a single entry with the
    // error text.
    setenv("IXTA_DIALER", ("script:" + dir_.File("missing")).c_str(), 1);
    EXPECT_EQ(Render("admin/rasparameter_edit", "<!--option = EnumRasEntries-->"),
              "\r\n" + std::string(18, ' ') + "<option value=\"Fehler beim Listen\" selected>Fehler beim Listen</option>");
    // The name of a ".dial" file without its ending is the name of the connection; the content may
    // be empty.
    Put("dialer/isp.dial", "");
    Put("dialer/backup.dial", "");
    setenv("IXTA_DIALER", ("script:" + dir_.File("dialer")).c_str(), 1);
    WriteIni(std::string(kIni) + "[RASPARAMETER]\r\nRasConn1=isp,u\r\n");
    const std::string known = Render("admin/rasparameter_edit", "<!--option = EnumRasEntries-->", "&Item=RasConn1");
    EXPECT_EQ(known.find("DF\xDC"), std::string::npos);
    // RasConn1 stores "isp", so that option is selected and the prompt is missing. The names come
    // sorted, not in the order of creation.
    EXPECT_LT(known.find("\"backup\">"), known.find("\"isp\" selected>"));
    EXPECT_NE(Render("admin/rasparameter_edit", "<!--option = EnumRasEntries-->").find("selected>DF\xDC-Verbindung w\xE4hlen"),
              std::string::npos);
    // The environment belongs to the process, so the setting would otherwise reach the tests that
    // run later.
    unsetenv("IXTA_DIALER");
}

} // namespace
