// The form engine over fixture tables: values from posted fields, keys,
// passwords, deletions, routing, and the refusal of foreign submits.
#include "FakeHost.h"
#include "admin/AdminText.h"

#include "foundation/IxtaIniPolicy.h"
#include "platform/NamedMutex.h"
#include "support/Eventually.h"
#include "support/LockWaiters.h"

#include <atomic>
#include <csignal>
#include <functional>
#include <sys/resource.h>
#include <thread>

namespace {

// "ixta-ini set EXECUTE race sh" from another process, started between two
// fields of a form: a cache of its own on the same file. It is either done
// or waiting for the form's lock when the form goes on.
std::string g_otherFile;
// Global, since the table below can hold just a plain function, which has no place to keep the
// thread. The test that starts it has to join it.
std::thread g_otherProcess;
// Set by the thread and polled by the form's side, hence atomic.
std::atomic<bool> g_otherDone{false};

// Hangs on the field row of T2 in "test/redirects", so it runs when T1 has been set and T2 has
// not. Returning true lets the form go on and store T2.
bool AnotherProcessSets(CConfig&, CAdminRequest&) {
    g_otherDone = false;
    g_otherProcess = std::thread([] {
        // Shares nothing with the form's store but the file and its lock, as a separate process
        // would.
        ConfigLineCache other(kIxtaIniPolicy);
        other.SetFileName(g_otherFile);
        EXPECT_TRUE(other.SetValue("EXECUTE", "race", "sh"));
        EXPECT_TRUE(other.SaveFile());
        g_otherDone = true;
    });
    const std::string lockFile = platform::NamedMutex::LockFilePath("IxtaIni");
    // The thread can't be joined here: if it waits for the lock the form holds, both would wait
    // for each other. It is enough to see it finished or waiting.
    EXPECT_TRUE(Eventually([&] { return g_otherDone || SomeoneWaitsToLock(lockFile); }, std::chrono::seconds(60)));
    return true;
}

// A quoted group becomes one stored value with its parts joined by commas. A part such as
// "D1=1:T4" takes part only if D1 was posted as 1.
const FormRow kForms[] = {
    {"test/smtp", "\"(P)T1,D1,D1=1:D2,D1=1:T4,D1=2:T2,D1=2:T3,D1=2:C2,D3\"", nullptr},
    {"test/general", "C1,T1,S1,T9,\"T5,T6\"", nullptr},
    {"test/rights", "\"R1,R1=0:T1,R1=0:T2\",S1", nullptr},
    {"test/umleitung", "\"T1,D3,C1\"", nullptr},
    {"test/redirects", "T1,T2", nullptr},
};
// The key column has several forms. "@Server" is a numbered entry, either the one named by "org"
// or a new one. "@User+Domains" is the companion key of the same entry, and "!D1" takes the key
// from field D1. Where a password field is named, the number after it is its place in the stored
// value counted from 0: "stored" is item 3 of Server1 in kIni.
const FieldRow kFields[] = {
    {"test/smtp", "(P)T1,D1,D1=1:D2,D1=1:T4,D1=2:T2,D1=2:T3,D1=2:C2,D3", "SMTPSERVER", "@Server", 0x401, "T3", 3,
     nullptr, nullptr},
    {"test/general", "C1", "ALLGEMEIN", "NoBruteForce", 0, nullptr, 0, nullptr, nullptr},
    {"test/general", "T1", "ALLGEMEIN", "MinPassLenght", 0x1, nullptr, 0, nullptr, nullptr},
    {"test/general", "S1", "FTPSERVER", "BannerText", 0x4, nullptr, 0, nullptr, nullptr},
    {"test/general", "T9", "ALLGEMEIN", "Plain", 0, nullptr, 0, nullptr, nullptr},
    {"test/general", "T5,T6", "ALLGEMEIN", "List", 0x400, nullptr, 0, nullptr, nullptr},
    {"test/rights", "R1,R1=0:T1,R1=0:T2", "USERRIGHTSENTRYS", "@User", 0x401, "T2", 2, nullptr, nullptr},
    {"test/rights", "S1", "USERRIGHTSENTRYS", "@User+Domains", 0, nullptr, 0, nullptr, nullptr},
    {"test/umleitung", "T1,D3,C1", "UMLEITUNG", "!D1", 0x9, nullptr, 0, nullptr, nullptr},
    {"test/redirects", "T1", "DNSUMLEITUNG", "first.lan", 0, nullptr, 0, nullptr, nullptr},
    {"test/redirects", "T2", "DNSUMLEITUNG", "second.lan", 0, nullptr, 0, AnotherProcessSets, nullptr},
};
// Chosen by the posted "edit" value: 3 deletes the entry named by "Item" together with its
// companion key, 1 goes on to another page.
const AfterSubmitRow kAfter[] = {
    {"test/rights", "edit", "3", nullptr, "USERRIGHTSENTRYS", "@Item,@Item+Domains", nullptr},
    {"test/general", "edit", "1", "test/next", nullptr, nullptr, nullptr},
};
// The sections to clean up when a form deletes a user; the simple form takes the user's accounts
// along.
const DeleteRow kDeletes[] = {
    {"test/users_einfach", "MAILUSER/POP3SERVERS/SMTPSERVER", nullptr},
    {"test/users", "MAILUSER", nullptr},
};
// The field is written as in the form's list, condition included, so T4 is checked only while D1
// is 1.
const FieldCheckRow kChecks[] = {
    {"test/general", "T1", FieldKind::Number, false, 0, 64},
    {"test/smtp", "D1=1:T4", FieldKind::Number, false, 0, 3600},
};
const AdminTables kTables{kForms, kFields, kAfter, kDeletes, kChecks};

// User and account name each other: User1 lists Server1, and the POP3 entry Server1 ends in User1.
// Each numbered section leaves its next number free, which the tests for new entries rely on.
const char* const kIni =
    "[PORTNUMBERS]\r\nConfigPort=2506\r\n"
    "[SMTPSERVER]\r\nServer1=smtp.example.org,2,login,stored,0,0\r\n"
    "[USERRIGHTSENTRYS]\r\nUser1=0,joe,oldpw\r\nUser1Domains=10.0.0.0\r\n"
    "[ALLGEMEIN]\r\nPlain=keep\r\n"
    "[UMLEITUNG]\r\nanna=bob,0,1\r\n"
    "[MAILUSER]\r\nUser1=anna@example.org,anna,pw,Server1\r\nUser2=bob@example.org,bob,pw,\r\n"
    "[POP3SERVERS]\r\nServer1=pop.example.org,anna,pw,7,User1\r\nServer2=pop.example.org,bob,pw,7,User2\r\n";

// Runs whole submits against the tables above and compares the answer page and the settings file.
class FormEngineTest : public AdminFolder {
protected:
    void SetUp() override {
        AdminFolder::SetUp();
        WriteIni(kIni);
        // After the base SetUp, which installs empty tables.
        SetAdminTables(kTables);
        // The pages hold short texts of their own, so a test can tell from the body alone which
        // one was sent.
        Put("admin/admin/load_after_submit.htm", "after submit");
        Put("admin/admin/error/fileerror.htm", "file error");
        Put("admin/admin/error/settingsfile.htm", "<html><body>settings file</body></html>");
        Put("admin/test/next.htm", "next <!--NAME-->");
        // The one form here with a page of its own, so faults can name its fields by their labels.
        // Forms without a page fall back to the field name, such as T4.
        Put("admin/test/general.htm",
            "<html><body><h1>General</h1>\r\n<form method=\"post\"><table>\r\n"
            "<tr><td>Mindestl&auml;nge (0 bis 64)</td><td><input type=\"text\" name=\"T1\" "
            "value=\"ALLGEMEIN/MinPassLenght\"></td></tr>\r\n"
            "<tr><td>Klartext</td><td><input type=\"text\" name=\"T9\" value=\"ALLGEMEIN/Plain\"></td></tr>\r\n"
            "</table></form>\r\n</body></html>");
    }

