/*
 * Builds a tree of message parts from lines fed one at a time, then derives IMAP structure texts
 * and byte ranges from it. ParseLine advances the root's line and byte counters and hands the line
 * to the current node, whose Handle opens a child, ends parts back to an outer boundary, or
 * gathers a header field. Counters, node count and current node are used on the root, which the
 * other nodes reach through root_. Body lines are merely counted, so sizes are differences of
 * positions. EndOfMessage belongs after the last line and before any question to the tree, or an
 * unfinished header keeps a body start of 0.
 */
#include "mailbox/CMimePart.h"

#include "foundation/StringHelpers.h"
#include "mailbox/ImapStrings.h"

#include <algorithm>

namespace {

// StrTrim works in place; the copy taken here lets callers trim a const string or a temporary.
std::string Trimmed(std::string text) { return StrTrim(text); }

// Pieces between ";" outside double quotes, trimmed: a quoted file name may
// hold a ";".
std::vector<std::string> SplitParameters(const std::string& text) {
    // Starting with one empty piece means front() exists even for empty text, which the callers
    // rely on.
    std::vector<std::string> pieces(1);
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') quoted = !quoted;
        // An escaped pair inside quotes is copied whole, so an escaped quote doesn't end the
        // quoted text. The backslash stays, because Unquoted takes the escapes out of parameter
        // values later.
        if (c == '\\' && quoted && i + 1 < text.size()) {
            pieces.back() += c;
            pieces.back() += text[++i];
            continue;
        }
        if (c == ';' && !quoted) {
            pieces.emplace_back();
            continue;
        }
        pieces.back() += c;
    }
    for (std::string& piece : pieces) StrTrim(piece);
    return pieces;
}

// A parameter value without its enclosing quotes and their escapes.
std::string Unquoted(std::string value) {
    StrTrim(value);
    // The size test comes first because a lone quote is both front and back; it is returned as it
    // stands.
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return value;
    std::string plain;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        // A backslash gives way to the character behind it, unless that is the closing quote: then
        // the backslash itself is kept.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        plain += value[i];
    }
    return plain;
}

// The first piece of a structured field after its name, comments removed.
std::string FirstValue(const std::string& field, size_t nameLength) {
    // `nameLength` covers the colon too: "Content-ID: <a@b> (note)" gives "<a@b>".
    std::vector<std::string> pieces = SplitParameters(field.substr(nameLength));
    std::string value = pieces.front();
    StrRemoveEnclosed(value, '(', ')');
    return Trimmed(value);
}

// Flattens the pairs into name, value, name, value within one pair of parentheses. IMAP has no
// empty list here, hence NIL.
void AppendParameters(std::string& out, const std::vector<std::pair<std::string, std::string>>& params) {
    if (params.empty()) {
        out += "NIL";
        return;
    }
    out += '(';
    for (size_t i = 0; i < params.size(); ++i) {
        if (i > 0) out += ' ';
        AppendImapString(out, params[i].first);
        out += ' ';
        AppendImapString(out, params[i].second);
    }
    out += ')';
}

// Address entries: cut at "," outside double quotes.
std::vector<std::string> SplitAddressList(const std::string& text) {
    std::vector<std::string> entries(1);
    bool quoted = false;
    for (char c : text) {
        // The quotes stay in the entry for DisplayName to find: `"Doe, Ann" <a@x>, b@y` gives two
        // entries, the second with its leading blank.
        if (c == '"') quoted = !quoted;
        if (c == ',' && !quoted) {
            entries.emplace_back();
            continue;
        }
        entries.back() += c;
    }
    return entries;
}

// The display name: quoted, in a comment, or before "<"; the entry itself
// when it has none.
std::string DisplayName(std::string entry) {
    std::string name = entry;
    // The order matters: quotes win over a comment, and a comment over the text before "<". `"Ann"
    // <a@x>`, `a@x (Ann)` and `Ann <a@x>` all give Ann.
    if (StrExtractEnclosed(name, '"', '"')) return name;
    if (StrExtractEnclosed(name, '(', ')')) return Trimmed(name);
    const size_t open = entry.find('<');
    if (open != std::string::npos) {
        name = entry.substr(0, open);
        const size_t first = name.find_first_not_of(" \t\"");
        const size_t last = name.find_last_not_of(" \t\"");
        // With nothing but blanks before "<" there is no name; substr would throw on the npos
        // position.
        return first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
    }
    return Trimmed(entry);
}

