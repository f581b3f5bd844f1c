// The checks a posted value must pass before its form stores anything: the
// values a typing error or a forged post makes, and the values the daemon
// reads as meant.
#include "FakeHost.h"

#include "admin/FieldChecks.h"

namespace {

// Has the settings and folders that some kinds are checked against, beyond the form of the value
// itself.
class FieldChecksTest : public AdminFolder {
protected:
    void SetUp() override {
        AdminFolder::SetUp();
        WriteIni("[SERVERADAPTER]\r\nServerIp=127.0.0.1,192.168.0.1\r\n[HTTPHOST]\r\nhost.test=www\r\n");
    }
};

struct Case {
    FieldKind kind;
    const char* value;
    // Whether the value is to pass, that is, whether ValueFault returns an empty text.
    bool taken;
    // Stays 0 for kinds whose limits are their own, such as Port with 1 to 65535.
    int64_t min = 0;
    int64_t max = 0;
};

} // namespace

// Numbers must be plain digits within their limits. "25O6" has a letter O, 65536 is one above the
// last port, and 4294967296 is 2 to the power of 32, which would wrap to 0 in 32 bits. The long
// row of zeros before a 1 is refused although its value lies in the range.
TEST_F(FieldChecksTest, ValuesOfEachKind) {
    // Makes "www/team" a folder and "www/team/index.htm" a file, so the Folder cases can tell one
    // from the other. Plain "team" does not exist in the program folder.
    Put("www/team/index.htm", "team");
    using K = FieldKind;
    const Case cases[] = {
        {K::Port, "2506", true},        {K::Port, " 80 ", true},       {K::Port, "65535", true},
        {K::Port, "25O6", false},       {K::Port, "65536", false},     {K::Port, "0", false},
        {K::Port, "-1", false},         {K::Port, "1e308", false},     {K::Port, "1|a|b", false},
        {K::Port, "WK\xE4", false},     {K::Port, "4294967296", false}, {K::Port, "0065536999", false},
        {K::Port, "80 80", false},      {K::Port, "+80", false},
        {K::Number, "256", true, 1, 256}, {K::Number, "257", false, 1, 256}, {K::Number, "0", false, 1, 256},
        {K::Number, "-1", true, -1, 9}, {K::Number, "3000", false, 1, 256},
        {K::Number, "00000000000000000000001", false, 1, 256},
        {K::Decimal, "0.5", true, 0, 10}, {K::Decimal, "10", true, 0, 10}, {K::Decimal, ".5", true, 0, 10},
        {K::Decimal, "10.5", false, 0, 10}, {K::Decimal, "1,5", false, 0, 10}, {K::Decimal, ".", false, 0, 10},
        {K::Decimal, "-1", false, 0, 10},
        {K::Address, "192.168.0.1", true}, {K::Address, "0.0.0.0", true}, {K::Address, "256.1.1.1", false},
        {K::Address, "127.1", false},   {K::Address, "host", false},
        {K::AddressList, "127.0.0.1, 10.0.0.1", true}, {K::AddressList, "127.0.0.1,-80-80", false},
        {K::AddressList, "127.0.0.1,,10.0.0.1", false},
        {K::Host, "pool.ntp.org", true}, {K::Host, "m\xFCnchen.de", true}, {K::Host, "DNS", true},
        {K::Host, "10.0.0.1", true},    {K::Host, "256.1.1.1", false}, {K::Host, "@@Host", false},
        {K::Host, "-80-80", false},     {K::Host, "a..b", false},      {K::Host, "a b", false},
        {K::HostList, "a.org, b.org", true}, {K::HostList, "a.org,b/c", false},
        {K::HostAndPort, "mail.example.org", true}, {K::HostAndPort, "mail.example.org:995", true},
        {K::HostAndPort, "mail:0", false}, {K::HostAndPort, "mail:pop", false},
        {K::Name, "User1", true},       {K::Name, "@@Host", true},     {K::Name, ";x", false},
        {K::Name, "#x", false},         {K::Name, "a=b", false},       {K::Name, "[x]", false},
        {K::MailAddress, "anna@example.org", true}, {K::MailAddress, "*@example.org", true},
        {K::MailAddress, "anna", false}, {K::MailAddress, "a@b@c", false}, {K::MailAddress, "a b@c.d", false},
        {K::TimeOfDay, "0:00", true},   {K::TimeOfDay, "23:59", true}, {K::TimeOfDay, "24:00", false},
        {K::TimeOfDay, "8:60", false},  {K::TimeOfDay, "8", false},    {K::TimeOfDay, "8:5", false},
        {K::TimeOfDay, "-1:00", false},
        {K::PortList, "50000-50019,50100", true}, {K::PortList, "50019-50000", false},
        {K::PortList, "50000-70000", false},
        {K::Adapter, "192.168.0.1", true}, {K::Adapter, "@@Host", false}, {K::Adapter, "10.0.0.1", false},
        {K::VirtualHost, "host.test", true}, {K::VirtualHost, "@@Host", false},
        {K::DhcpRange, "1|192.168.0.10|192.168.0.99,3|02:00:00:00:00:01|192.168.0.5", true},
        {K::DhcpRange, "2|printer|192.168.0.6", true}, {K::DhcpRange, "1|192.168.0.10", false},
        {K::DhcpRange, "4|a|192.168.0.6", false}, {K::DhcpRange, "1|a|b", false},
        {K::DhcpRange, "1|192.168.1.100|192.168.1.100", true}, {K::DhcpRange, "1|192.168.1.150|192.168.1.100", false},
        {K::DhcpRange, "1|10.0.0.1|9.255.255.255", false},
        {K::WeekendDays, "24", true},   {K::WeekendDays, "124", true}, {K::WeekendDays, "6", false},
        {K::Folder, "www/team", true},  {K::Folder, "team", false},    {K::Folder, "www/team/index.htm", false},
    };
    for (const Case& c : cases) {
        // The field is not required here; the empty value has a test of its own.
        const FieldCheckRow row{"f", "T1", c.kind, false, c.min, c.max};
        const std::string fault = ValueFault(row, c.value);
        EXPECT_EQ(fault.empty(), c.taken) << c.value << ": " << fault;
    }
}

