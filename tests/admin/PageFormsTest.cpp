// The administration's own form tables and callbacks, submitted the way the
// browser posts the pages, against a fixture "Ixta.ini" and program folder.
#include "FakeHost.h"

#include "admin/AdminLists.h"
#include "admin/MailCallbacks.h"
#include "admin/MailStoreFolders.h"
#include "admin/PageFormTables.h"
#include "foundation/CMd5.h"
#include "foundation/StartOnlySettings.h"
#include "foundation/UrlCoding.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <set>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The short passwords of the fixture pass a minimum of 2.
const char* const kIni =
    "[ALLGEMEIN]\r\nMinPassLenght=2\r\n"
    "[PORTNUMBERS]\r\nConfigPort=2506\r\n"
    "[SERVERADAPTER]\r\nServerIp=127.0.0.1,192.168.0.1,10.0.0.1\r\n"
    "[127.0.0.1]\r\nHttpServer=1\r\n[192.168.0.1]\r\nHttpServer=1\r\n[10.0.0.1]\r\nHttpServer=1\r\n"
    "[DNSPARAMETER]\r\nDnsServer=10.20.30.40\r\n"
    "[TCPGATEWAY]\r\nGate1=8000,host,80,1\r\nGate2=8001,host,81,1\r\n"
    "[RASPARAMETER]\r\nRasConn1=a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,F0,q,r\r\nRasConn2=short,entry\r\n"
    "[MAILPARAMETER]\r\nMailBaseDir=mail\r\n"
    "[MAILUSER]\r\nUser1=anna@example.org,anna,pw1,,1,0,,0,0,0,0\r\nUser2=bob@example.org,bob,pw2,,1,0,,0,0,0,0\r\n"
    "[POP3SERVERS]\r\nServer1=pop.example.org,annapop,poppw,7,User1,1,0\r\nServer2=pop.example.org,bobpop,poppw,-1,User2\r\n"
    "[UMLEITUNG]\r\nbob@example.org=anna@example.org,0,1\r\ncarl@example.org=dora@example.org,0,0\r\n"
    "[USERRIGHTSENTRYS]\r\nUser1=0,joe,oldpw\r\nUser1Domains=x\r\n"
    "[MIMETYPE]\r\nold=x/y\r\n";

// What each route shows: the page's own name.
const char* const kPages[] = {
    "admin/load_after_submit", "admin/error/fileerror", "admin/error/doublegateway", "admin/error/mailuserdir",
    "admin/error/doubleemailuser", "admin/error/doubleeuserparam", "admin/error/userexist", "admin/menue/info_passwort",
    "admin/passwort/htaccess_load", "email/InvalidPasswort", "email/WrongPasswort", "email/umleitung2self",
    "email/umleitung_user", "email/responder", "admin/rasparameter_edit", "admin/dhcp_server",
};

// Builds the body in the order given. Values are coded, but names are written as they are, so a
// name must not contain "&" or "=".
std::string Form(std::initializer_list<std::pair<std::string, std::string>> fields) {
    std::string body;
    for (const auto& [name, value] : fields) body += (body.empty() ? "" : "&") + name + "=" + UrlEncode(value);
    return body;
}

// Gives the digest as it is expected behind the colon in ".htpasswd". Final has to come before the
// hex text is taken.
std::string Md5Hex(const std::string& text) {
    CMd5 md5;
    md5.Update(text.data(), text.size());
    md5.Final();
    return md5.GetHexDigest();
}

// The tests run the program's real form tables against small templates whose first word names the
// page. Submit posts a body and keeps the answer in last_, which Token and Refused then read.
class PageFormsTest : public AdminFolder {
protected:
    void SetUp() override {
        AdminFolder::SetUp();
        WriteIni(kIni);
        SetAdminTables(PageFormTables());
        // The blank behind the page's name matters: Submit cuts the answer there to tell which
        // page it was.
        for (const char* page : kPages) Put(std::string("admin/") + page + ".htm", std::string(page) + " <!--NAME-->");
        // These two pages were written by the loop already. They are replaced afterwards, because
        // the tests of the self-service need a place where the token is filled in.
        Put("admin/email/umleitung_user.htm", "forwarding <input value=\"@@token\">");
        Put("admin/email/responder.htm", "responder <!--NAME--> <input value=\"@@token\">");
        std::filesystem::create_directories(dir_.File("mail"));
    }

    // The page the submit led to (its first word).
    std::string Submit(const std::string& body) {
        // Each submit gets its own host, so blocks and counters of one request do not reach the
        // next.
        FakeHost host;
        host.Post(body);
        // Requests that change something are marked as coming from the server's own pages; the
        // plain page loads in this file do without.
        host.SameOrigin();
        host.Run();
        // The file is loaded again after the request, so the checks that follow judge what was
        // stored on disk.
        CConfig().LoadFile();
        last_ = host.body;
        // Without a blank in the body find gives npos, and substr then returns the whole text.
        return host.body.substr(0, host.body.find(' '));
    }

    std::string Token() {
        // The filled-in page has the value in apostrophes, unlike the double quotes of the
        // template. Seven is the length of "value='", and the token has 32 characters. A page
        // without one gives an empty text.
        const size_t at = last_.find("value='");
        return at == std::string::npos ? "" : last_.substr(at + 7, 32);
    }

    // The check follows symbolic links, so a link whose target is gone counts as missing.
    bool Exists(const std::string& name) { return access(dir_.File(name).c_str(), F_OK) == 0; }

    // The last submit came back refused, naming `field` (the fixture
    // templates have no labels, so the name stands in).
    bool Refused(const std::string& field) const {
        // Both marks are needed: the class shows that the form was refused, and the list item
        // names the field with its exact name.
        return last_.find("class=\"refused\"") != std::string::npos &&
               last_.find("<li><b>" + field + "</b>") != std::string::npos;
    }

    // Body of the last Submit. Requests that a test sends through a host of its own do not change
    // it.
    std::string last_;
};

