#pragma once
// Form callbacks and validators of the server settings pages: adapter
// addresses and their service switches, dial-up entries, whole sections
// rewritten from one field, gateways, virtual hosts and FTP users.
#include <string>
#include <vector>

class CAdminRequest;
class CConfig;

// The 22 per-address service switches of "admin/ipbinding", in page order.
const std::vector<std::string>& ServiceBindingKeys();
// The choices of the SNTP page's schedule, in button order: each is a
// switch of its own in [SNTPSERVER], 1 for the one chosen.
const std::vector<std::string>& SntpScheduleKeys();
// The DNS service has an upstream server to forward to, or local names to
// answer; it stays off without either.
bool DnsHasNamesToServe(CConfig& config);
// What the pages say when DNS stays off on `addresses` for want of one.
std::string DnsStaysOffText(const std::string& addresses);
// Sets DhcpServer to 0 at each of the addresses where it is 1 with nothing
// to give, so that no client waits for an answer that never comes; answers those addresses.
std::vector<std::string> SwitchOffDhcpWithNothingToGive(CConfig& config, const std::vector<std::string>& addresses);
// What the pages say when DHCP is off on `addresses` for want of an address
// to give, or on 0.0.0.0 (given alone), which has no network of its own.
std::string DhcpOffText(const std::string& addresses);

void OnIpConfigSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnIpBindingSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnDnsServerSubmit(CConfig& config, CAdminRequest& request, int phase);
// After the DHCP page of an adapter ("Item") is stored: a range emptied switches its DHCP service off.
void OnDhcpServerSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnRasParametersSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnSntpServerSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnMimeTypeSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnProxyFiltersSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnHttpFiltersSubmit(CConfig& config, CAdminRequest& request, int phase);
// The page edits items 0-4 of an FTP user; the folders shown in the user's
// root (items "name=folder" from 5 on) stay as they were.
void OnFtpUserSubmit(CConfig& config, CAdminRequest& request, int phase);
void DeleteVirtualHostSection(CConfig& config, CAdminRequest& request);

// False (with "edit" 1) when another entry of the section has the posted local port T1.
bool ValidateTcpGateway(CConfig& config, CAdminRequest& request);
bool ValidateUdpGateway(CConfig& config, CAdminRequest& request);
