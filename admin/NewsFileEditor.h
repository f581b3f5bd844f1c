#pragma once
// The news server's lists that the administration edits: "Groups.adb" and
// "Import.adb" (one group a line: stamp date, stamp time, name, posting
// flag, authentication flag, quoted description) and "Users.adb"
// ("user:md5-hex"), all in [NEWSSERVER] NewsBaseDir. Comment lines are kept,
// empty lines dropped. Group names are plain names: they name the group's
// folder below NewsBaseDir.
#include <string>
#include <vector>

class CAdminRequest;
class CConfig;

// [NEWSSERVER] NewsBaseDir as a path, "News" when not set (as the daemon reads it).
std::string NewsBaseDir(CConfig& config);

bool FindNewsFileEntry(CConfig& config, const std::string& name, std::vector<std::string>& fields,
                       const std::string& fileName);
// With a line, replaces the entry of group T1; without, drops the entry of
// group Item and deletes the group's folder. False when the file could not be written.
bool WriteNewsFileEntry(CConfig& config, CAdminRequest& request, const std::string* line,
                        const std::string& fileName);
bool SaveNewsFileEntry(CConfig& config, CAdminRequest& request, const std::string& fileName);
void OnNewsGroupSubmit(CConfig& config, CAdminRequest& request, int phase);
void OnNewsImportSubmit(CConfig& config, CAdminRequest& request, int phase);
void DeleteNewsGroupEntry(CConfig& config, CAdminRequest& request);
void DeleteNewsImportEntry(CConfig& config, CAdminRequest& request);

bool FindNewsUser(CConfig& config, const std::string& user, std::vector<std::string>& fields);
// With a line, replaces the entry of user T1; without, drops the user Item.
bool WriteNewsUser(CConfig& config, CAdminRequest& request, const std::string* line);
void OnNewsUserSubmit(CConfig& config, CAdminRequest& request, int phase);
void DeleteNewsUserEntry(CConfig& config, CAdminRequest& request);
