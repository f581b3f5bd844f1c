// The template renderer over fixture templates and a fixture "Ixta.ini".
#include "FakeHost.h"

namespace {

// Byte \xB6 inside an item stands for a literal comma, so X/Comma/1 reads "a,b", and \xAE\xBF
// stands for a line break. Literals are split after such a byte when the next character is a hex
// digit, since the escape would otherwise swallow it.
const char* const kIni =
    "[PORTNUMBERS]\r\nConfigPort=2506\r\n"
    "[SERVERADAPTER]\r\nServerIp=127.0.0.1,0.0.0.0,192.168.0.1\r\n"
    "[ALLGEMEIN]\r\nNoBruteForce=1\r\nOther=0\r\n"
    "[X]\r\nY=a,b,c\r\nComma=a\xB6" "b,c\r\nText=one\xAE\xBFtwo <b>\r\n"
    "[192.168.0.1]\r\nHttpServer=1\r\n"
    "[0.0.0.0]\r\nHttpServer=0\r\n"
    "[MAILUSER]\r\nUser1=anna@example.org,anna,pw1,Server1\r\nUser2=bob@example.org,bob,pw2,\r\n"
    "[POP3SERVERS]\r\nServer1=pop.example.org,annapop,poppw,7,User1\r\n"
    "[SMTPSERVER]\r\nServer1=smtp.example.org,2,login,smtppw\r\n"
    "[MAILPARAMETER]\r\nRootUser=ANNA@example.org\r\nMailBaseDir=mail\r\n"
    "[BCCSEND]\r\nList1=x@y,z@w\r\n"
    "[MAILUSERGROUP]\r\nGroup1=User2,Missing,User1\r\n"
    "[USERRIGHTSENTRYS]\r\nUser1=0,joe,secret\r\nUser1Domains=10.0.0.0\xAE\xBF" "10.1.0.0\r\n"
    "[MIMETYPE]\r\nhtm=text/html\r\n"
    "[HTTPHOST]\r\nxn--mnchen-3ya.de=www\r\n";

const FormRow kForms[] = {{"admin/emailbenutzer_anlegen", "\"(P)T1,T2,T3\"", nullptr}};
// In these rows the last number matches the zero-based position of the password in the ini entry:
// 2 for pw1 and poppw, 3 for smtppw. The tests below expect those items to be masked.
const FieldRow kFields[] = {
    {"admin/emailbenutzer_anlegen", "(P)T1,T2,T3", "MAILUSER", "@User", 0x401, "T3", 2, nullptr, nullptr},
    {"admin/email_users_einfach_anlegen", "T6,T7,T3", "POP3SERVERS", "@Server", 0x4a1, "T3", 2, nullptr, nullptr},
    {"admin/email_users_einfach_anlegen", "T8,D2,T4", "SMTPSERVER", "@Server", 0x541, "T4", 3, nullptr, nullptr},
};
const AdminTables kTables{kForms, kFields, {}, {}, {}};

class RendererTest : public AdminFolder {
protected:
    // Runs before each test, so changes one test makes to the ini or the tables do not carry over.
    void SetUp() override {
        AdminFolder::SetUp();
        WriteIni(kIni);
        SetAdminTables(kTables);
    }