// The address itself: inside "<...>", or the word around the at sign.
std::string AddressOf(std::string entry) {
    // The last "<" counts, since a display name may hold one: `"a<b" <c@d>` gives c@d. Without a
    // ">" the address runs to the end of the entry.
    const size_t open = entry.rfind('<');
    if (open != std::string::npos) {
        entry.erase(0, open + 1);
        const size_t close = entry.find('>');
        if (close != std::string::npos) entry.erase(close);
        return Trimmed(entry);
    }
    // Quoted text and comments go first, so that an at sign inside a name isn't taken for the
    // address.
    StrRemoveEnclosed(entry, '"', '"');
    StrRemoveEnclosed(entry, '(', ')');
    const size_t at = entry.find('@');
    if (at == std::string::npos) return Trimmed(entry);
    // Widens from the at sign to the nearest separator on both sides: in "mail ann@host now" the
    // sign is at 8, the word begins at 5 and ends before 13, giving "ann@host".
    const size_t before = entry.find_last_of(" \t,<", at);
    const size_t begin = before == std::string::npos ? 0 : before + 1;
    const size_t after = entry.find_first_of("> ,\r\n\t", at);
    return entry.substr(begin, after == std::string::npos ? std::string::npos : after - begin);
}

// Writes its own leading blank, so BuildEnvelope can chain the lists. Every address becomes (name
// NIL mailbox host), where the NIL is the source route.
void AppendAddressList(std::string& out, const std::string& value) {
    out += ' ';
    if (Trimmed(value).empty()) {
        out += "NIL";
        return;
    }
    out += '(';
    for (const std::string& entry : SplitAddressList(value)) {
        // Stray commas, as in "a@x,,b@y", leave blank entries that must not become addresses.
        if (Trimmed(entry).empty()) continue;
        const std::string address = AddressOf(entry);
        const size_t at = address.find('@');
        out += '(';
        AppendImapNString(out, DisplayName(entry));
        out += " NIL ";
        // Without an at sign the whole word goes into both mailbox and host; in IMAP a NIL host
        // would mark group syntax.
        AppendImapNString(out, address.substr(0, at));
        out += ' ';
        AppendImapNString(out, at == std::string::npos ? address : address.substr(at + 1));
        out += ')';
    }
    out += ')';
}

} // namespace

// The root is its own root and the first current node, so the first line fed lands in its header.
CMimePart::CMimePart() : root_(this), current_(this) {}

// A child's own current_ stays null, so ParseLine and EndOfMessage may be called on the root
// alone.
CMimePart::CMimePart(CMimePart* root, CMimePart* parent, uint64_t headerLine, uint64_t headerOffset)
    : root_(root), parent_(parent), headerStartLine_(headerLine), headerStart_(headerOffset) {}

int CMimePart::ParseLine(std::string_view line, uint64_t rawLength) {
    // The counters move before Handle runs: there lineNumber_ is the number of this line and
    // offset_ the byte behind it. For a first line of 10 characters with CRLF, the start is 0, the
    // end 12 and the number 1.
    const uint64_t start = offset_;
    ++lineNumber_;
    offset_ += rawLength;
    return current_->Handle(line, start, offset_);
}

void CMimePart::EndOfMessage() {
    for (CMimePart* node = current_; node; node = node->parent_) {
        if (!node->inHeader_) continue;
        if (!node->headerText_.empty()) node->StoreField(node->headerText_);
        node->headerText_.clear();
        node->inHeader_ = false;
        // The body starts just past the last byte and line, so an unfinished header yields a body
        // of 0 bytes and 0 lines.
        node->bodyStartLine_ = lineNumber_ + 1;
        node->bodyStart_ = offset_;
    }
}

