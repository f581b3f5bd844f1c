#pragma once
// The outline of one stored message, built line by line: the root stands for
// the message, every part opened by a boundary line of a multipart and the
// message carried by a message/rfc822 part is a node below it. A node keeps
// the header values IMAP reports and where its header and body lie in the
// file (line numbers and byte offsets), never body text. From the tree come
// the ENVELOPE, BODY and BODYSTRUCTURE texts and the byte ranges of numbered
// body sections, which the server then reads from the file as it sends them.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CMimePart {
public:
    // Nodes a tree holds below its root at most; parts beyond stay in the
    // part that was current.
    static constexpr uint64_t kMaxParts = 101;
    // Most bytes of one header field kept (the rest is counted, not kept).
    static constexpr size_t kMaxFieldText = 64 * 1024;

    // What a section path asks for of the node it names.
    enum class Section { kWhole, kHeader, kText, kMime };

    // A byte range of the message file: [begin, end).
    struct Range {
        uint64_t begin = 0;
        uint64_t end = 0;
        bool found = false;
        uint64_t Size() const { return end - begin; }
    };

    // A root: the message itself, "text/plain" until its header says otherwise.
    CMimePart();
    CMimePart(const CMimePart&) = delete;
    CMimePart& operator=(const CMimePart&) = delete;

    // Feeds the next line of the message file, its line end taken off;
    // `rawLength` is the line's length in the file with its line end.
    // Answers -1 when the line would have opened a part beyond kMaxParts.
    int ParseLine(std::string_view line, uint64_t rawLength);
    int ParseLine(std::string_view line) { return ParseLine(line, line.size() + 2); }
    // The file has ended: a header field still being gathered is stored.
    void EndOfMessage();

    // Appends the IMAP ENVELOPE text of this node.
    void BuildEnvelope(std::string& out) const;
    // Appends the IMAP BODY (`basic`) or BODYSTRUCTURE text of this node.
    void BuildBodyStructure(std::string& out, bool basic) const;

    // The bytes of a section: `parts` the part numbers (empty: the message),
    // `what` the part's whole body, the header or text of the message it is
    // or carries, or its MIME header. Not found: an empty range, `found` false.
    Range FindSection(const std::vector<uint32_t>& parts, Section what) const;

    // Inspection, for tests and the section reader.
    const std::string& ContentType() const { return contentType_; }
    const std::string& Boundary() const { return boundary_; }
    size_t ChildCount() const { return children_.size(); }
    const CMimePart& Child(size_t index) const { return *children_[index]; }
    uint64_t BodyLines() const { return BodyEndLine() - bodyStartLine_; }
    uint64_t BodyBytes() const { return BodyEnd() - bodyStart_; }
    uint64_t PartCount() const { return partCount_; }
    uint64_t LineCount() const { return lineNumber_; }

private:
    CMimePart(CMimePart* root, CMimePart* parent, uint64_t headerLine, uint64_t headerOffset);

    int Handle(std::string_view line, uint64_t lineStart, uint64_t lineEnd);
    void HandleHeaderLine(std::string_view line, uint64_t lineEnd);
    void HandleBodyLine(std::string_view line, uint64_t lineStart, uint64_t lineEnd);
    void EndHeader(uint64_t lineEnd);
    CMimePart* AddChild(uint64_t headerLine, uint64_t headerOffset);
    // The node ends just before the line that starts at `offset`.
    void EndAt(uint64_t line, uint64_t offset);
    void StoreField(const std::string& field);
    void StoreContentType(const std::string& field);
    void StoreDisposition(const std::string& field);

    bool IsMultipart() const;
    bool IsMessage() const;
    uint64_t BodyEnd() const;
    uint64_t BodyEndLine() const;
    void BuildLeaf(std::string& out, bool basic) const;
    void BuildMultipart(std::string& out, bool basic) const;
    void AppendExtensions(std::string& out) const;

    CMimePart* root_;
    CMimePart* current_ = nullptr;
    CMimePart* parent_ = nullptr;
    std::vector<std::unique_ptr<CMimePart>> children_;
    std::string headerText_;
    bool inHeader_ = true;
    bool closed_ = false;

    // Root only: lines and bytes fed so far, nodes made.
    uint64_t lineNumber_ = 0;
    uint64_t offset_ = 0;
    uint64_t partCount_ = 0;

    // Where the node's header and body begin, and where it ends (line
    // numbers 1-based; an end of 0 means still open: the end of the file).
    uint64_t headerStartLine_ = 1;
    uint64_t headerStart_ = 0;
    uint64_t bodyStartLine_ = 0;
    uint64_t bodyStart_ = 0;
    uint64_t endLine_ = 0;
    uint64_t end_ = 0;
    bool ended_ = false;

    std::string mimeVersion_;
    std::string contentType_ = "text/plain";
    std::string boundary_;
    std::string contentTransferEncoding_;
    std::string contentId_;
    std::string contentDisposition_;
    std::string contentDescription_;
    std::string contentLanguage_;
    std::string contentBase_;
    std::string contentLocation_;
    std::string contentMd5_;
    std::vector<std::pair<std::string, std::string>> typeParams_;
    std::vector<std::pair<std::string, std::string>> dispositionParams_;
    std::string date_, subject_, from_, sender_, replyTo_, to_, cc_, bcc_, inReplyTo_, messageId_;
};
