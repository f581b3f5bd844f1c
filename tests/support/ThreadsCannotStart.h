#pragma once
// While one lives, no new thread of the process can start: the default stack
// of new threads is made larger than the address space. For tests of what a
// failed thread start leaves behind; they start no threads of their own then.
#include <pthread.h>

#include <gtest/gtest.h>

#include <cstddef>

class ThreadsCannotStart {
public:
    ThreadsCannotStart() {
        EXPECT_EQ(pthread_getattr_default_np(&saved_), 0);
        pthread_attr_t huge;
        pthread_attr_init(&huge);
        pthread_attr_setstacksize(&huge, std::size_t{1} << 48);
        EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
        pthread_attr_destroy(&huge);
    }
    ~ThreadsCannotStart() {
        pthread_setattr_default_np(&saved_);
        pthread_attr_destroy(&saved_);
    }
    ThreadsCannotStart(const ThreadsCannotStart&) = delete;
    ThreadsCannotStart& operator=(const ThreadsCannotStart&) = delete;

private:
    pthread_attr_t saved_;
};