int CMimePart::Handle(std::string_view line, uint64_t lineStart, uint64_t lineEnd) {
    // A bare "--" is too short to be a boundary line. The comparisons below look at the beginning
    // of the rest, so blanks behind a boundary do no harm.
    if (line.size() > 2 && line[0] == '-' && line[1] == '-') {
        const std::string_view rest = line.substr(2);
        if (!inHeader_ && !boundary_.empty() && rest.substr(0, boundary_.size()) == boundary_) {
            if (rest.substr(boundary_.size(), 2) == "--") {
                // Lines after the closing line are this multipart's epilogue.
                closed_ = true;
                return 0;
            }
            // At the limit this multipart stays current; the refused line and those after it still
            // count towards its size.
            if (root_->partCount_ >= kMaxParts) return -1;
            // The child's header begins with the line after the boundary, at the byte where the
            // boundary line ends.
            AddChild(root_->lineNumber_ + 1, lineEnd);
            return 0;
        }
        // A boundary of an enclosing multipart ends every part up to it.
        for (CMimePart* outer = parent_; outer; outer = outer->parent_) {
            if (outer->boundary_.empty() || rest.substr(0, outer->boundary_.size()) != outer->boundary_) continue;
            // Every open node from here up to, but not including, the matching multipart ends
            // where this line starts. This is also how a nested multipart without a closing line
            // gets its end.
            for (CMimePart* node = this; node != outer; node = node->parent_)
                if (!node->ended_) node->EndAt(root_->lineNumber_, lineStart);
            // `outer` must be current before it handles the line: a closing line leaves it so,
            // while an opening line moves current on to the new child.
            root_->current_ = outer;
            return outer->Handle(line, lineStart, lineEnd);
        }
    }
    // A body line needs no further work, as ParseLine has already counted it.
    if (inHeader_) HandleHeaderLine(line, lineEnd);
    return 0;
}

void CMimePart::HandleHeaderLine(std::string_view line, uint64_t lineEnd) {
    // A folded line keeps its leading blank, which separates it from the text before. The
    // emptiness test has to precede line[0].
    if (!line.empty() && !headerText_.empty() && (line[0] == ' ' || line[0] == '\t')) {
        if (headerText_.size() < kMaxFieldText)
            headerText_.append(line.substr(0, kMaxFieldText - headerText_.size()));
        return;
    }
    // A field is known to be complete only when a line that doesn't continue it arrives, so it is
    // stored one line late. This must come before EndHeader, which asks for the content type.
    if (!headerText_.empty()) StoreField(headerText_);
    headerText_.clear();
    // An empty line ends the header, also right at its start: a part
    // without header fields is text/plain.
    if (line.empty()) {
        EndHeader(lineEnd);
        return;
    }
    headerText_.assign(line.substr(0, kMaxFieldText));
}

void CMimePart::EndHeader(uint64_t lineEnd) {
    inHeader_ = false;
    bodyStartLine_ = root_->lineNumber_ + 1;
    bodyStart_ = lineEnd;
    // The body of a message/rfc822 part is itself a message, so its node opens at once and its
    // header starts where this body starts. At the node limit it gets no child, and BuildLeaf
    // writes a fixed text in its place.
    if (IsMessage() && root_->partCount_ < kMaxParts) AddChild(bodyStartLine_, bodyStart_);
}

CMimePart* CMimePart::AddChild(uint64_t headerLine, uint64_t headerOffset) {
    // The parent owns the child. Growth of the vector moves the pointers, not the nodes, so root_,
    // parent_ and current_ stay valid.
    children_.push_back(std::unique_ptr<CMimePart>(new CMimePart(root_, this, headerLine, headerOffset)));
    ++root_->partCount_;
    root_->current_ = children_.back().get();
    return children_.back().get();
}

void CMimePart::EndAt(uint64_t line, uint64_t offset) {
    // A part cut off inside its header keeps its last field and gets an empty body at the cut.
    if (inHeader_) {
        if (!headerText_.empty()) StoreField(headerText_);
        headerText_.clear();
        inHeader_ = false;
        bodyStartLine_ = line;
        bodyStart_ = offset;
    }
    endLine_ = line;
    end_ = offset;
    ended_ = true;
}

