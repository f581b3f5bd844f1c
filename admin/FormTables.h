#pragma once
// The tables that drive the form engine: one FormRow per form, one
// FieldRow per configuration key a form writes, the AfterSubmitRows that
// route (and delete) after a submit, one DeleteRow per list page with
// delete links, and the FieldCheckRows that a posted field must pass before
// its form changes anything. The engine takes them as data: the library installs its
// tables when it is loaded, tests install their own.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

class CAdminRequest;
class CConfig;

using FormCallback = void (*)(CConfig& config, CAdminRequest& request, int phase);
using RowValidator = bool (*)(CConfig& config, CAdminRequest& request);
using AfterWriteHook = bool (*)(CConfig& config, CAdminRequest& request, const std::string& key);
using RequestCallback = void (*)(CConfig& config, CAdminRequest& request);

// Flag bits of a FieldRow.
enum FieldFlags : uint32_t {
    kTrim = 0x1,
    kStripBlanksAndLineBreaks = 0x2,
    kEncodeLineBreaks = 0x4,
    kDeleteWhenEmpty = 0x8,
    kMailUserNamesToKeys = 0x10,
    kKeyFromOrgPop3 = 0x20,
    kKeyFromOrgSmtp = 0x40,
    kNewPop3Key = 0x80,
    kNewSmtpKey = 0x100,
    kSetPop3LocalRecipient = 0x200,
    kEncodeCommas = 0x400,
    kEncodePasswordCommas = 0x800,
    kToAscii = 0x1000,
    kKeyToAscii = 0x2000,
};

struct FormRow {
    const char* form;      // the value of "form" (any case)
    const char* fieldList; // the FieldRows by their references, in order
    FormCallback callback;
};

struct FieldRow {
    const char* form;
    const char* fieldReferences; // "(P)", "name=value:" and the field name, comma-separated
    const char* section;         // or "!param"
    const char* key;             // or "!param", "@List", "@List+Suffix"
    uint32_t flags;
    const char* passwordReferences; // or null
    uint32_t passwordItem;          // above 100: first password's item / 100, others' % 100
    RowValidator validator;
    AfterWriteHook afterWrite;
};

struct AfterSubmitRow {
    const char* form;
    const char* parameter; // "" applies always
    const char* value;
    const char* nextPage; // or null
    const char* section;  // or null; "@param" names it
    const char* keys;     // or null
    RequestCallback callback;
};

// What a posted field must hold before its form changes anything.
enum class FieldKind : uint8_t {
    Number,      // a whole number from min to max
    Port,        // a port, 1 to 65535
    Decimal,     // a number, a fraction allowed, from min to max
    Address,     // a dotted IPv4 address
    AddressList, // a comma list of them
    Host,        // a host name or an IPv4 address
    HostList,    // a comma list of them
    HostAndPort, // a host, then optionally ':' and a port
    Name,        // a name that becomes a key: no '=', '[' or ']', not starting with ';' or '#'
    MailAddress, // name@domain, or *@domain for all of a domain
    TimeOfDay,   // h:mm, 0:00 to 23:59
    PortList,    // ports and ranges, "50000-50019,50100"
    Adapter,     // one of the addresses of [SERVERADAPTER] ServerIp
    VirtualHost, // a key of [HTTPHOST]
    DhcpRange,   // items "1|first|last" (first not above last), "2|host name|address", "3|hardware address|address"
    Folder,      // a folder that exists, from the program folder or absolute
    Password,    // a new password of this server's own accounts: the minimum length, or the stored one's placeholder
    FtpPassword, // the same, or "ANY" (any password)
    WeekendDays, // the digits 1 (Friday), 2 (Saturday) and 4 (Sunday)
};

struct FieldCheckRow {
    const char* form;
    const char* fields; // posted fields, comma-separated; "param=value:field" checks that one only then
    FieldKind kind;
    bool required;     // may not be empty (an empty optional field is never refused)
    int64_t min = 0;   // for Number and Decimal
    int64_t max = 0;
};

struct DeleteRow {
    const char* listPage; // the value of "form", exact
    const char* sections; // "A" or "A/POP3SERVERS/SMTPSERVER"
    RequestCallback callback;
};

struct AdminTables {
    std::span<const FormRow> forms;
    std::span<const FieldRow> fields;
    std::span<const AfterSubmitRow> afterSubmit;
    std::span<const DeleteRow> deletes;
    std::span<const FieldCheckRow> checks;
};

// One entry of a row's field references (or a check row's field).
struct FieldReference {
    bool toAscii = false; // "(P)": the value in its ASCII form
    bool conditional = false;
    std::string conditionName; // "name=value:": only when that parameter has that value
    std::string conditionValue;
    std::string name;
};
FieldReference ParseFieldReference(std::string text);
// A check box, whose field's name begins with 'C': it posts "ON" when
// ticked, and its row stores 1 for that and 0 for anything else.
bool IsCheckBoxField(const std::string& name);

void SetAdminTables(const AdminTables& tables);
const AdminTables& GetAdminTables();

// The tables this build of the library installs when it is loaded.
const AdminTables& InstalledAdminTables();
