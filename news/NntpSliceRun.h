#pragma once
// An NNTP command whose answer is made from many lines of the news store
// (an overview, the group lists, one file per article or group) while it
// runs, in slices (CommandRun); the lines found so far are kept here. The
// answer is the one a look at every line in one go gives.
#include "server/CommandRun.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

struct NntpSessionState;

class NntpSliceRun : public CommandRun {
public:
    // `status`: the answer's first line; `whenNone`: the line answered
    // alone when no line was found (none: the status and an empty list).
    explicit NntpSliceRun(std::string status, std::optional<std::string> whenNone = std::nullopt)
        : status_(std::move(status)), whenNone_(std::move(whenNone)) {}
    virtual ~NntpSliceRun() = default;
    NntpSliceRun(const NntpSliceRun&) = delete;
    NntpSliceRun& operator=(const NntpSliceRun&) = delete;

    // Looks at the next slice; true once everything is looked at.
    virtual bool Advance() = 0;
    // Once done: the answer's first line to send; what follows it goes in
    // `session` (its output or file, and the state that sends it). The
    // session's state is its command state when this is called.
    virtual std::string Finish(NntpSessionState& session);
    // Once done: the status line, and the lines that follow it (to be dot
    // framed) unless the answer is a line alone.
    const std::string& Status() const { return lines_.empty() && whenNone_ ? *whenNone_ : status_; }
    std::optional<std::string> Lines() const {
        if (lines_.empty() && whenNone_) return std::nullopt;
        return lines_;
    }
protected:
    // The answer is the line `status` alone, whatever was found.
    void AnswerAlone(std::string status) {
        whenNone_ = std::move(status);
        lines_.clear();
    }
    // Runs `next` (one unit of work; false once there is none left) while
    // a slice of `units` has room; true once none is left.
    bool Slice(size_t units, const std::function<bool()>& next) { return BeginSlice(units).Run(next); }

    std::string lines_;

private:
    std::string status_;
    std::optional<std::string> whenNone_;
};