uint64_t CMimePart::BodyEnd() const { return ended_ ? end_ : root_->offset_; }

uint64_t CMimePart::BodyEndLine() const { return ended_ ? endLine_ : root_->lineNumber_ + 1; }

// The slash isn't required: a bare "multipart" counts, and BuildMultipart then names its subtype
// MIXED.
bool CMimePart::IsMultipart() const { return StrStartsWithNoCase(contentType_, "multipart"); }

bool CMimePart::IsMessage() const { return StrEqualsNoCase(contentType_, "message/rfc822"); }

void CMimePart::StoreField(const std::string& field) {
    struct Plain {
        const char* name;
        std::string CMimePart::*value;
    };
    // The names include the colon, so "To:" can't match a longer field name. These values are kept
    // whole apart from trimming, and a repeated field replaces the earlier value.
    static const Plain kPlain[] = {
        {"Date:", &CMimePart::date_},          {"Subject:", &CMimePart::subject_},
        {"From:", &CMimePart::from_},          {"Sender:", &CMimePart::sender_},
        {"Reply-to:", &CMimePart::replyTo_},   {"To:", &CMimePart::to_},
        {"Cc:", &CMimePart::cc_},              {"Bcc:", &CMimePart::bcc_},
        {"In-reply-to:", &CMimePart::inReplyTo_}, {"Message-ID:", &CMimePart::messageId_},
    };
    // These values end at the first ";" outside quotes and lose their comments.
    static const Plain kStructured[] = {
        {"MIME-Version:", &CMimePart::mimeVersion_},
        {"Content-Transfer-Encoding:", &CMimePart::contentTransferEncoding_},
        {"Content-ID:", &CMimePart::contentId_},
        {"Content-Description:", &CMimePart::contentDescription_},
        {"Content-Language:", &CMimePart::contentLanguage_},
        {"Content-Base:", &CMimePart::contentBase_},
        {"Content-Location:", &CMimePart::contentLocation_},
        {"Content-MD5:", &CMimePart::contentMd5_},
    };
    for (const Plain& entry : kPlain) {
        const size_t length = std::char_traits<char>::length(entry.name);
        if (!StrStartsWithNoCase(field, {entry.name, length})) continue;
        this->*entry.value = Trimmed(field.substr(length));
        return;
    }
    for (const Plain& entry : kStructured) {
        const size_t length = std::char_traits<char>::length(entry.name);
        if (!StrStartsWithNoCase(field, {entry.name, length})) continue;
        this->*entry.value = FirstValue(field, length);
        return;
    }
    if (StrStartsWithNoCase(field, "Content-Type:"))
        StoreContentType(field);
    else if (StrStartsWithNoCase(field, "Content-Disposition:"))
        StoreDisposition(field);
}

void CMimePart::StoreContentType(const std::string& field) {
    // 13 is the length of "Content-Type:" with its colon.
    std::vector<std::string> pieces = SplitParameters(field.substr(13));
    std::string type = pieces.front();
    StrRemoveEnclosed(type, '(', ')');
    StrTrim(type);
    contentType_ = type.substr(0, type.find_first_of(" \t"));
    typeParams_.clear();
    for (size_t i = 1; i < pieces.size(); ++i) {
        // The first "=" separates, so a value may hold more of them: "boundary=a=b" gives "a=b".
        // Pieces without one are dropped.
        const size_t equals = pieces[i].find('=');
        if (equals == std::string::npos) continue;
        const std::string name = Trimmed(pieces[i].substr(0, equals));
        const std::string value = Unquoted(pieces[i].substr(equals + 1));
        // The boundary is kept apart because Handle compares lines with it; BuildMultipart puts it
        // back in front of the other parameters.
        if (StrEqualsNoCase(name, "boundary"))
            boundary_ = value;
        else
            typeParams_.emplace_back(name, value);
    }
}