TEST_F(PageFormsTest, TablesNameEveryFormOnceAndEveryRowBelongsToAForm) {
    const AdminTables& tables = PageFormTables();
    // The sizes are fixed here, so adding or removing a row of these tables means changing the
    // numbers too.
    EXPECT_EQ(tables.forms.size(), 48u);
    EXPECT_EQ(tables.afterSubmit.size(), 53u);
    EXPECT_EQ(tables.deletes.size(), 10u);
    std::set<std::string> forms;
    // The second member of what insert returns is false for a name that is already in the set.
    for (const FormRow& form : tables.forms) EXPECT_TRUE(forms.insert(form.form).second) << form.form;
    for (const FieldRow& row : tables.fields) EXPECT_TRUE(forms.count(row.form)) << row.form;
    // Every checked field is one that its form's rows take.
    for (const FieldCheckRow& check : tables.checks) {
        // Collects the fields the form's rows take, from two places: the comma-separated
        // references, reduced to their names, and a section or key that begins with "!", which
        // stands for the value of a posted field.
        std::set<std::string> fields;
        for (const FieldRow& row : tables.fields) {
            if (row.form != std::string(check.form)) continue;
            std::vector<std::string> references;
            SplitList(row.fieldReferences, ',', references);
            for (const std::string& reference : references) fields.insert(ParseFieldReference(reference).name);
            for (const char* name : {row.section, row.key})
                if (name[0] == '!') fields.insert(name + 1);
        }
        // A form whose callback reads its fields has no row that names them.
        fields.erase("");
        // Such a form gives nothing to compare with, so its checks are passed over.
        if (fields.empty()) continue;
        std::vector<std::string> checked;
        SplitList(check.fields, ',', checked);
        for (const std::string& reference : checked)
            EXPECT_TRUE(fields.count(ParseFieldReference(reference).name)) << check.form << " " << reference;
    }
}

// What random posts stored before each field was checked: after a restart
// such values moved or stopped the services, and sections named by a forged
// parameter appeared. Each post is refused with its field, and the file is
// left as it was.
TEST_F(PageFormsTest, ValuesTheDaemonCantUseAreRefusedWithTheirField) {
    const struct {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* refused;
    } cases[] = {
        {{{"form", "admin/portnumbers"}, {"T2", "8080"}, {"T13", "25O6"}}, "T13"},
        {{{"form", "admin/portnumbers"}, {"T2", "65536"}}, "T2"},
        {{{"form", "admin/portnumbers"}, {"T2", "1|a|b"}}, "T2"},
        {{{"form", "admin/portnumbers"}, {"T2", "\r\n"}}, "T2"},
        {{{"form", "admin/allgemeine_server_parameter"}, {"T1", "3000"}, {"C3", "ON"}}, "T1"},
        {{{"form", "admin/allgemeine_server_parameter"}, {"T1", "0065536999"}}, "T1"},
        {{{"form", "admin/ipconfig"}, {"T1", "127.0.0.1,256.1.1.1"}}, "T1"},
        {{{"form", "admin/ipconfig"}, {"T1", "-80-80"}}, "T1"},
        {{{"form", "admin/dhcp_server"}, {"Item", "@@Host"}, {"T1", "86400"}}, "Item"},
        {{{"form", "admin/virtuelles_hostverzeichnis_anlegen"}, {"Item", "@@Host"}, {"T1", "a"}, {"T2", "b"}},
         "Item"},
        {{{"form", "admin/extra_tcpgateway"}, {"T1", "8000"}, {"T2", "host"}, {"T3", "1e308"}}, "T3"},
        {{{"form", "admin/execute_anlegen"}, {"T1", ";sh"}, {"T2", "sh"}}, "T1"},
        {{{"form", "admin/sntp_server"}, {"T1", "pool\x1bx"}, {"R1", "1"}}, "T1"},
        {{{"form", "admin/weekscheduler"}, {"T1", "25:00"}}, "T1"},
        {{{"form", "admin/generelle_email_parameter"}, {"T1", "mail2"}, {"T4", "-1"}}, "T4"},
        // A weekend "from Saturday" the daemon read as no weekend at all.
        {{{"form", "admin/user_rights"}, {"D1", "6"}}, "D1"},
    };
    for (const auto& c : cases) {
        // The comparison covers the whole file, so a partly stored form would be noticed as well
        // as a wrong value.
        const std::string before = dir_.Read("Ixta.ini");
        // The body is put together by hand, because Form takes an initializer list and cannot take
        // the vector of a case.
        std::string body;
        for (const auto& [name, value] : c.fields) body += (body.empty() ? "" : "&") + name + "=" + UrlEncode(value);
        Submit(body);
        EXPECT_TRUE(Refused(c.refused)) << body << "\n" << last_;
        EXPECT_EQ(dir_.Read("Ixta.ini"), before) << body;
    }
    // The refused post also named a new mail folder. It must not have been created before T4 was
    // found wrong.
    EXPECT_FALSE(Exists("mail2"));
    // The same pages with usable values, and with the fields left empty that
    // leave the daemon its defaults, are stored.
    EXPECT_EQ(Submit(Form({{"form", "admin/portnumbers"}, {"T2", " 8081 "}, {"T13", ""}})), "admin/load_after_submit");
    // The blanks around the number are gone in the stored value.
    EXPECT_EQ(Value("PORTNUMBERS", "HttpPort"), "8081");
    EXPECT_EQ(Submit(Form({{"form", "admin/allgemeine_server_parameter"}, {"T1", "256"}})), "admin/load_after_submit");
    // The field that refused 3000 above takes 256.
    EXPECT_EQ(Value("SERVERADAPTER", "NumberThreads"), "256");
    EXPECT_EQ(Submit(Form({{"form", "admin/user_rights"}, {"D1", "124"}})), "admin/load_after_submit");
    EXPECT_EQ(Value("ALLGEMEIN", "WeekendAt"), "124");
}

