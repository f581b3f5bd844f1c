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
// The DNS service has an upstream server to forward to; it stays off without one.
bool HasUpstreamDnsServer(CConfig& config);
// What the pages say when DNS stays off on `addresses` for want of one.
std::string DnsStaysOffText(const std::string& addresses);

void OnIpConfigSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnIpBindingSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnDnsServerSubmit(CConfig& config, CAdminRequest& request, int phase);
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