    // The bytes on disk, to show that a refused form did not touch the file.
    std::string RawIni() { return dir_.Read("Ixta.ini"); }

    FakeHost Submit(const std::string& form) {
        FakeHost host;
        host.Post(form);
        host.SameOrigin();
        host.Run();
        // Reads the file again, so Value shows what was really saved and not just what the form
        // set in memory.
        CConfig().LoadFile();
        return host;
    }
};

TEST_F(FormEngineTest, ConditionalFieldsJoinWhatTakesPart) {
    // Server1 exists, so the new entry is Server2. D1=0 meets none of the conditions, so D2, T4,
    // T2 and T3 are left out although posted, and the host name is stored in its xn-- form.
    EXPECT_EQ(Submit("form=test/smtp&T1=m%FCnchen.de&D1=0&D2=x&T4=y&T2=u&T3=p&D3=9").body, "after submit");
    EXPECT_EQ(Value("SMTPSERVER", "Server2"), "xn--mnchen-3ya.de,0,9");
    // Now the fields for D1=2 join and those for D1=1 stay out. The comma inside the password is
    // stored as byte B6, since a real one would split the list, and the missing checkbox C2 gives
    // 0.
    Submit("form=test/smtp&org=Server2&T1=a.de&D1=2&D2=x&T4=y&T2=u&T3=p,q&D3=9");
    EXPECT_EQ(Value("SMTPSERVER", "Server2"), "a.de,2,u,p\xB6q,0,9");
    Submit("form=test/smtp&org=Server2&T1=a.de&D1=2&T2=u&T3=p&C2=ON&D3=9");
    EXPECT_EQ(Value("SMTPSERVER", "Server2"), "a.de,2,u,p,1,9");
}

TEST_F(FormEngineTest, CheckboxesAndMissingFields) {
    Submit("form=test/general&C1=on&T1=+5+");
    EXPECT_EQ(Value("ALLGEMEIN", "NoBruteForce"), "0"); // only "ON" sets a checkbox
    EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "5");
    EXPECT_EQ(Value("ALLGEMEIN", "Plain"), "keep");     // T9 not posted: its key stays
    // T5 holds a comma of its own, which must stay distinct from the one that joins T5 and T6.
    Submit("form=test/general&C1=ON&T5=a,b&T6=c");
    EXPECT_EQ(Value("ALLGEMEIN", "NoBruteForce"), "1");
    EXPECT_EQ(Value("ALLGEMEIN", "List"), "a\xB6" "b,c");
}