// A range the server could hand out nothing of, or addresses outside the
// adapter's network, is refused at the range field; a usable one is stored
// and the page, which every submit shows again, says so.
TEST_F(PageFormsTest, DhcpRangesLieInTheAdaptersNetworkInOrder) {
    // The adapter and the lease time stay the same in all posts, so an answer depends on the range
    // and the mask alone.
    const auto post = [&](const std::string& range, const std::string& mask) {
        return Submit(Form({{"form", "admin/dhcp_server"}, {"Item", "192.168.0.1"}, {"C1", "ON"}, {"T1", "3600"},
                            {"T6", mask}, {"range", range}}));
    };
    // Taken once before the loop, since none of these posts may write anything.
    const std::string before = dir_.Read("Ixta.ini");
    const struct {
        const char* range;
        const char* mask;
        const char* fault;
    } refused[] = {
        {"1|192.168.0.150|192.168.0.100", "255.255.255.0", "die erste Adresse liegt \xFC" "ber der letzten."},
        {"1|192.168.1.100|192.168.1.150", "255.255.255.0", "192.168.1.100 liegt nicht im Netz von 192.168.0.1 "
                                                            "(Maske 255.255.255.0)."},
        {"1|192.168.0.100|192.168.1.150", "255.255.255.0", "192.168.1.150 liegt nicht im Netz"},
        {"1|192.168.0.100|192.168.0.150,3|02:00:00:00:00:01|10.0.0.5", "255.255.255.0", "10.0.0.5 liegt nicht"},
        {"2|printer|192.168.1.5", "255.255.255.0", "192.168.1.5 liegt nicht"},
    };
    for (const auto& c : refused) {
        post(c.range, c.mask);
        EXPECT_TRUE(Refused("range")) << c.range << "\n" << last_;
        EXPECT_NE(last_.find(c.fault), std::string::npos) << c.range << "\n" << last_;
        // A refusal must not also carry the sentence that the settings were taken.
        EXPECT_EQ(last_.find("wurden &uuml;bernommen"), std::string::npos) << c.range;
        EXPECT_EQ(dir_.Read("Ixta.ini"), before) << c.range;
    }
    // A wider mask takes the same range.
    EXPECT_EQ(post("1|192.168.1.100|192.168.1.150", "255.255.0.0"), "admin/dhcp_server");
    // The page that comes back is the form itself, so this sentence is what tells the user that
    // the save worked.
    EXPECT_NE(last_.find("Die Einstellungen wurden &uuml;bernommen."), std::string::npos) << last_;
    EXPECT_EQ(Value("192.168.0.1", "DHCPRange"), "1|192.168.1.100|192.168.1.150");
    EXPECT_EQ(Value("192.168.0.1", "DHCPSubnetmask"), "255.255.0.0");
    // A range and a single named address can stand in one list, and the text is stored unchanged.
    EXPECT_EQ(post("1|192.168.0.100|192.168.0.150,2|printer|192.168.0.6", "255.255.255.0"), "admin/dhcp_server");
    EXPECT_EQ(Value("192.168.0.1", "DHCPRange"), "1|192.168.0.100|192.168.0.150,2|printer|192.168.0.6");
}

// Every page that sets a password of this server's own accounts applies the
// minimum; the passwords of other servers' accounts are not judged.
TEST_F(PageFormsTest, PasswordPagesApplyTheMinimumLength) {
    std::string ini = kIni;
    // Fifteen is the length of "MinPassLenght=2". The fixture's own passwords, such as "pw1", are
    // now shorter than the minimum but still serve as the old password: the rule is applied to new
    // ones.
    ini.replace(ini.find("MinPassLenght=2"), 15, "MinPassLenght=4");
    WriteIni(ini);
    std::filesystem::create_directories(dir_.File("www/docs"));
    // Each page is given with usable values in its other fields, so that the password named last
    // is the one thing left to refuse.
    const struct {
        std::vector<std::pair<std::string, std::string>> fields;
        const char* password;
    } pages[] = {
        {{{"form", "admin/emailbenutzer_anlegen"}, {"org", ""}, {"T1", "carl@example.org"}, {"T2", "carl"}, {"D2", ""},
          {"T4", ""}, {"T5", ""}, {"S1", ""}},
         "T3"},
        {{{"form", "admin/email_users_einfach_anlegen"}, {"org", ""}, {"T1", "carl@example.org"}, {"T5", "carl"}},
         "T2"},
        {{{"form", "admin/ftp_user_anlegen"}, {"org", ""}, {"T1", "eve"}, {"T3", "ftp"}}, "T2"},
        {{{"form", "admin/newsuser_edit"}, {"T1", "leser"}}, "T2"},
        {{{"form", "admin/user_rights_edit"}, {"org", ""}, {"R1", "0"}, {"T1", "ann"}}, "T2"},
        {{{"form", "admin/passwort/htaccess"}, {"R1", "dir"}, {"T5", "www/docs"}, {"T1", "Intern"}, {"T2", "ann"}},
         "T3"},
        {{{"form", "email/pass"}, {"T1", "anna@example.org"}, {"T2", "pw1"}}, "T3"},
        {{{"form", "email/benutzer_pass"}, {"T1", "joe"}, {"T2", "oldpw"}}, "T3"},
    };
    for (const auto& page : pages) {
        // An empty password and one that is a single character too short.
        for (const char* password : {"", "abc"}) {
            const std::string before = dir_.Read("Ixta.ini");
            // The first field of a page has to be its form. It is written here, and the loop below
            // leaves it out.
            std::string body = "form=" + UrlEncode(page.fields[0].second);
            for (const auto& [name, value] : page.fields)
                if (name != "form") body += "&" + name + "=" + UrlEncode(value);
            Submit(body + "&" + page.password + "=" + UrlEncode(password));
            EXPECT_TRUE(Refused(page.password)) << body << " \"" << password << "\"\n" << last_;
            EXPECT_NE(last_.find("mindestens 4 Zeichen"), std::string::npos) << last_;
            EXPECT_EQ(dir_.Read("Ixta.ini"), before) << body;
        }
    }
    // The refused pages must not leave behind the files they would have written the password to.
    EXPECT_FALSE(Exists("www/docs/.htpasswd"));
    EXPECT_FALSE(Exists("News/Users.adb"));
    // Four characters are taken, and an FTP login may take any password.
    EXPECT_EQ(Submit(Form({{"form", "email/pass"}, {"T1", "anna@example.org"}, {"T2", "pw1"}, {"T3", "abcd"}})),
              "admin/load_after_submit");
    // Four characters are exactly the minimum. The other items of the entry stay as they were.
    EXPECT_EQ(Value("MAILUSER", "User1"), "anna@example.org,anna,abcd,,1,0,,0,0,0,0");
    Submit(Form({{"form", "admin/ftp_user_anlegen"}, {"org", ""}, {"T1", "guest"}, {"T2", "ANY"}, {"T3", "pub"}}));
    // "ANY" has three characters, less than the minimum of four, and is stored all the same.
    EXPECT_EQ(Value("FTPUSER", "guest"), "ANY,0,0,0,pub");
    // A provider's password is the provider's.
    EXPECT_EQ(Submit(Form({{"form", "admin/isp_pop3_server_anlegen"}, {"org", "Server1"}, {"T1", "pop.example.org"},
                           {"T2", "annapop"}, {"T3", "p"}, {"D1", "7"}, {"Verteilung", "User1"}, {"OnOff", "1"},
                           {"SpamOnOff", "0"}, {"D2", "0"}})),
              "admin/load_after_submit");
    // Even the single character "p" is taken, since this password belongs to an account on another
    // server.
    EXPECT_EQ(Value("POP3SERVERS", "Server1"), "pop.example.org,annapop,p,7,User1,1,0,0,0");
}

