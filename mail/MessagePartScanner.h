#pragma once
// Splits a message into its MIME parts and uuencoded blocks for the virus
// scan: each part that names a file or declares a transfer encoding is
// decoded into a temporary file of the mail store, handed to the check and
// deleted. The first check that answers true ends the scan.
#include "foundation/CStdFile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

class MessagePartScanner {
public:
    // True: the file is infected or could not be checked.
    using FileCheck = std::function<bool(const std::string& path)>;

    explicit MessagePartScanner(FileCheck check);
    ~MessagePartScanner();
    MessagePartScanner(const MessagePartScanner&) = delete;
    MessagePartScanner& operator=(const MessagePartScanner&) = delete;

    // Reads the message from its current position to its end. True when a
    // part was reported or a temporary file could not be made.
    bool Scan(CStdFile& message);

    // The extension a part's file name gives (text after "FILENAME" or "NAME=").
    static std::string NameExtension(std::string text);
    // The extension the name of a "begin 666" line gives.
    static std::string BlockExtension(std::string text);

private:
    bool HandleLine(const std::string& line);
    bool HandleTopHeader(const std::string& line, const std::string& upper);
    bool HandleUuencoded(const std::string& line);
    bool HandleMime(const std::string& line, const std::string& upper);
    bool HandleLineEnd(const std::string& line);
    void ReadEncoding(const std::string& upper);
    void AddBoundary(const std::string& line, const std::string& upper);
    bool HasPartEncoding() const;
    void WriteDecoded(std::string line);
    bool OpenPartFile();
    // Closes, checks and deletes the open part file; the check's answer.
    bool CheckPartFile();

    FileCheck check_;
    bool topHeader_ = true;
    bool partHeader_ = false;
    bool inPart_ = false;
    bool uuencodeMode_ = false;
    bool inBlock_ = false;
    bool base64_ = false;
    bool uuencode_ = false;
    bool plain_ = false;
    bool quotedPrintable_ = false;
    std::vector<std::string> boundaries_;
    std::string name_;
    std::unique_ptr<CStdFile> part_;
    std::string partPath_;
};