TEST_F(FormEngineTest, LineBreaksAreEncodedOrRefused) {
    // S1 is a text area: its CR and LF become the bytes AE and BF, so the text stays on one line
    // of the file.
    Submit("form=test/general&S1=one%0D%0Atwo");
    EXPECT_EQ(Value("FTPSERVER", "BannerText"), "one\xAE\xBFtwo");
    // Outside a text area a line break would forge a line, and any other
    // control byte makes a file that reads like one deciphered with the
    // wrong key: the form is refused with the field.
    for (const char* value : {"x%0D%0A[EVIL]%0D%0Ak=v", "pool%1Bx", "a%7Fb", "%0D"}) {
        const std::string before = RawIni();
        // The cases are a line break that would open a section EVIL, an escape byte, a DEL and a
        // lone CR.
        const std::string body = Submit(std::string("form=test/general&T9=") + value).body;
        EXPECT_NE(body.find("<li><b>Klartext</b>: Der Wert enth\xE4lt ein Steuerzeichen.</li>"), std::string::npos)
            << value << "\n" << body;
        EXPECT_EQ(RawIni(), before) << value;
    }
    EXPECT_EQ(Value("ALLGEMEIN", "Plain"), "keep");
    EXPECT_EQ(Value("EVIL", "k"), "<none>");
    // A tab is text.
    Submit("form=test/general&T9=a%09b");
    EXPECT_EQ(Value("ALLGEMEIN", "Plain"), "a\tb");
}

