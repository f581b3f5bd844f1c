#pragma once
// Folder work of the mail store: deleting a tree without following links,
// and moving the store's entries to a new base folder.
#include <string>

class CConfig;

// [MAILPARAMETER] MailBaseDir as a path; empty when not set.
std::string MailStorePath(CConfig& config);

// Deletes the folder and everything below it; a symbolic link is removed, never followed.
// Failures leave what could not be deleted.
void DeleteDirectoryTree(const std::string& folder);

// Moves every entry of `from` into `to` (created when missing): rename, or
// copy then delete across file systems. On a failure what was moved goes
// back and the answer is false.
bool MoveFolderEntries(const std::string& from, const std::string& to);
