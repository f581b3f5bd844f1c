#pragma once
// The row callbacks of the list tables: values of a row that need code. Each
// answers HTML, with any configuration text in it escaped. Items missing from
// an entry count as empty; the key is null for a news data line.
#include <string>
#include <vector>

class CConfig;

using RowCallback = std::string (*)(CConfig& config, int n, const std::vector<std::string>& items,
                                    const std::string* key);

std::string RasConnectionRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string UserRightsRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string FtpUserRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string NewsGroupRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string NewsImportRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string DnsRedirectRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string Pop3AccountRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string SmtpAccountRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string MailUserRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string DistributionRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string UserGroupRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string RedirectRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);
std::string BccListRowText(CConfig& config, int n, const std::vector<std::string>& items, const std::string* key);

// One option element of an option list, value and text escaped here.
std::string OptionHtml(const std::string& value, bool selected, const std::string& text);
// The local recipients of mail: every mail user, then every user group.
std::string LocalRecipientOptions(const std::string& selected);
