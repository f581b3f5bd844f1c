#pragma once
// A text that one thread replaces while others read it: a reader always gets
// a whole value, never a half-written one.
#include <mutex>
#include <string>

class GuardedText {
public:
    GuardedText() = default;
    explicit GuardedText(std::string initial) : text_(std::move(initial)) {}
    GuardedText(const GuardedText&) = delete;
    GuardedText& operator=(const GuardedText&) = delete;

    std::string Get() const {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }
    void Set(std::string text) {
        std::lock_guard<std::mutex> guard(lock_);
        text_ = std::move(text);
    }

private:
    mutable std::mutex lock_;
    std::string text_;
};
