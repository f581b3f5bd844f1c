#pragma once
// While one lives, the process can open no descriptor: the soft limit of
// descriptors is 0. Not the lowest free number: a descriptor that another
// thread (the log writer) closes meanwhile would then free a number below
// the limit, and an open meant to fail would work. Descriptors already open
// go on working.
#include <sys/resource.h>

#include <gtest/gtest.h>

class NoDescriptorFree {
public:
    NoDescriptorFree() {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit none = saved_;
        none.rlim_cur = 0;
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    ~NoDescriptorFree() { setrlimit(RLIMIT_NOFILE, &saved_); }
    NoDescriptorFree(const NoDescriptorFree&) = delete;
    NoDescriptorFree& operator=(const NoDescriptorFree&) = delete;

private:
    rlimit saved_{};
};
