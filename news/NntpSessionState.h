#pragma once
// The record of one NNTP session: where it stands, what it has selected,
// who logged in, and the reply, article, overview or posted article in flight.
#include "foundation/CStdFile.h"
#include "mail/DotFrameWriter.h"
#include "news/ArticleEndScanner.h"
#include "news/NewsLineReader.h"
#include "news/NntpSliceRun.h"
#include "platform/UniqueFd.h"
#include "server/ConnectionState.h"

#include <cstdint>
#include <memory>
#include <string>

struct NntpSessionState : ConnectionState {
    enum Step : int32_t {
        kClosing = -1,
        kGreeting = 0,
        kCommand = 1,
        kSendOutput = 2,
        kReceiveArticle = 3,
        kSendArticle = 4,
        kSendOverview = 5,
        // A command over many lines of the news store (NntpSliceRun) runs,
        // a slice a step.
        kRunSlices = 6,
    };
    // Where a step stands, for the failure line of a crashed step.
    enum Marker : int32_t { kStepBegun = 0, kAlive = 1, kWorking = 2, kReplying = 3, kCommandDone = 4 };

    std::string StateDump() const override {
        return " State: " + std::to_string(state) + " DbgState: " + std::to_string(marker);
    }
    // Each slice of a running command gets on.
    int64_t ProgressMark() const override {
        return int64_t{state} + 16 * static_cast<int64_t>(run ? run->Progress() : 0);
    }

    int32_t state = kGreeting;
    int32_t marker = kStepBegun;
    bool onDialUp = false;

    // Bytes received and not yet taken as commands; lines that came together
    // are answered one after the other.
    std::string input;
    // A line over the limit was refused; its bytes are dropped up to its LF.
    bool skippingLongLine = false;
    std::string command;
    std::string argument;

    std::string group;
    std::string output;
    int64_t currentArticle = -1;

    // The article file being sent (state 4), in its stored wire form.
    platform::UniqueFd file;
    DotFrameWriter fileWriter{DotFrameWriter::Source::kStuffed};
    // The overview lines being sent (state 5) and their range.
    uint64_t rangeStart = 0;
    uint64_t rangeEnd = 0;
    std::unique_ptr<NewsLineReader> overview;
    // The command under way (state 6).
    std::unique_ptr<NntpSliceRun> run;

    // The posted article being received (state 3).
    std::unique_ptr<CStdFile> tempFile;
    std::string tempPath;
    bool tempFailed = false;
    bool articleTooLarge = false;
    uint64_t articleBytes = 0;
    ArticleEndScanner articleEnd;

    std::string user;
    bool authenticated = false;
};