    // Stores the template under admin/, then requests it by its name without that prefix, so page
    // "admin/c" becomes admin/admin/c.htm. The extra text is appended to the query as it is: it
    // must start with & and already be percent-encoded.
    std::string Render(const std::string& page, const std::string& text, const std::string& extra = "") {
        Put("admin/" + page + ".htm", text);
        FakeHost host;
        host.query = "load=" + page + extra;
        host.Run();
        // Holds for refused items too: the "Access denied" case below also arrives with 200 OK.
        EXPECT_EQ(host.statuses, std::vector<std::string>{"200 OK"});
        return host.body;
    }
};

TEST_F(RendererTest, TemplateWithoutMarkersIsSentByteForByte) {
    const std::string page = "<html>\r\n<b>plain</b> text \xe4\xf6 & value 'x'\r\n</html>";
    EXPECT_EQ(Render("admin/plain", page), page);
}

TEST_F(RendererTest, ValueReferences) {
    const struct {
        const char* reference;
        const char* shown;
    } cases[] = {
        {"PORTNUMBERS/ConfigPort", "2506"},
        {"PORTNUMBERS/Missing", ""},      // a missing key: never saved back as its reference
        {"Ja/Nein", "Ja/Nein"},           // no section: the template's own text
        {"Speichern", "Speichern"},
        {"SERVERADAPTER/ServerIp/2", "0.0.0.0"},
        {"SERVERADAPTER/ServerIp/4", ""},
        {"X/Y/-2", "b,c"},
        {"X/Comma/1", "a,b"},
        {"X/*", "a,b,c,a\xB6" "b,c,one\xAE\xBFtwo &lt;b&gt;"},
        {"IsSet", "1"},
        {"(P)HTTPHOST/xn--mnchen-3ya.de", "www"},
        {"********************", "********************"},
    };
    for (const auto& c : cases) {
        // The double quotes of the template come back as single quotes around the value.
        EXPECT_EQ(Render("admin/value", std::string("<input value=\"") + c.reference + "\">"),
                  std::string("<input value='") + c.shown + "'>")
            << c.reference;
    }
}

TEST_F(RendererTest, MarkersInAnyCaseAndArguments) {
    EXPECT_EQ(Render("admin/c", "[<!--CHECKED = ALLGEMEIN/NoBruteForce-->][<!--checked = ALLGEMEIN/Other-->]"
                                "[<!--checked = ALLGEMEIN/None-->][VALUE=\"X/Y/1\"]"),
              "[ checked][][][VALUE='a']");
    // No '>' after the marker: the marker text is dropped and the rest is plain text.
    EXPECT_EQ(Render("admin/open", "a<!--checked = ALLGEMEIN/NoBruteForce"), "aALLGEMEIN/NoBruteForce");
    EXPECT_EQ(Render("admin/sel", "<!--selected = X/Y/b,c-->|<!--selected = X/Y/zz-->"), " selected|");
    EXPECT_EQ(Render("admin/pass", "<!--PASSLENGHT-->"), "4");
}

TEST_F(RendererTest, CellsPerServerAddress) {
    EXPECT_EQ(Render("admin/cells", "<!--cell = checkbox HttpServer-->"),
              "\r\n                      + '  <td><input type=\"checkbox\" name=\"192.168.0.1/HttpServer\" value=\"ON\" "
              "onFocus=\"this.blur();\" checked></td>'"
              "\r\n                      + '  <td><input type=\"checkbox\" name=\"0.0.0.0/HttpServer\" value=\"ON\" "
              "onFocus=\"this.blur();\"></td>'");
    EXPECT_EQ(Render("admin/nocell", "<!--cell = radio HttpServer-->"), "");
}

TEST_F(RendererTest, EditedEntryItemsAndPasswords) {
    const std::string page = "admin/emailbenutzer_anlegen";
    // Plain numbers pick items of the entry named by Item. 99 gives its key, -1 its last item, and
    // 2- everything from item 2 on, with the password still masked inside the joined text.
    EXPECT_EQ(Render(page, "value=\"1\" value=\"2\" value=\"3\" value=\"99\" value=\"-1\" value=\"2-\"", "&Item=User1"),
              "value='anna@example.org' value='anna' value='********************' value='User1' value='Server1' "
              "value='anna,********************,Server1'");
    // Without Item the item references give nothing.
    EXPECT_EQ(Render(page, "value=\"1\"", ""), "value=''");
    // "2=anna:4" gives item 4 if item 2 equals anna, here Server1; with x the comparison fails and
    // the value is empty.
    EXPECT_EQ(Render(page, "value=\"1=anna@example.org\"|value=\"2=anna:4\"|value=\"2=x:4\"", "&Item=User1"),
              "value='anna@example.org'|value='Server1'|value=''");
    EXPECT_EQ(Render(page, "<!--checked = 2=anna-->|<!--selected = 2/anna-->|<!--selected = 9/anna-->",
                     "&Item=User1"),
              " checked| selected|");
}

// Numbers continue across the linked entries: 14 is the third POP3 item (12 + 2) and 24 the fourth
// SMTP item (21 + 3), both passwords and so masked. 97 and 96 give the key Server1, which both
// account sections use.
TEST_F(RendererTest, SimpleMailUserPageJoinsTheThreeEntries) {
    // [MAILUSER] items 1..4, the POP3 account from 12, the SMTP account from 21.
    EXPECT_EQ(Render("admin/email_users_einfach_anlegen",
                     "value=\"1\" value=\"12\" value=\"14\" value=\"21\" value=\"24\" value=\"20\" value=\"97\" "
                     "value=\"96\"",
                     "&Item=User1"),
              "value='anna@example.org' value='pop.example.org' value='********************' "
              "value='smtp.example.org' value='********************' value='0' value='Server1' value='Server1'");
}

TEST_F(RendererTest, TextMarkersAreEscaped) {
    Put("Logfiles/Server.log", "line <1>\r\nline 2\n");
    Put("mail/User1/Responder.msg", "Away & <b>back</b>\r\n");
    Put("users/.htpasswd", "joe:5ebe2294ecd0e0f08eab7690d2a6ee69\ncomment\n");
    EXPECT_EQ(Render("admin/logfile", "<pre><!--TEXT--></pre>", "&Item=Server.log"), "<pre>line &lt;1&gt;\nline 2\n</pre>");
    // A path leading out of the log folder is refused with a message, whereas the responder marker
    // below yields empty text, even though ../mail/User1 would lead back to an existing file.
    EXPECT_EQ(Render("admin/logfile", "<!--TEXT-->", "&Item=../Ixta.ini"), "Access denied");
    EXPECT_EQ(Render("admin/mime_type", "<!--TEXT-->"), "htm=text/html\n");
    // Only the name before the colon is shown; the hash is dropped, and so is the line without a
    // colon.
    EXPECT_EQ(Render("admin/passwort/htpasswd", "<!--TEXT-->", "&Item=users"), "joe\n");
    EXPECT_EQ(Render("email/responder", "<!--RESPONDERFILE-->", "&Item=User1"), "Away &amp; &lt;b&gt;back&lt;/b&gt;\n");
    EXPECT_EQ(Render("email/responder", "<!--RESPONDERFILE-->", "&Item=../mail/User1"), "");
    // Query values are percent-decoded first and HTML-escaped afterwards.
    EXPECT_EQ(Render("admin/name", "<!--NAME-->|<!--form-->", "&Item=%3Cscript%3E&aftersubmit=a%22b"),
              "&lt;script&gt;|a&quot;b");
    EXPECT_EQ(Render("admin/field", "<!--field = X/Text-->|<!--field = X/None-->"), "one\ntwo &lt;b&gt;|");
    // On this page the marker's argument has no effect; the text comes from User1Domains, with its
    // break bytes turned into a newline.
    EXPECT_EQ(Render("admin/user_rights_edit", "<!--field = anything-->", "&Item=User1"), "10.0.0.0\n10.1.0.0");
    EXPECT_NE(Render("admin/logs", "<!-- LOGFILELIST-->").find("admin.dll?load=admin/logfile&Item=Server.log\">"
                                                              "Server.log</a>"),
              std::string::npos);
}

TEST_F(RendererTest, MembersOfTheEditedEntry) {
    EXPECT_EQ(Render("admin/bcc_send_edit", "<!-- MEMBERS-->", "&Item=List1"), "x@y,z@w");
    // Group members are user keys, replaced by their addresses in group order; Missing has no
    // MAILUSER entry and is left out.
    EXPECT_EQ(Render("admin/email_usergroupedit", "<!-- MEMBERS-->", "&Item=Group1"),
              "bob@example.org,anna@example.org");
}

TEST_F(RendererTest, MissingTemplateGivesThePageNotFoundPage) {
    // Render is not used here because it would create the template first.
    FakeHost host;
    host.query = "load=admin/nothing";
    host.Run();
    EXPECT_EQ(host.statuses, std::vector<std::string>{"200 OK"});
    EXPECT_NE(host.body.find("Die Seite wurde nicht gefunden"), std::string::npos);
}

} // namespace