void CMimePart::StoreDisposition(const std::string& field) {
    // 20 is the length of "Content-Disposition:" with its colon. `attachment; filename="a;b"`
    // gives the disposition attachment and one parameter with the value a;b.
    std::vector<std::string> pieces = SplitParameters(field.substr(20));
    contentDisposition_ = pieces.front();
    StrRemoveEnclosed(contentDisposition_, '(', ')');
    StrTrim(contentDisposition_);
    dispositionParams_.clear();
    for (size_t i = 1; i < pieces.size(); ++i) {
        const size_t equals = pieces[i].find('=');
        if (equals == std::string::npos) continue;
        dispositionParams_.emplace_back(Trimmed(pieces[i].substr(0, equals)), Unquoted(pieces[i].substr(equals + 1)));
    }
}

void CMimePart::BuildEnvelope(std::string& out) const {
    // No Sender or Reply-To: both are the author.
    const std::string& sender = Trimmed(sender_).empty() ? from_ : sender_;
    const std::string& replyTo = Trimmed(replyTo_).empty() ? from_ : replyTo_;
    // Clients tell the ten fields apart by position alone, so their order is fixed and an absent
    // one still needs its place.
    out += '(';
    AppendImapNString(out, date_);
    out += ' ';
    AppendImapNString(out, subject_);
    AppendAddressList(out, from_);
    AppendAddressList(out, sender);
    AppendAddressList(out, replyTo);
    AppendAddressList(out, to_);
    AppendAddressList(out, cc_);
    AppendAddressList(out, bcc_);
    out += ' ';
    AppendImapNString(out, inReplyTo_);
    out += ' ';
    AppendImapNString(out, messageId_);
    out += ')';
}

// Calls itself for the nodes below through BuildMultipart and BuildLeaf, passing `basic` on so
// that the whole text is of one kind.
void CMimePart::BuildBodyStructure(std::string& out, bool basic) const {
    // A multipart without any part can't be written as one: it is described
    // as the single part it effectively is.
    if (IsMultipart() && !children_.empty())
        BuildMultipart(out, basic);
    else
        BuildLeaf(out, basic);
}

void CMimePart::BuildMultipart(std::string& out, bool basic) const {
    out += '(';
    // IMAP puts no blank between the parts, only one before the subtype.
    for (const auto& child : children_) child->BuildBodyStructure(out, basic);
    out += ' ';
    const size_t slash = contentType_.find('/');
    const std::string subtype = slash == std::string::npos ? std::string() : contentType_.substr(slash + 1);
    AppendImapString(out, subtype.empty() ? std::string("MIXED") : subtype);
    if (!basic) {
        std::vector<std::pair<std::string, std::string>> params;
        if (!boundary_.empty()) params.emplace_back("boundary", boundary_);
        params.insert(params.end(), typeParams_.begin(), typeParams_.end());
        out += ' ';
        AppendParameters(out, params);
        AppendExtensions(out);
    }
    out += ')';
}

void CMimePart::BuildLeaf(std::string& out, bool basic) const {
    // Without a slash the whole text is the type and the subtype stays empty, so "image" alone is
    // reported as text/plain.
    const size_t slash = contentType_.find('/');
    std::string type = contentType_.substr(0, slash);
    std::string subtype = slash == std::string::npos ? std::string() : contentType_.substr(slash + 1);
    // A type without subtype is the default type.
    if (type.empty() || subtype.empty()) {
        type = "text";
        subtype = "plain";
    }
    out += '(';
    AppendImapString(out, type);
    out += ' ';
    AppendImapString(out, subtype);
    out += ' ';
    AppendParameters(out, typeParams_);
    out += ' ';
    AppendImapNString(out, contentId_);
    out += ' ';
    AppendImapNString(out, contentDescription_);
    out += ' ';
    AppendImapString(out, contentTransferEncoding_.empty() ? std::string("7BIT") : contentTransferEncoding_);
    out += ' ';
    // The size is that of the bytes as stored in the file, before any transfer decoding.
    out += std::to_string(BodyBytes());
    // An embedded message adds its envelope, its structure and its line count; text adds just the
    // line count. Clients expect these by type, so the test uses the type as reported, after the
    // default was applied.
    if (StrEqualsNoCase(type, "message") && StrEqualsNoCase(subtype, "rfc822")) {
        out += ' ';
        // There is no child when the node limit was reached or the part's header never ended; the
        // fixed text keeps the later fields in position.
        if (children_.empty()) {
            out += "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" NIL NIL NIL \"7BIT\" 0 0)";
        } else {
            children_.front()->BuildEnvelope(out);
            out += ' ';
            children_.front()->BuildBodyStructure(out, basic);
        }
        out += ' ';
        out += std::to_string(BodyLines());
    } else if (StrEqualsNoCase(type, "text")) {
        out += ' ';
        out += std::to_string(BodyLines());
    }
    // The MD5 value opens the extension data of a single part, where a multipart has its
    // parameters.
    if (!basic) {
        out += ' ';
        AppendImapNString(out, contentMd5_);
        AppendExtensions(out);
    }
    out += ')';
}

