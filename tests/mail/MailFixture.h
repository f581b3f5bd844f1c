/*
 * Gives each mail test its own working folder and configuration. SetUp makes the folders and
 * enters the temporary one before the settings are written and loaded. TearDown stops the log and
 * goes back while the folder still exists, since `dir` is destroyed only with the fixture.
 */
#pragma once
// A temporary working folder with "Ixta.ini" whose MailBaseDir is the
// folder "mail" in it, and a mailbox folder "User1".
#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "support/TempDir.h"

#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

class MailFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("IXTA_LOCK_DIR", dir.Path().c_str(), 1);
        std::filesystem::create_directory(dir.File("Logfiles"));
        std::filesystem::create_directories(dir.File("mail/User1"));
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
        WriteIni("");
    }
    void TearDown() override {
        g_LogFile.FlushAndStop();
        std::filesystem::current_path(previous);
    }
    // The mail store's settings plus `more`.
    void WriteIni(const std::string& more) {
        // `more` lands right after MailBaseDir, so keys in it belong to [MAILPARAMETER] until it
        // opens a section of its own.
        dir.Write("Ixta.ini", "[MAILPARAMETER]\r\nMailBaseDir=" + Base() + "\r\n" + more);
        CConfig config(dir.File("Ixta.ini").c_str());
        config.LoadFile();
    }
    std::string Base() const { return dir.File("mail"); }
    std::string Mailbox() const { return dir.File("mail/User1"); }
    std::string ServerLog() {
        // The log must be flushed before it is read, or late lines could be absent.
        g_LogFile.FlushAndStop();
        return dir.Read("Logfiles/Server.log");
    }
    // Names in a folder, sorted.
    static std::vector<std::string> Names(const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        // A directory iterator promises no order, so tests can compare the names only once sorted.
        std::sort(names.begin(), names.end());
        return names;
    }
    static void Touch(const std::string& path, const std::string& bytes = "") {
        std::ofstream(path, std::ios::binary) << bytes;
    }

    TempDir dir;
    std::filesystem::path previous;
};