TEST_F(PageFormsTest, AdapterListAndServiceSwitches) {
    EXPECT_EQ(Submit(Form({{"form", "admin/ipconfig"}, {"T1", "127.0.0.1, 192.168.0.1"}})), "admin/load_after_submit");
    EXPECT_EQ(Value("192.168.0.1", "HttpServer"), "1");
    EXPECT_EQ(Value("10.0.0.1", "HttpServer"), "<none>");
    // The answer names the section it deleted, and only that one.
    EXPECT_NE(last_.find("Der Abschnitt [10.0.0.1] wurde gel\xF6scht"), std::string::npos) << last_;
    EXPECT_EQ(last_.find("[192.168.0.1]"), std::string::npos);

    // The field names are made of the adapter's section and the key, with a slash between them.
    Submit(Form({{"form", "admin/ipbinding"}, {"192.168.0.1/HttpServer", "on"}, {"192.168.0.1/PopServer", "ON"},
                 {"192.168.0.1/DnsServer", "ON"}, {"127.0.0.1/HttpServer", "yes"}}));
    EXPECT_EQ(Value("192.168.0.1", "HttpServer"), "1");
    // The post ticked PopServer and named no SmtpServer; the one box switches both services.
    EXPECT_EQ(Value("192.168.0.1", "SmtpServer"), "1");
    // Stays on because the fixture names an upstream server, 10.20.30.40.
    EXPECT_EQ(Value("192.168.0.1", "DnsServer"), "1");
    // A browser sends nothing for an empty check box, so for an adapter shown on the page a
    // missing field is stored as 0.
    EXPECT_EQ(Value("192.168.0.1", "FtpsServer"), "0");
    // The page shows no check boxes for 127.0.0.1, so its switches stay as stored.
    EXPECT_EQ(Value("127.0.0.1", "HttpServer"), "1");
    EXPECT_EQ(Value("127.0.0.1", "FtpsServer"), "<none>");
}

