#pragma once
// LIST or UIDL without an argument: a line per message not marked deleted,
// written and sent a slice of the list at a time, so a maildrop of tens of
// thousands of messages gives its worker back between slices.
#include "mailbox/PopCommandRun.h"

#include <cstddef>
#include <string>

class PopListingRun : public PopCommandRun {
public:
    static constexpr size_t kSliceMessages = 256;

    enum class Kind { kSizes, kUidls };

    explicit PopListingRun(Kind kind, size_t sliceMessages = kSliceMessages);


protected:
    bool Step(PopSession& session, std::string& reply) override;

private:
    Kind kind_;
    size_t sliceMessages_;
    size_t next_ = 0;
};
