#pragma once
// The check of a posted form before it changes anything: a value that the
// daemon could not use (a port "25O6", 3000 worker threads, an address
// "256.1.1.1", a section named by a forged parameter) is refused with the
// field it was typed in, and nothing of the form is stored.
#include "admin/FormTables.h"

#include <string>
#include <vector>

class CAdminRequest;

struct FieldFault {
    std::string field;   // the posted field's name
    std::string problem; // what is wrong with it, plain text
    std::string other;   // a second field of the form the problem names at its end, or empty
    // What the problem names at its end when that is no field of the form:
    // the words of the page that shows it (`HTTP (Seite "Portnummern")`), as HTML.
    std::string otherLabel;
    // The same as a setting ("HttpPort in [PORTNUMBERS]"), for a tool without the pages.
    std::string otherSetting;
};

// Every refused field of a posted form, each once: the form's check rows,
// the fields whose values name keys or sections (they must be names), and a
// control byte in any field (line breaks are taken only in text areas).
std::vector<FieldFault> FindFieldFaults(const CAdminRequest& request, const std::string& form);

// What is wrong with one value for one check row; empty when nothing.
std::string ValueFault(const FieldCheckRow& row, const std::string& value);

// A DHCP range item that hands out an address outside the network of the
// adapter the form is for (by the form's subnet mask, else by the mask of the
// interface that carries the adapter's address), named at the range field.
std::vector<FieldFault> DhcpNetworkFaults(const CAdminRequest& request, const std::string& form);

// A highest lease time below the lease time (the set one, or the default for
// an empty field): the DHCP server would take the lease time as the highest.
// Named at both fields.
std::vector<FieldFault> DhcpLeaseTimeFaults(const CAdminRequest& request, const std::string& form);

// "Master-Proxy benutzen" ticked while no master proxy is named on the
// dial-up page, where its name and port are kept.
std::vector<FieldFault> MasterProxyFaults(const CAdminRequest& request, const std::string& form);

// Two services on one port and transport whose addresses meet, with the
// ports, switches and gateway entry as the form posts them and the rest as
// stored: each clash names the form's field of either side and the other
// one (its field, or the page's label of its setting when the form has none).
std::vector<FieldFault> PortClashFaults(const CAdminRequest& request, const std::string& form);

// The clashes of the stored settings one side of which is the key of the
// section (a port key, a gateway entry, [DEBUGBRIDGE] VonPort or an
// adapter's switch): "Port 8080 auf 127.0.0.1 nimmt auch HttpPort in [PORTNUMBERS]".
std::vector<std::string> StoredPortClashes(const std::string& section, const std::string& key);