TEST_F(FormEngineTest, ARefusedFormStoresNothingAndComesBackAsTyped) {
    const std::string before = RawIni();
    // C1 and T9 are good and only T1 is wrong, with a letter O in it. The form is stored whole or
    // not at all, so C1 must not get through either.
    const std::string body = Submit("form=test/general&C1=ON&T1=25O6&T9=new&T5=a&T6=%22b%3C%2Fscript%3E").body;
    EXPECT_EQ(RawIni(), before);
    EXPECT_EQ(Value("ALLGEMEIN", "NoBruteForce"), "<none>");
    // The notice names the field by its label, above the form.
    const size_t notice = body.find("<div class=\"refused\"");
    ASSERT_NE(notice, std::string::npos) << body;
    EXPECT_LT(notice, body.find("<form"));
    EXPECT_NE(body.find("<li><b>Mindestl&auml;nge (0 bis 64)</b>: &quot;25O6&quot; ist keine ganze Zahl von 0 bis "
                        "64.</li>"),
              std::string::npos)
        << body;
    // The fields show the stored values, and the script puts what was typed
    // back, every byte that could end the script escaped.
    EXPECT_NE(body.find("value='"), std::string::npos);
    const size_t script = body.find("<script type=\"text/javascript\">if (window.keepTyped) keepTyped({");
    ASSERT_NE(script, std::string::npos) << body;
    EXPECT_LT(script, body.find("</body>"));
    EXPECT_NE(body.find("\"T1\":\"25O6\""), std::string::npos);
    EXPECT_NE(body.find("\"T6\":\"\\u0022b\\u003c\\u002fscript\\u003e\""), std::string::npos) << body;
    // The first closing tag after the script's start must be the script's own, three characters
    // into its ending. If the tag typed into T6 had come through unescaped, it would be found
    // earlier.
    EXPECT_EQ(body.find("</script", script), body.find("});</script>", script) + 3);

    // Within its range the same form is stored.
    Submit("form=test/general&C1=ON&T1=+64+");
    // 64 is the upper limit itself and is still taken.
    EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "64");
    EXPECT_EQ(Value("ALLGEMEIN", "NoBruteForce"), "1");
}

TEST_F(FormEngineTest, AConditionalCheckHoldsOnlyWhenItsFieldTakesPart) {
    // With D1=0 the field T4 takes no part, so "soon" is neither checked nor stored.
    Submit("form=test/smtp&T1=a.de&D1=0&T4=soon&D3=9");
    EXPECT_EQ(Value("SMTPSERVER", "Server2"), "a.de,0,9");
    // With D1=1 the same text counts and refuses the form; the entry keeps its earlier value.
    const std::string body = Submit("form=test/smtp&org=Server2&T1=a.de&D1=1&D2=Server1&T4=soon&D3=9").body;
    EXPECT_NE(body.find("<li><b>T4</b>: &quot;soon&quot; ist keine ganze Zahl von 0 bis 3600.</li>"),
              std::string::npos)
        << body;
    EXPECT_EQ(Value("SMTPSERVER", "Server2"), "a.de,0,9");
}

TEST_F(FormEngineTest, FieldsThatNameAKeyMustBeNames) {
    // A key beginning with ";" or "#" would read as a comment, "=" would end it early, and "["
    // would begin a section.
    for (const char* key : {"%3Banna", "%23anna", "an%3Dna", "%5Banna"}) {
        const std::string body = Submit(std::string("form=test/umleitung&D1=") + key + "&T1=x&D3=1&C1=ON").body;
        EXPECT_NE(body.find("<li><b>D1</b>"), std::string::npos) << key;
    }
    // An existing entry named by "org" likewise.
    EXPECT_NE(Submit("form=test/rights&org=%3BUser1&R1=0&T1=joe&T2=pw&S1=x").body.find("<li><b>org</b>"),
              std::string::npos);
    EXPECT_EQ(Value("UMLEITUNG", "anna"), "bob,0,1");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User1"), "0,joe,oldpw");
}

TEST_F(FormEngineTest, NewListEntryAndItsCompanionKeyShareTheirNumber) {
    // The second row must take the number the first has just used; looking for a free one again
    // would give User3.
    Submit("form=test/rights&R1=0&T1=ann&T2=pw&S1=1.2.3.4");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User2"), "0,ann,pw");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User2Domains"), "1.2.3.4");
}

TEST_F(FormEngineTest, TwentyStarsKeepTheStoredPassword) {
    const std::string stars(20, '*');
    Submit("form=test/rights&org=User1&R1=0&T1=joe&T2=" + stars + "&S1=x");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User1"), "0,joe,oldpw");
    // Nineteen stars are an ordinary password and are stored as typed.
    Submit("form=test/rights&org=User1&R1=0&T1=joe&T2=" + stars.substr(1) + "&S1=x");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User1"), "0,joe," + stars.substr(1));
    // Without a stored password the placeholder is never stored: the field
    // is refused, saying why.
    EXPECT_NE(Submit("form=test/rights&R1=0&T1=new&T2=" + stars + "&S1=y").body.find("<b>T2</b>: Zu den Sternen ist kein Passwort gespeichert"),
              std::string::npos);
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User2"), "<none>");
}

