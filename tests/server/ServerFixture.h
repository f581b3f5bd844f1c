/*
 * Runs each test inside a folder of its own: SetUp writes a small settings file there and makes
 * the folder the current directory of the process, and TearDown goes back to the former one. A
 * fixture that overrides SetUp or TearDown has to call the version here as well. Tests change
 * settings with WriteIni and wait for log lines with WaitForLog, which reads the log again at each
 * check.
 */
#pragma once
// A temporary working folder with "Ixta.ini" and "Logfiles/" for tests that
// run the server core, and a wait on "Logfiles/Server.log".
#include "foundation/CConfig.h"
#include "foundation/CLogFile.h"
#include "support/Eventually.h"
#include "support/TempDir.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("IXTA_LOCK_DIR", dir.Path().c_str(), 1);
        std::filesystem::create_directory(dir.File("Logfiles"));
        WriteIni("[SERVERADAPTER]\r\nNumberThreads=2\r\n");
        previous = std::filesystem::current_path();
        std::filesystem::current_path(dir.Path());
    }
    void TearDown() override {
        // Stops the log while the temporary folder is still the current directory.
        g_LogFile.FlushAndStop();
        std::filesystem::current_path(previous);
    }
    void WriteIni(const std::string& text) {
        dir.Write("Ixta.ini", text);
        // Loads what was just written; tests then read the values through a CConfig made without a
        // path.
        CConfig config(dir.File("Ixta.ini").c_str());
        config.LoadFile();
    }
    std::string ServerLog() const { return dir.Read("Logfiles/Server.log"); }
    bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(15)) {
        return Eventually(condition, limit);
    }
    bool WaitForLog(const std::string& text) {
        return WaitFor([&] { return ServerLog().find(text) != std::string::npos; });
    }

    TempDir dir;
    std::filesystem::path previous;
};
