/*
 * Gives each test a news store of its own in a temporary folder and loads a configuration whose
 * NewsBaseDir points there, so the code under test finds it by itself. File names passed to the
 * helpers are relative to that News folder, while dir reaches the folder above it.
 */
#pragma once
// A news store in a temporary folder, named by the configuration the code reads.
#include "foundation/CConfig.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

class NewsStoreFixture : public ::testing::Test {
protected:
    void SetUp() override { Configure(""); }

    // Writes Ixta.ini with NewsBaseDir and the further [NEWSSERVER] keys.
    void Configure(const std::string& keys) {
        dir.Write("Ixta.ini", "[NEWSSERVER]\r\nNewsBaseDir=" + dir.Path() + "/News\r\n" + keys);
        CConfig(dir.File("Ixta.ini").c_str()).LoadFile();
        std::filesystem::create_directories(dir.File("News"));
    }
    std::string Write(const std::string& name, const std::string& bytes) { return dir.Write("News/" + name, bytes); }
    std::string Read(const std::string& name) { return dir.Read("News/" + name); }
    bool Exists(const std::string& name) { return std::filesystem::exists(dir.File("News/" + name)); }
    void Folder(const std::string& name) { std::filesystem::create_directories(dir.File("News/" + name)); }
    // The bytes of an index.db: three 64-bit numbers, lowest byte first, 24 bytes in all.
    static std::string Index(uint64_t first, uint64_t last, uint64_t count) {
        std::string bytes;
        for (uint64_t value : {first, last, count})
            for (int i = 0; i < 8; ++i) bytes += static_cast<char>((value >> (8 * i)) & 0xff);
        return bytes;
    }

    TempDir dir;
};