TEST_F(FormEngineTest, EmptyFirstFieldDeletesTheKey) {
    // T1 is the first part of the value, so leaving it empty removes the key named by D1, although
    // D3 and C1 are filled.
    Submit("form=test/umleitung&D1=anna&T1=&D3=1&C1=ON");
    EXPECT_EQ(Value("UMLEITUNG", "anna"), "<none>");
    Submit("form=test/umleitung&D1=bob&T1=carl&D3=0&C1=ON");
    EXPECT_EQ(Value("UMLEITUNG", "bob"), "carl,0,1");
}

TEST_F(FormEngineTest, AfterSubmitRowsDeleteAndRoute) {
    // No fields are posted, just "edit" and "Item": the row replaces @Item with User1 and deletes
    // both keys.
    Submit("form=test/rights&edit=3&Item=User1");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User1"), "<none>");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User1Domains"), "<none>");
    // The item appears in the page in place of the NAME mark, escaped for HTML.
    EXPECT_EQ(Submit("form=test/general&edit=1&Item=a%3Cb").body, "next a&lt;b");
}

TEST_F(FormEngineTest, DeletingASimpleMailUserRemovesItsAccounts) {
    FakeHost host;
    // A deletion comes as a GET. There is no origin here, so the referer alone has to show that
    // the request came from a page of this port.
    host.query = "delete=User1&form=test/users_einfach";
    host.variables["HTTP_HOST"] = "localhost:2506";
    host.variables["HTTP_REFERER"] = "http://localhost:2506/ixta-admin/admin.dll?load=admin/x";
    host.variables["SERVER_PORT"] = "2506";
    host.Run();
    CConfig().LoadFile();
    EXPECT_EQ(host.body, "after submit");
    EXPECT_EQ(Value("MAILUSER", "User1"), "<none>");
    EXPECT_EQ(Value("POP3SERVERS", "Server1"), "<none>");
    // Goes as well, because User1 names Server1 as its last item.
    EXPECT_EQ(Value("SMTPSERVER", "Server1"), "<none>");
    // Belongs to User2 and must stay.
    EXPECT_NE(Value("POP3SERVERS", "Server2"), "<none>");
}

// In each case one thing is missing or does not fit. The form itself is valid, so the refusal can
// come from nothing but the variables.
TEST_F(FormEngineTest, ChangesFromForeignPagesAreRefused) {
    const struct {
        const char* name;
        std::map<std::string, std::string> variables;
    } cases[] = {
        {"no origin or referer", {{"HTTP_HOST", "127.0.0.1:2506"}}},
        {"foreign origin", {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "http://evil.example:2506"}}},
        {"foreign referer", {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_REFERER", "http://evil.example/x"}}},
        {"rebound name", {{"HTTP_HOST", "evil.example:2506"}, {"HTTP_ORIGIN", "http://evil.example:2506"}}},
        {"other port", {{"HTTP_HOST", "127.0.0.1:8080"}, {"HTTP_ORIGIN", "http://127.0.0.1:8080"}, {"SERVER_PORT", "2506"}}},
        {"no port of its own",
         {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "http://127.0.0.1:2506"}}},
        {"null origin", {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "null"}}},
        {"https page, plain request", {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "https://127.0.0.1:2506"}}},
        {"http page, TLS request",
         {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "http://127.0.0.1:2506"}, {"HTTPS", "on"}}},
        // The browser's word that another site sent the request counts
        // beside a field that names this page.
        {"cross-site fetch",
         {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "http://127.0.0.1:2506"}, {"SERVER_PORT", "2506"},
          {"HTTP_SEC_FETCH_SITE", "cross-site"}}},
        {"same-site fetch (another port)",
         {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_REFERER", "http://127.0.0.1:2506/x"}, {"SERVER_PORT", "2506"},
          {"HTTP_SEC_FETCH_SITE", "same-site"}}},
        {"own origin, foreign referer",
         {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "http://127.0.0.1:2506"}, {"SERVER_PORT", "2506"},
          {"HTTP_REFERER", "http://evil.example/page.html"}}},
    };
    for (const auto& c : cases) {
        FakeHost host;
        host.Post("form=test/general&T1=9");
        // Replaces the whole map; SameOrigin is deliberately not called.
        host.variables = c.variables;
        // Answered with a page that says why, and the same line for "Server.log".
        EXPECT_EQ(host.Run(), win::HSE_STATUS_SUCCESS) << c.name;
        EXPECT_EQ(host.statuses, std::vector<std::string>{"403 Forbidden"}) << c.name;
        EXPECT_NE(host.body.find("wurde nicht gespeichert"), std::string::npos) << c.name;
        ASSERT_EQ(host.logLines.size(), 1u) << c.name;
        EXPECT_NE(host.logLines[0].find("wurde nicht gespeichert"), std::string::npos) << c.name;
        // Loaded from disk again, so a change that had been saved would show.
        CConfig().LoadFile();
        EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "<none>") << c.name;
    }
    // A page served over TLS may change what a TLS request asks.
    FakeHost tls;
    tls.Post("form=test/general&T1=9");
    // The scheme of origin and referer has to match the connection: https fits because HTTPS is
    // "on".
    tls.variables = {{"HTTP_HOST", "127.0.0.1:2506"}, {"HTTP_ORIGIN", "https://127.0.0.1:2506"}, {"HTTPS", "on"},
                     {"SERVER_PORT", "2506"}, {"HTTP_SEC_FETCH_SITE", "same-origin"},
                     {"HTTP_REFERER", "https://127.0.0.1:2506/ixta-admin/admin.dll?load=test/general"}};
    tls.Run();
    CConfig().LoadFile();
    EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "9");
    // An unknown form changes nothing and needs no origin.
    FakeHost unknown;
    // A GET without host, origin or port.
    unknown.query = "form=test/unknown";
    unknown.Run();
    EXPECT_EQ(unknown.body, "after submit");
}