TEST_F(FieldChecksTest, ARangeWhoseFirstAddressLiesAboveItsLastIsNamed) {
    // The first entry of the list is good, and the fault quotes just the second, without the blank
    // after the comma. The literal is broken after FC because the "b" that follows would count as
    // a hex digit.
    EXPECT_EQ(ValueFault({"f", "range", FieldKind::DhcpRange, false}, "2|pc|192.168.1.7, 1|192.168.1.150|192.168.1.100"),
              "\"1|192.168.1.150|192.168.1.100\": die erste Adresse liegt \xFC" "ber der letzten.");
}

// The minimum the start page shows ([ALLGEMEIN] MinPassLenght, 4 when the key
// is missing) holds for every new password; the placeholder of a stored one
// is not judged again, and an FTP login may take "ANY".
TEST_F(FieldChecksTest, PasswordsHaveTheMinimumTheStartPageShows) {
    // Blanks at the ends don't count, so "  ab  " is too short for 4. A minimum of 0 lets even the
    // empty password pass, though the field is required. A minimum that is empty or no number
    // falls back to 4, and 100 does not hold either: "abcd" still passes. "ANY" must be in
    // capitals.
    const struct {
        const char* stored; // the section's lines
        FieldKind kind;
        // A string and not a pointer, because one case builds its twenty stars.
        std::string password;
        bool taken;
    } cases[] = {
        {"", FieldKind::Password, "ab", false},
        {"", FieldKind::Password, "abc", false},
        {"", FieldKind::Password, "abcd", true},
        {"", FieldKind::Password, "", false},
        {"", FieldKind::Password, "  ab  ", false},
        {"", FieldKind::Password, std::string(20, '*'), true},
        {"MinPassLenght=6\r\n", FieldKind::Password, "abcde", false},
        {"MinPassLenght=6\r\n", FieldKind::Password, "abcdef", true},
        {"MinPassLenght=0\r\n", FieldKind::Password, "", true},
        {"MinPassLenght=x\r\n", FieldKind::Password, "abc", false},
        {"MinPassLenght=x\r\n", FieldKind::Password, "abcd", true},
        {"MinPassLenght=\r\n", FieldKind::Password, "abc", false},
        {"MinPassLenght=100\r\n", FieldKind::Password, "abcd", true},
        {"", FieldKind::FtpPassword, "ANY", true},
        {"", FieldKind::FtpPassword, "any", false},
        {"", FieldKind::FtpPassword, "ab", false},
    };
    for (const auto& c : cases) {
        // Writes the whole file anew, so no minimum from the case before is left.
        WriteIni(std::string("[ALLGEMEIN]\r\n") + c.stored);
        const std::string fault = ValueFault({"f", "T3", c.kind, true}, c.password);
        EXPECT_EQ(fault.empty(), c.taken) << c.stored << " \"" << c.password << "\": " << fault;
    }
    // The fault never shows what was typed; it sends the administrator to the
    // page of the minimum, and a mail user, who can't open it, nowhere.
    WriteIni("[ALLGEMEIN]\r\nMinPassLenght=5\r\n");
    // The form's path decides the ending: one below "admin/" gets the hint to the page, one below
    // "email/" does not.
    EXPECT_EQ(ValueFault({"admin/emailbenutzer_anlegen", "T3", FieldKind::Password, true}, "xy"),
              "Das Passwort muss mindestens 5 Zeichen haben (eingegeben: 2); die Mindestl\xE4nge steht auf der "
              "Seite \"Allgemeine Parameter\".");
    EXPECT_EQ(ValueFault({"email/pass", "T3", FieldKind::Password, true}, "xy"),
              "Das Passwort muss mindestens 5 Zeichen haben (eingegeben: 2).");
}

TEST_F(FieldChecksTest, AnEmptyFieldIsRefusedOnlyWhenRequired) {
    // A lone blank counts as empty, so it is not judged as a port number.
    EXPECT_EQ(ValueFault({"f", "T1", FieldKind::Port, false}, " "), "");
    EXPECT_EQ(ValueFault({"f", "T1", FieldKind::Port, true}, ""), "Das Feld darf nicht leer sein.");
}

// A control byte shows visibly: "4" and a tab must not read as "4 ".
TEST_F(FieldChecksTest, TheFaultQuotesWhatWasTypedWithItsControlBytesVisible) {
    EXPECT_EQ(ValueFault({"f", "T1", FieldKind::Port, false}, "25O6"),
              "\"25O6\" ist keine Portnummer von 1 bis 65535.");
    // The escape byte comes out as four readable characters, a backslash and "x1b".
    EXPECT_EQ(ValueFault({"f", "T1", FieldKind::Number, false, 1, 256}, "4\x1b"),
              "\"4\\x1b\" ist keine ganze Zahl von 1 bis 256.");
    // 202 characters typed, yet the whole fault stays below 150: a long value is cut when quoted.
    const std::string fault = ValueFault({"f", "T1", FieldKind::Port, false}, "8\x1b" + std::string(200, 'x'));
    EXPECT_EQ(fault.find('\x1b'), std::string::npos);
    EXPECT_LT(fault.size(), 150u);
}
