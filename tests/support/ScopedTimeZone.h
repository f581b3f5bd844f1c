#pragma once
// A time zone pinned for a scope. A test that pins TZ and leaves it so
// changes the zone of every test that runs after it in the same program,
// so that their outcome hangs on the order the tests run in.
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

// Sets TZ for the life of the object (POSIX rules, so no zone files are needed).
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone() {
        if (previous_)
            setenv("TZ", previous_->c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};