// Disposition, language and location, shared by both kinds of body.
void CMimePart::AppendExtensions(std::string& out) const {
    out += ' ';
    if (contentDisposition_.empty()) {
        out += "NIL";
    } else {
        out += '(';
        AppendImapString(out, contentDisposition_);
        out += ' ';
        AppendParameters(out, dispositionParams_);
        out += ')';
    }
    out += ' ';
    AppendImapNString(out, contentLanguage_);
    out += ' ';
    AppendImapNString(out, contentLocation_);
}

CMimePart::Range CMimePart::FindSection(const std::vector<uint32_t>& parts, Section what) const {
    const CMimePart* part = this;
    if (!parts.empty()) {
        // `container` is a message (the root or an embedded one) or a multipart.
        const CMimePart* container = this;
        for (size_t i = 0; i < parts.size(); ++i) {
            const uint32_t n = parts[i];
            if (container->IsMultipart() && !container->children_.empty()) {
                // Part numbers start at 1; a 0 would wrap around in n - 1.
                if (n == 0 || n > container->children_.size()) return {};
                part = container->children_[n - 1].get();
            } else {
                // A single-part message has its body as part 1.
                if (n != 1) return {};
                part = container;
            }
            if (i + 1 == parts.size()) break;
            // Between two numbers the walk steps into what the part holds. For path 2.1 with part
            // 2 an embedded plain message, 2 selects the part, the container becomes its message,
            // and 1 selects that message's own body.
            if (part->IsMessage() && !part->children_.empty())
                container = part->children_.front().get();
            else if (part->IsMultipart() && part != container)
                container = part;
            else
                return {};
        }
    }
    // The end is never below the begin, so Size can't wrap. An empty section still counts as
    // found.
    const auto range = [](uint64_t begin, uint64_t end) { return Range{begin, std::max(begin, end), true}; };
    // bodyStart_ is 0 until the header ends; the maximum keeps the range from starting before the
    // node.
    const uint64_t bodyStart = std::max(part->bodyStart_, part->headerStart_);
    if (parts.empty()) {
        // Without part numbers the ranges run to offset_, which counts on the root alone. A MIME
        // header belongs to a numbered part, so here it isn't found.
        switch (what) {
        case Section::kWhole: return range(0, offset_);
        case Section::kHeader: return range(headerStart_, bodyStart);
        case Section::kText: return range(bodyStart, offset_);
        case Section::kMime: return {};
        }
    }
    // The whole of a numbered part is its body without its MIME header.
    if (what == Section::kWhole) return range(bodyStart, part->BodyEnd());
    if (what == Section::kMime) return range(part->headerStart_, bodyStart);
    // Behind a number, header and text mean those of the embedded message, so other parts have
    // neither.
    if (!part->IsMessage() || part->children_.empty()) return {};
    const CMimePart& message = *part->children_.front();
    const uint64_t messageBody = std::max(message.bodyStart_, message.headerStart_);
    if (what == Section::kHeader) return range(message.headerStart_, messageBody);
    return range(messageBody, message.BodyEnd());
}
