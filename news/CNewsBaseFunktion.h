#pragma once
// The news store below [NEWSSERVER] NewsBaseDir: one folder per group with
// numbered article files, "XOver.adb" and "index.db"; the group lists, the
// user list, the upstream queue and temporary articles in the base folder.
// The NNTP server and the news jobs each hold one of these; the writers of
// the daemon are serialised by one process-wide lock. Readers take no lock:
// whole files are replaced by a rename, new files appear under their name
// only once written, and "XOver.adb" grows by whole lines.
#include "foundation/CStdFile.h"
#include "news/GroupIndexRecord.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class CNewsBaseFunktion {
public:
    // Default for MaxArtikel = 0 or missing.
    static constexpr int32_t kDefaultMaxArticles = 100;

    CNewsBaseFunktion();
    ~CNewsBaseFunktion();
    CNewsBaseFunktion(const CNewsBaseFunktion&) = delete;
    CNewsBaseFunktion& operator=(const CNewsBaseFunktion&) = delete;

    static int InstanceCount();
    // The news-store lock: held by every writer for its whole operation.
    static std::mutex& StoreLock();

    // NewsBaseDir with "\" as "/" and a trailing "/"; "News/" when missing,
    // "" when empty.
    static std::string GetNewsBaseDir();
    // The group's folder: the folder of that name, else one whose name
    // differs only in letter case, else the exact name (which then doesn't
    // exist). Nothing for an unsafe name or a folder reaching outside the
    // base folder.
    static std::optional<std::string> GroupFolder(const std::string& group);

    // False for an unsafe name or an "index.db" that can't be read whole; a
    // missing file is an empty group.
    static bool ReadGroupIndex(const std::string& group, GroupIndexRecord& record);
    // Registers article `number`, expiring the oldest thread when the group
    // holds more than MaxArtikel. The caller holds the store lock.
    static bool AddToGroupIndex(const std::string& group, uint64_t number);
    // Removes the oldest thread; answers how many articles went and sets
    // `first` to the first number kept (0 when none).
    static uint64_t ExpireOverview(const std::string& group, uint64_t& first);
    // A new "<n>.tmp" in the base folder, n one above the highest in use.
    static bool CreateTempArticleFile(std::unique_ptr<CStdFile>& file, std::string& path);
    // Rewrites the group's line of "Import.adb": refused sets field 3 to "N",
    // a description replaces field 5.
    static void UpdateImportEntry(const std::string& group, bool refused, const std::string* description);

    // Appends one whole overview line (ending in CR LF) to the group's
    // "XOver.adb", durably. The caller holds the store lock.
    static bool AppendOverviewLine(const std::string& folder, const std::string& line);
    // Writes a new file under `name` in `folder` durably: the name appears
    // only once the file is complete, and an existing file is never
    // replaced (`taken` is then set).
    static bool WriteNewFile(const std::string& folder, const std::string& name, const std::string& data,
                             bool& taken);

private:
    static std::atomic<int>& Instances();
};