TEST_F(PageFormsTest, OnlyAMissingUpstreamDnsServerSwitchesDnsOff) {
    WriteIni(std::string(kIni) + "[192.168.0.1]\r\nDnsServer=1\r\n[10.0.0.1]\r\nDnsServer=1\r\n");
    // The unusable ones are an empty text, the address of zeros, an address of three parts, and
    // one with 400 as its last part. A host name is usable, and so is an address with blanks
    // around it.
    const struct {
        const char* upstream;
        const char* dns;
    } cases[] = {
        {"8.8.8.8", "1"}, {"1.1.1.1", "1"}, {" 9.9.9.9 ", "1"}, {"dns.example.org", "1"},
        {"", "0"},        {"0.0.0.0", "0"}, {"8.8.8", "0"},     {"1.2.3.400", "0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.upstream);
        // Switches the service on for both adapters. The upstream of the previous round is still
        // stored at this point, which is why the usable ones stand first in the table.
        Submit(Form({{"form", "admin/ipbinding"}, {"192.168.0.1/DnsServer", "ON"}, {"10.0.0.1/DnsServer", "ON"}}));
        Submit(Form({{"form", "admin/dns_server"}, {"T1", ""}, {"T2", c.upstream}}));
        EXPECT_EQ(Value("192.168.0.1", "DnsServer"), c.dns);
        EXPECT_EQ(Value("10.0.0.1", "DnsServer"), c.dns);
        // The rule works from this page as well: ticking the box while no usable upstream is
        // stored ends in 0 again.
        Submit(Form({{"form", "admin/ipbinding"}, {"192.168.0.1/DnsServer", "ON"}}));
        EXPECT_EQ(Value("192.168.0.1", "DnsServer"), c.dns);
    }
}

TEST_F(PageFormsTest, EditingAnFtpUserKeepsItsVirtualFolders) {
    // The folders follow the five items that the form knows, so an edit has to carry them over
    // from the stored entry.
    WriteIni(std::string(kIni) + "[FTPUSER]\r\neve=pw,1,0,0,ftp,pub=/srv/pub,docs=/srv/docs\r\n");
    Submit(Form({{"form", "admin/ftp_user_anlegen"}, {"org", "eve"}, {"T1", "eve"}, {"T2", "neu"}, {"T3", "home"}}));
    // The first flag falls from 1 to 0 because its box was not sent, while both folders stay.
    EXPECT_EQ(Value("FTPUSER", "eve"), "neu,0,0,0,home,pub=/srv/pub,docs=/srv/docs");
    Submit(Form({{"form", "admin/ftp_user_anlegen"}, {"org", ""}, {"T1", "max"}, {"T2", "pw"}, {"C3", "ON"}, {"T3", "m"}}));
    EXPECT_EQ(Value("FTPUSER", "max"), "pw,0,0,1,m");
}

TEST_F(PageFormsTest, GatewayPortsAreUnique) {
    const std::string gate = "admin/extra_tcpgateway";
    // An empty org means a new entry, and port 8001 already belongs to Gate2.
    EXPECT_EQ(Submit(Form({{"form", gate}, {"T1", "8001"}, {"T2", "h"}, {"T3", "1"}, {"org", ""}})), "admin/error/doublegateway");
    EXPECT_EQ(Value("TCPGATEWAY", "Gate3"), "<none>");
    // The same port is accepted here, because org names Gate2 itself and an entry does not collide
    // with its own port.
    EXPECT_EQ(Submit(Form({{"form", gate}, {"T1", "8001"}, {"T2", "other"}, {"T3", "2"}, {"C1", "ON"}, {"org", "Gate2"}})),
              "admin/load_after_submit");
    EXPECT_EQ(Value("TCPGATEWAY", "Gate2"), "8001,other,2,1");
    EXPECT_EQ(Submit(Form({{"form", gate}, {"T1", "9000"}, {"T2", "h"}, {"T3", "1"}, {"org", ""}})), "admin/load_after_submit");
    // The refused attempt used up no number, so the new entry takes the next one, Gate3.
    EXPECT_EQ(Value("TCPGATEWAY", "Gate3"), "9000,h,1,0");
}

TEST_F(PageFormsTest, ForwardingChains) {
    const struct {
        const char* source;
        const char* target;
        bool accepted;
    } cases[] = {
        {"anna@example.org", "bob@example.org", false},  // bob already forwards to anna
        {"anna@example.org", "carl@example.org", true},  // carl's forwarding to dora is off
        {"anna@example.org", "anna@example.org", true},  // to itself: nothing to follow
        {"erik@example.org", "bob@example.org", true},   // bob -> anna, and anna forwards nowhere
    };
    for (const auto& c : cases) {
        Submit(Form({{"form", "admin/umleitungs_edit"}, {"D1", c.source}, {"T1", c.target}, {"D3", "0"}, {"C1", "ON"}}));
        // None of the sources has an entry in the fixture, so an entry found now shows that the
        // forwarding was accepted.
        EXPECT_EQ(Value("UMLEITUNG", c.source) != "<none>", c.accepted) << c.source << " -> " << c.target;
        // Puts the fixture back, so that a forwarding accepted in one round does not become a link
        // of the chain in the next.
        WriteIni(kIni);
    }
}

TEST_F(PageFormsTest, Pop3AccountsAreWidenedAndTheirUidlRecordsFollowRenames) {
    Submit(Form({{"form", "admin/pop3_servers"}, {"Server2", "on"}, {"Server2Spam", "ON"}}));
    // Server1 was not ticked, so both its switches are 0, and its seven items are filled up to
    // nine. Server2 grows from five.
    EXPECT_EQ(Value("POP3SERVERS", "Server1"), "pop.example.org,annapop,poppw,7,User1,0,0,0,0");
    EXPECT_EQ(Value("POP3SERVERS", "Server2"), "pop.example.org,bobpop,poppw,-1,User2,1,1,0,0");

    // A record begins with the host and the login. The second line has the same login at another
    // host and must survive the rename.
    Put("mail/Uidl.adb", "pop.example.org annapop u1 01.01.2020\r\nother annapop u2 01.01.2020\r\n");
    // The post changes the host and the login of Server1. The twenty asterisks leave the stored
    // password as it is, so the entry still holds "poppw" afterwards.
    EXPECT_EQ(Submit(Form({{"form", "admin/isp_pop3_server_anlegen"}, {"org", "Server1"}, {"T1", "new.example.org"},
                           {"T2", "anna2"}, {"T3", std::string(20, '*')}, {"D1", "7"}, {"Verteilung", "User1"},
                           {"OnOff", "1"}, {"SpamOnOff", "0"}, {"D2", "0"}})),
              "admin/load_after_submit");
    EXPECT_EQ(Value("POP3SERVERS", "Server1"), "new.example.org,anna2,poppw,7,User1,1,0,0,0");
    EXPECT_EQ(dir_.Read("mail/Uidl.adb"), "new.example.org anna2 u1 01.01.2020\r\nother annapop u2 01.01.2020\r\n");
}

TEST_F(PageFormsTest, DialUpEntriesTakeTheirGroupFromTheList) {
    // The field name is "D1" with the key of the connection behind it.
    Submit(Form({{"form", "admin/rasparameter"}, {"D1RasConn1", "F2"}, {"D1RasConn2", "F1"}}));
    // The group is the sixteenth item: F0 becomes F2 and its neighbours stay. RasConn2 has two
    // items and therefore no place for a group, so it is left alone.
    EXPECT_EQ(Value("RASPARAMETER", "RasConn1"), "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,F2,q,r");
    EXPECT_EQ(Value("RASPARAMETER", "RasConn2"), "short,entry");
    // The same form with "edit" set opens the editor for the connection in Item.
    EXPECT_EQ(Submit(Form({{"form", "admin/rasparameter"}, {"edit", "1"}, {"Item", "RasConn1"}})), "admin/rasparameter_edit");
}

TEST_F(PageFormsTest, WholeSectionRewrites) {
    // The text replaces the whole section, so "old" disappears. The line without "=" is dropped,
    // and the second "htm" overwrites the value of the first.
    Submit(Form({{"form", "admin/mime_type"}, {"S1", "htm=text/html\r\nbad line\r\ncss=text/css\r\nhtm=text/x"}}));
    EXPECT_EQ(Value("MIMETYPE", "old"), "<none>");
    EXPECT_EQ(Value("MIMETYPE", "htm"), "text/x");
    // Asking with a null key gives the list of keys. The repeated "htm" keeps its first place and
    // is listed once.
    EXPECT_EQ(Value("MIMETYPE", nullptr), "htm,css");
    // The radio button is one field but is stored as separate switches: value 2 sets OnceADay to 1
    // and Never to 0.
    Submit(Form({{"form", "admin/sntp_server"}, {"T1", "ntp"}, {"T2", "1:00"}, {"T3", "2:30"}, {"R1", "2"}}));
    EXPECT_EQ(Value("SNTPSERVER", "OnceADay"), "1");
    EXPECT_EQ(Value("SNTPSERVER", "Never"), "0");
    // The list is cut at commas outside quotes, so "b,c.so" stays one item and loses its quotes.
    Submit(Form({{"form", "admin/httpserver"}, {"filt", "a.so,\"b,c.so\""}}));
    EXPECT_EQ(Value("ISAPIFILTERHTTP", "Item0"), "a.so");
    EXPECT_EQ(Value("ISAPIFILTERHTTP", "Item1"), "b,c.so");
}

TEST_F(PageFormsTest, MailUsersGetTheirFolderAndLoseItOnDelete) {
    const std::string user = "admin/emailbenutzer_anlegen";
    auto fields = [&](const std::string& address, const std::string& login) {
        return Form({{"form", user}, {"org", ""}, {"T1", address}, {"T2", login}, {"T3", "pw"}, {"D2", ""},
                     {"C1", "ON"}, {"T4", ""}, {"T5", ""}, {"S1", "Bin weg."}});
    };
    // The address counts as taken although the stored one begins with a small letter.
    EXPECT_EQ(Submit(fields("Anna@example.org", "new")), "admin/error/doubleemailuser");
    EXPECT_EQ(Submit(fields("carl@example.org", "ANNA")), "admin/load_after_submit"); // other password
    // Dora may share the login of bob, since her password "pw" differs from his "pw2".
    EXPECT_EQ(Submit(fields("dora@example.org", "BOB")), "admin/load_after_submit");
    // Login and password together must be unique, and the comparison ignores case: "PW2" equals
    // the stored "pw2" of bob.
    EXPECT_EQ(Submit(Form({{"form", user}, {"org", ""}, {"T1", "erik@example.org"}, {"T2", "bob"}, {"T3", "PW2"}, {"D2", ""},
                           {"T4", ""}, {"T5", ""}, {"S1", ""}})),
              "admin/error/doubleeuserparam");
    EXPECT_EQ(Value("MAILUSER", "User3"), "carl@example.org,ANNA,pw,,1,0,,0,0,0,");
    // Carl is the first new user that was accepted after the refused one, so he gets User3. His
    // folder holds an entry named after the address.
    EXPECT_TRUE(Exists("mail/User3/carl@example.org"));
    // The text of S1 becomes the file the responder sends.
    EXPECT_EQ(dir_.Read("mail/User3/Responder.msg"), "Bin weg.");

    // A delete names a folder directly below the store, of a user that exists.
    Put("mail/keep/file", "x");
    // The first three keys name no user and must delete nothing, although "keep" is a real folder
    // in the store. User3 comes last and shows that a proper delete removes the entry and the
    // folder.
    for (const char* key : {"..", "../mail/keep", "keep", "User3"}) {
        FakeHost host;
        host.query = "delete=" + UrlEncode(key) + "&form=admin/email_users";
        host.SameOrigin();
        host.Run();
    }
    // These requests did not go through Submit, so the file has to be loaded here.
    CConfig().LoadFile();
    EXPECT_TRUE(Exists("mail/keep/file"));
    EXPECT_FALSE(Exists("mail/User3"));
    EXPECT_EQ(Value("MAILUSER", "User3"), "<none>");
}

TEST_F(PageFormsTest, DirectoryTreeDeletionNeverFollowsLinks) {
    Put("outside/precious", "x");
    Put("tree/sub/file", "y");
    // One link lies inside the tree, the other is itself the path to delete. ASSERT stops the test
    // if a link cannot be made, because the checks would then prove nothing.
    ASSERT_EQ(symlink(dir_.File("outside").c_str(), dir_.File("tree/sub/link").c_str()), 0);
    ASSERT_EQ(symlink(dir_.File("outside").c_str(), dir_.File("treelink").c_str()), 0);
    DeleteDirectoryTree(dir_.File("tree"));
    DeleteDirectoryTree(dir_.File("treelink"));
    EXPECT_FALSE(Exists("tree"));
    // The target still exists, so a link left behind would be found here.
    EXPECT_FALSE(Exists("treelink"));
    EXPECT_TRUE(Exists("outside/precious"));
}

TEST_F(PageFormsTest, MailStoreMovesWholeOrNotAtAll) {
    Put("mail/User1/a", "1");
    Put("mail/Uidl.adb", "x");
    const auto submit = [&](const std::string& folder) {
        return Submit(Form({{"form", "admin/generelle_email_parameter"}, {"T1", folder}, {"T2", "0"}}));
    };
    EXPECT_EQ(submit("store"), "admin/load_after_submit");
    EXPECT_EQ(Value("MAILPARAMETER", "MailBaseDir"), "store");
    EXPECT_EQ(Value("MAILPARAMETER", "VirusScanner"), "UserScanner");
    // The content moved along with the folder, and the store's new place was created on the way.
    EXPECT_EQ(dir_.Read("store/User1/a"), "1");
    // User2 had no folder in the old store; the entry is made for the user in the new one.
    EXPECT_TRUE(Exists("store/User2/bob@example.org"));
    EXPECT_FALSE(Exists("mail/User1"));

    // A target that already holds an entry of that name: nothing moves.
    Put("blocked/Uidl.adb", "other");
    EXPECT_EQ(submit("blocked"), "admin/error/fileerror");
    EXPECT_EQ(Value("MAILPARAMETER", "MailBaseDir"), "store");
    EXPECT_TRUE(Exists("store/User1/a"));
    EXPECT_FALSE(Exists("blocked/User1"));
}

TEST_F(PageFormsTest, SelfServiceNeedsTheLogonsToken) {
    const std::string forward = "email/umleitung_user";
    // Without a logon nothing changes, also not the deletion of a forwarding.
    EXPECT_EQ(Submit(Form({{"form", forward}, {"org", "bob@example.org"}, {"T1", ""}, {"D3", "0"}})), "email/WrongPasswort");
    EXPECT_EQ(Value("UMLEITUNG", "bob@example.org"), "anna@example.org,0,1");
    // The password is compared with its case, so "PW1" fails. The address in the next logon may be
    // written in another case.
    EXPECT_EQ(Submit(Form({{"form", "email/logon"}, {"T1", "anna@example.org"}, {"T2", "PW1"}, {"page", "umleitung_user"}})),
              "email/WrongPasswort");
    EXPECT_EQ(Submit(Form({{"form", "email/logon"}, {"T1", "ANNA@example.org"}, {"T2", "pw1"}, {"page", "umleitung_user"}})),
              "forwarding");
    const std::string token = Token();
    // The test stops here without a token, since the posts below would then be refused for the
    // wrong reason.
    ASSERT_EQ(token.size(), 32u);
    // Anna's token does not prove Bob.
    EXPECT_EQ(Submit(Form({{"form", forward}, {"org", "bob@example.org"}, {"T1", ""}, {"D3", "0"}, {"token", token}})),
              "email/WrongPasswort");
    EXPECT_EQ(Value("UMLEITUNG", "bob@example.org"), "anna@example.org,0,1");
    // Bob forwards to Anna already: Anna to Bob would circle.
    EXPECT_EQ(Submit(Form({{"form", forward}, {"org", "anna@example.org"}, {"T1", "bob@example.org"}, {"D3", "1"},
                           {"C1", "ON"}, {"token", token}})),
              "email/umleitung2self");
    EXPECT_EQ(Submit(Form({{"form", forward}, {"org", "anna@example.org"}, {"T1", "x@example.org"}, {"D3", "1"},
                           {"C1", "ON"}, {"token", token}})),
              "admin/load_after_submit");
    // D3 gives the first number behind the target and the ticked C1 the second.
    EXPECT_EQ(Value("UMLEITUNG", "anna@example.org"), "x@example.org,1,1");

    EXPECT_EQ(Submit(Form({{"form", "email/logon"}, {"T1", "anna@example.org"}, {"T2", "pw1"}, {"page", "responder"}})),
              "responder");
    // A second logon, now for the responder page, where org holds the user's key in place of the
    // address.
    const std::string responder = Token();
    EXPECT_EQ(Submit(Form({{"form", "email/responder"}, {"org", "User2"}, {"C1", "ON"}, {"S1", "x"}, {"token", responder}})),
              "email/WrongPasswort");
    Submit(Form({{"form", "email/responder"}, {"org", "User1"}, {"C1", "ON"}, {"S1", "Urlaub"}, {"token", responder}}));
    // The ninth item changes from 0 to 1 and the rest of the entry stays. The text goes to a file
    // in the user's folder.
    EXPECT_EQ(Value("MAILUSER", "User1"), "anna@example.org,anna,pw1,,1,0,,0,1,0,0");
    EXPECT_EQ(dir_.Read("mail/User1/Responder.msg"), "Urlaub");
    // Without C1 and with an empty text the file is removed. The token of the earlier post is
    // still accepted.
    Submit(Form({{"form", "email/responder"}, {"org", "User1"}, {"S1", ""}, {"token", responder}}));
    EXPECT_FALSE(Exists("mail/User1/Responder.msg"));
}

TEST_F(PageFormsTest, PasswordChangesAndTheLoginGuard) {
    // All three fields are the same on both password pages: login, old password and new password.
    const auto change = [&](const char* form, const char* login, const char* old, const char* now) {
        return Submit(Form({{"form", form}, {"T1", login}, {"T2", old}, {"T3", now}}));
    };
    EXPECT_EQ(change("email/pass", "anna@example.org", "pw1", "PW1"), "email/InvalidPasswort"); // the same, case-blind
    EXPECT_EQ(change("email/pass", "anna@example.org", "wrong", "new"), "email/WrongPasswort");
    EXPECT_EQ(change("email/pass", "anna@example.org", "pw1", "neu,1"), "admin/load_after_submit");
    // The entry is separated by commas, so the comma of "neu,1" is stored as the byte 0xB6. The
    // literal is split because the digit 1 would otherwise belong to the hex escape.
    EXPECT_EQ(Value("MAILUSER", "User1"), "anna@example.org,anna,neu\xB6" "1,,1,0,,0,0,0,0");
    // The login is found without regard to case, while the entry keeps its own spelling "joe".
    EXPECT_EQ(change("email/benutzer_pass", "JOE", "oldpw", "next"), "admin/load_after_submit");
    EXPECT_EQ(Value("USERRIGHTSENTRYS", "User1"), "0,joe,next");

    // A host of its own is needed here, because Submit does not give out the counters of the
    // guard.
    FakeHost host;
    host.Post(Form({{"form", "email/logon"}, {"T1", "bob@example.org"}, {"T2", "bad"}, {"page", "responder"}}));
    host.SameOrigin();
    host.Run();
    EXPECT_EQ(host.guardCalls[win::HSE_REQ_IXTA_LOGIN_FAILED], 1);
    FakeHost blocked;
    // The password is correct this time. The blocked client still gets the same page as for a
    // wrong one, so the answer does not reveal that it was right.
    blocked.blocked = true;
    blocked.Post(Form({{"form", "email/logon"}, {"T1", "bob@example.org"}, {"T2", "pw2"}, {"page", "responder"}}));
    blocked.SameOrigin();
    blocked.Run();
    EXPECT_EQ(blocked.body.substr(0, 19), "email/WrongPasswort");
}

TEST_F(PageFormsTest, FolderProtection) {
    std::filesystem::create_directories(dir_.File("www/docs"));
    const auto protect = [&](const char* user, const char* password) {
        // The folder is written with a backslash, and the files are still expected below
        // "www/docs".
        return Submit(Form({{"form", "admin/passwort/htaccess"}, {"R1", "dir"}, {"T5", "www\\docs"}, {"T1", "Intern"},
                            {"T2", user}, {"T3", password}}));
    };
    EXPECT_EQ(protect("admin", "one"), "admin/menue/info_passwort");
    const std::string access = dir_.Read("www/docs/.htaccess");
    EXPECT_EQ(access, "AuthName \"Intern\"\r\nAuthType basic\r\nAuthUserFile " + dir_.File("www/docs/.htpasswd") +
                          "\r\nrequire valid-user\r\n");
    // The names are compared whole: "ad" is the beginning of "admin" but another user.
    EXPECT_EQ(protect("ad", "two"), "admin/menue/info_passwort"); // "ad" is not "admin"
    EXPECT_EQ(protect("admin", "three"), "admin/error/userexist");
    // The colon separates name and digest in the password file, so it cannot be part of a name.
    EXPECT_EQ(protect("evil:x", "four"), "admin/error/fileerror");
    // A line break would begin a second line in the password file. The check of the fields stops
    // it, so the refusal names T2 and no error page is shown.
    protect("evil\r\nroot", "four");
    EXPECT_TRUE(Refused("T2"));
    // Adding users, or failing to, leaves the rules of the folder as the first call wrote them.
    EXPECT_EQ(dir_.Read("www/docs/.htaccess"), access);
    EXPECT_EQ(dir_.Read("www/docs/.htpasswd"), "admin:" + Md5Hex("one") + "\r\nad:" + Md5Hex("two") + "\r\n");

    const auto remove = [&](const char* user) {
        return Submit(Form({{"form", "admin/passwort/htpasswd"}, {"org", "www/docs"}, {"T2", user}}));
    };
    EXPECT_EQ(remove("admin"), "admin/menue/info_passwort");
    EXPECT_EQ(dir_.Read("www/docs/.htpasswd"), "ad:" + Md5Hex("two") + "\r\n");
    // With the last user both files go, so the folder is no longer protected. A folder left with
    // rules but no users would let nobody in.
    EXPECT_EQ(remove("ad"), "admin/menue/info_passwort");
    EXPECT_FALSE(Exists("www/docs/.htpasswd"));
    EXPECT_FALSE(Exists("www/docs/.htaccess"));
    // There is no password file to take a user from any more.
    EXPECT_EQ(remove("ad"), "admin/error/fileerror");
}

TEST_F(PageFormsTest, LoginAndPasswordPairs) {
    EXPECT_FALSE(IsLoginPasswordFree(g_AdminConfig, "ANNA", "PW1"));
    // Both halves must match the same entry: the login is anna's, but the password is bob's.
    EXPECT_TRUE(IsLoginPasswordFree(g_AdminConfig, "anna", "pw2"));
    EXPECT_FALSE(IsRightsLoginPasswordFree(g_AdminConfig, "joe", "OLDPW"));
    // The side entry User1Domains is no user and so takes no pair.
    EXPECT_TRUE(IsRightsLoginPasswordFree(g_AdminConfig, "x", "Domains"));
}

} // namespace

