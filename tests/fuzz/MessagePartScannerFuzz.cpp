// Drives the part split of the virus scan with arbitrary message bytes; the
// check of each part file answers "clean", so every part is walked.
#include "foundation/CConfig.h"
#include "foundation/CStdFile.h"
#include "mail/MessagePartScanner.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A mail store in a folder of its own, for the part files.
const std::string& Store() {
    static const std::string folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "ixta-fuzz-XXXXXX").string();
        const std::string root = mkdtemp(pattern.data());
        std::filesystem::create_directories(root + "/mail");
        std::ofstream(root + "/Ixta.ini") << "[MAILPARAMETER]\r\nMailBaseDir=" << root << "/mail\r\n";
        CConfig config((root + "/Ixta.ini").c_str());
        config.LoadFile();
        return root;
    }();
    return folder;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string message = Store() + "/message.eml";
    std::ofstream(message, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    CStdFile file(message, win::OPEN_EXISTING, win::GENERIC_READ, win::FILE_SHARE_READ);
    MessagePartScanner parts([](const std::string&) { return false; });
    parts.Scan(file);
    return 0;
}
