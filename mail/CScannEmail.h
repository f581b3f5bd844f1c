#pragma once
// The text codecs of the daemon (base64, one uuencoded line,
// quoted-printable) and numbered temporary files in the mail store. An
// object holds no state: make one on the stack where a codec is needed.
// The decoders work in place and write no terminating zero.
#include "foundation/CStdFile.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CScannEmail {
public:
    CScannEmail();
    virtual ~CScannEmail() = default;

    // Each group of four characters gives three bytes ("=" and foreign
    // characters count as 0); a last incomplete group is ignored.
    uint32_t DecodeBase64(char* data, uint32_t length);
    // Writes the text and a zero byte; answers the characters written plus 1,
    // or 0 when the buffer is too small (it needs 4 * ceil(length / 3) + 2 bytes).
    // Without a length the source is a zero-terminated text.
    uint32_t EncodeBase64(const char* source, char* output, uint32_t outputSize, const uint32_t* length = nullptr);
    // The same on texts; "=" padding stands for no bytes.
    static std::string DecodeBase64Text(std::string text);
    static std::string EncodeBase64Text(const std::string& text);
    // One uuencoded line; "begin" and "end" lines give 0.
    uint32_t DecodeUuLine(char* line, uint32_t length);
    // "=XX" with digits or upper-case "A"-"F" becomes one byte; anything else stays.
    int32_t DecodeQuotedPrintable(char* data, uint32_t length);
    // 0-15 for "0"-"9" and "A"-"F", else 255.
    static uint8_t HexDigitValue(char c);

    // A new, empty file MailBaseDir/"Temp" + four digits + suffix, open for
    // writing. The suffix (trimmed in place) comes from an attachment's name:
    // only "." and 1 to 10 letters or digits are kept, anything else becomes
    // ".bin", so it never puts a separator or a quote into a path or a
    // scanner's argument. The number follows the highest one in use with
    // that suffix; after 9998, the lowest free one.
    bool CreateTempFile(std::unique_ptr<CStdFile>& file, std::string& path, std::string& suffix);

    // Runs the [MAILPARAMETER] VirusScanner profile of [VIRUSSCANNER] on one
    // file, one scanner at a time in the daemon. True: infected, or the scan
    // could not be made (no scanner, failed start, time-out, bad command line).
    bool RunVirusScanner(const std::string& path, const std::vector<std::string>* recipients = nullptr);
    // Scans the message as a whole, then (unless VirusScanNoAttachment is 1)
    // each MIME part and uuencoded block decoded into a temporary file.
    // True: the message must not be delivered.
    bool ScanMessage(const std::string& path, const std::vector<std::string>& recipients);
    // How long one scanner run may take (300 s unless a test shortens it).
    static void SetScannerTimeLimit(std::chrono::milliseconds limit);
};