// A page opened by the office name (server.lan) saves once the daemon knows
// that name for its own addresses; until then the refusal names it, the
// names that are taken and where to add one, on the page and in the log.
TEST_F(FormEngineTest, APageOpenedByANameOfTheDaemonsOwnMaySave) {
    for (const bool known : {false, true}) {
        FakeHost host;
        host.Post("form=test/general&T1=9");
        host.variables = {{"HTTP_HOST", "server.lan:2506"}, {"HTTP_ORIGIN", "http://server.lan:2506"},
                          {"SERVER_PORT", "2506"}, {"REMOTE_ADDR", "192.168.1.20"}};
        // Known in both rounds but not the name the page was opened by. The refusal has to list it
        // among the names that are taken.
        host.ownNames = {"intranet"};
        if (known) host.ownNames.push_back("server.lan");
        host.Run();
        CConfig().LoadFile();
        if (known) {
            EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "9");
            // An accepted change writes no line to the log.
            EXPECT_TRUE(host.logLines.empty());
            continue;
        }
        EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "<none>");
        EXPECT_EQ(host.statuses, std::vector<std::string>{"403 Forbidden"});
        for (const char* said : {"\"server.lan\"", "intranet", "localhost", "TLS-Zertifikats", "Seite \"Web-Server\"",
                                 "Seite \"DNS-Server\""})
            EXPECT_NE(host.body.find(HtmlEscape(said)), std::string::npos) << said;
        ASSERT_EQ(host.logLines.size(), 1u);
        // The line starts with the client's address, taken from REMOTE_ADDR.
        EXPECT_EQ(host.logLines[0].rfind("Konfiguration: 192.168.1.20: Die \xC4nderung wurde nicht gespeichert: ", 0), 0u);
        EXPECT_NE(host.logLines[0].find("\"server.lan\""), std::string::npos);
    }
}

// A form's fields are set one by one and then saved; a set from another
// process between them must neither drop the fields set before it nor be
// lost itself, and the page says "stored" only for what the file holds.
TEST_F(FormEngineTest, AnotherProcessesSetAmidAFormLosesNothing) {
    // Must be set before the submit, because the thread reads it as soon as it starts.
    g_otherFile = dir_.File("Ixta.ini");
    EXPECT_EQ(Submit("form=test/redirects&T1=10.0.0.1&T2=10.0.0.2").body, "after submit");
    // After Submit the form no longer holds the lock, so a waiting thread can finish. Only then is
    // the file loaded, with both changes in it.
    g_otherProcess.join();
    CConfig().LoadFile();
    EXPECT_EQ(Value("DNSUMLEITUNG", "first.lan"), "10.0.0.1");
    EXPECT_EQ(Value("DNSUMLEITUNG", "second.lan"), "10.0.0.2");
    EXPECT_EQ(Value("EXECUTE", "race"), "sh");
}