// Every field of the demo's pages says beside it whether the daemon takes it
// only at its next start, by the one table of such settings; and no page
// marks a field that applies at once.
TEST_F(PageFormsTest, EveryStartOnlyFieldOfThePagesIsMarkedAndNoOther) {
    // A page that cannot be opened gives an empty text, which the ASSERT below reports under the
    // name of the form.
    const auto read = [](const std::string& page) {
        std::ifstream file(std::string(IXTA_DEMO_DIR) + "/admin/" + page + ".htm", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    for (const FieldRow& row : PageFormTables().fields) {
        const std::string section = row.section, key = row.key;
        // A section that begins with "!" is named by a posted field, so there is no fixed setting
        // to look up.
        if (section.empty() || section[0] == '!' || key.empty()) continue;
        const std::string page = read(row.form);
        ASSERT_FALSE(page.empty()) << row.form;
        // A page can mark the single setting or, with a star, its whole section.
        const bool marked = page.find("<!--nextstart = " + section + "/" + key + "-->") != std::string::npos ||
                            page.find("<!--nextstart = " + section + "/*-->") != std::string::npos;
        // The comparison works in both directions: a missing mark fails just as a mark too many
        // does.
        EXPECT_EQ(marked, StartOnlySettings::Contains(section, key)) << row.form << " " << section << "/" << key;
    }
    // The loop above sees the marks that belong to a row of the tables. This one reads every page
    // of the folder and its subfolders, so a mark for another setting is checked as well.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(std::string(IXTA_DEMO_DIR) + "/admin")) {
        if (entry.path().extension() != ".htm") continue;
        std::ifstream file(entry.path(), std::ios::binary);
        const std::string page((std::istreambuf_iterator<char>(file)), {});
        for (size_t at = page.find("<!--nextstart = "); at != std::string::npos; at = page.find("<!--nextstart = ", at + 1)) {
            const size_t from = at + std::strlen("<!--nextstart = ");
            // Cuts out the text between the marker's beginning and its "-->", such as
            // "PORTNUMBERS/HttpPort".
            const std::string reference = page.substr(from, page.find("-->", from) - from);
            const size_t slash = reference.find('/');
            EXPECT_TRUE(StartOnlySettings::Contains(reference.substr(0, slash), reference.substr(slash + 1)))
                << entry.path() << " " << reference;
        }
    }
}

// The note is shown where the table says so, and a save says that a restart
// is needed only when it changed a start-only setting.
TEST_F(PageFormsTest, ASaveOfAStartOnlySettingLeadsToTheRestart) {
    // The bars show which marker was filled: the port gives the note, the folder gives nothing,
    // and both bars remain.
    Put("admin/admin/notes.htm", "<!--nextstart = PORTNUMBERS/HttpPort-->|<!--nextstart = HTTPSERVER/HttpBaseDir-->|");
    FakeHost page;
    page.query = "load=admin/notes";
    page.Run();
    EXPECT_EQ(page.body, std::string(CAdminRequest::kNextStartNote) + "||");

    const std::string restart = "?Restart=True\">Server jetzt neu starten</a>";
    // The fixture has 2506 as its ConfigPort already, so this save changes nothing.
    Submit(Form({{"form", "admin/portnumbers"}, {"T13", "2506"}}));
    EXPECT_EQ(last_.find(restart), std::string::npos) << "nothing changed";
    Submit(Form({{"form", "admin/portnumbers"}, {"T13", "2506"}, {"T2", "8088"}}));
    // The fixture's templates have no labels: the setting is named as it stands in the file.
    EXPECT_NE(last_.find("Erst nach einem Neustart des Servers wirksam: [PORTNUMBERS] HttpPort in \"Ixta.ini\". "),
              std::string::npos);
    EXPECT_NE(last_.find(restart), std::string::npos);
    // The folder of the pages takes effect without a restart, so the answer offers none.
    Submit(Form({{"form", "admin/httpserver"}, {"T1", "www2"}}));
    EXPECT_EQ(last_.find(restart), std::string::npos) << "applies at once";
    // A delete too: the gateway's port goes with the next start.
    FakeHost remove;
    remove.query = "delete=Gate2&form=admin/extra_tcpgateway";
    remove.SameOrigin();
    remove.Run();
    EXPECT_NE(remove.body.find("[TCPGATEWAY] Gate2"), std::string::npos);
}

// With the host's word of what the daemon took at its start, a save names
// every start-only setting that differs from it, until it is put back; the
// start page names them too.
TEST_F(PageFormsTest, StartOnlySettingsAreComparedWithWhatTheDaemonRuns) {
    Put("admin/admin/index.htm", "start <body></body>");
    // Taken before the first save, this text stands for what the daemon runs with. It is handed to
    // each request below and does not change when the file does.
    const std::string running = StartOnlySettings::ToText(StartOnlySettings::Snapshot(g_AdminConfig));
    // The value before the test, to be posted back at the end. The fixture itself sets no
    // HttpPort.
    std::string port;
    CConfig().GetValue("PORTNUMBERS", "HttpPort", port);
    // Works like the Submit of the class, but also passes the settings of the start and returns
    // the whole body.
    const auto submit = [&](const std::string& body) {
        FakeHost host;
        host.Post(body);
        host.SameOrigin();
        host.variables["IXTA_START_SETTINGS"] = running;
        host.Run();
        CConfig().LoadFile();
        return host.body;
    };
    // Loads the start page with the same settings, without changing anything.
    const auto startPage = [&] {
        FakeHost host;
        host.query = "load=admin/index";
        host.variables["IXTA_START_SETTINGS"] = running;
        host.Run();
        return host.body;
    };
    const std::string waiting = "Erst nach einem Neustart des Servers wirksam: [PORTNUMBERS] HttpPort";
    // Before the first save the file and the running settings agree, so the page must be silent.
    EXPECT_EQ(startPage().find(waiting), std::string::npos);
    EXPECT_NE(submit(Form({{"form", "admin/portnumbers"}, {"T2", "8088"}})).find(waiting), std::string::npos);
    EXPECT_NE(startPage().find(waiting), std::string::npos);
    // Another page saved meanwhile still says so: the restart is owed.
    EXPECT_NE(submit(Form({{"form", "admin/httpserver"}, {"T1", "www2"}})).find(waiting), std::string::npos);
    // Put back to what runs: nothing waits.
    EXPECT_EQ(submit(Form({{"form", "admin/portnumbers"}, {"T2", port}})).find(waiting), std::string::npos);
    // The comparison is by value, so putting the port back ends the notice although the file was
    // saved several times.
    EXPECT_EQ(startPage().find(waiting), std::string::npos);
}