TEST_F(FormEngineTest, FailedSaveShowsTheFileErrorPage) {
    // Without this first read, the failure below might come from reading and not from writing.
    Submit("form=test/general&T1=7"); // the store has read the file
    // Exceeding the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // leaves the write to fail with an error.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit oldLimit{};
    getrlimit(RLIMIT_FSIZE, &oldLimit);
    rlimit none = oldLimit;
    // Only the soft limit is lowered; the hard one stays, so the process may raise it again.
    none.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &none), 0);
    const std::string body = Submit("form=test/general&T1=8").body;
    // Restored before the check, since the limit holds for the whole process, including whatever
    // the test runner writes to a file.
    setrlimit(RLIMIT_FSIZE, &oldLimit);
    std::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(body, "file error");
}

// A settings file that does not read whole is never saved over: the page
// says what is wrong with it and what to do, not that a file could not be
// written.
TEST_F(FormEngineTest, AFileThatDoesNotReadWholeIsNotSavedOverAndThePageSaysWhy) {
    // The first save turns the plain text of WriteIni into the stored form, which begins with four
    // FE bytes. The cases damage a copy of that.
    EXPECT_EQ(Submit("form=test/general&T1=7").body, "after submit");
    const std::string saved = RawIni();
    ASSERT_EQ(saved.compare(0, 4, "\xFE\xFE\xFE\xFE"), 0);
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* said;
    };
    // The first case loses its last 9 bytes. The second swaps the byte at offset 60 and keeps the
    // length. The third can't be read as a file at all.
    const Case cases[] = {
        {"cut short", [&] { dir_.Write("Ixta.ini", saved.substr(0, saved.size() - 9)); }, "abgeschnitten"},
        {"a byte changed", [&] { dir_.Write("Ixta.ini", saved.substr(0, 60) + "\x01" + saved.substr(61)); },
         "besch\xE4" "digt"},
        {"a folder in its place",
         [&] {
             std::filesystem::remove(dir_.File("Ixta.ini"));
             std::filesystem::create_directories(dir_.File("Ixta.ini"));
         },
         "l\xE4sst sich nicht lesen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        const std::string body = Submit("form=test/general&T1=9").body;
        // The notice goes right after the body tag of the settings file page, before that page's
        // own text.
        EXPECT_TRUE(body.starts_with("<html><body><div class=\"notice\"")) << body;
        EXPECT_NE(body.find("settings file"), std::string::npos) << body;
        EXPECT_NE(body.find(c.said), std::string::npos) << body;
        EXPECT_NE(body.find("Nichts wurde gespeichert"), std::string::npos) << body;
        // Submit has tried to load the damaged file by now; the store still holds the 7 of the
        // last good one.
        EXPECT_EQ(Value("ALLGEMEIN", "MinPassLenght"), "7");
        // remove_all, because the last case leaves a folder here. The good file goes back for the
        // next case.
        std::filesystem::remove_all(dir_.File("Ixta.ini"));
        dir_.Write("Ixta.ini", saved);
    }
}

TEST(FormHelpersTest, KeysAndValues) {
    // 217 packs two places in one number: 2 for the first password field and 17, the last two
    // digits, for the second. A plain 3 stands for itself.
    EXPECT_EQ(PasswordItemFor(217, 1), 2u);
    EXPECT_EQ(PasswordItemFor(217, 2), 17u);
    EXPECT_EQ(PasswordItemFor(3, 2), 3u);
    // Counts from 1, so that 0 can mean no password field, as with the null list below.
    EXPECT_EQ(PasswordFieldIndex("T2,T3", "T3"), 2u);
    EXPECT_EQ(PasswordFieldIndex(nullptr, "T3"), 0u);
    // The encoded line break, bytes AE and BF, goes as well as the real one.
    std::string text = " a\r\n b\xAE\xBF";
    StripBlanksAndLineBreaks(text);
    EXPECT_EQ(text, "ab");
}

} // namespace
