// A move-only owner of one file descriptor.
#pragma once

#include <unistd.h>

#include <utility>

namespace forkserve {

// Owns one descriptor and closes it once. close is never retried on EINTR:
// on Linux the descriptor is released even when close is interrupted, and a
// retry could close a descriptor that another open has reused meanwhile.
class Unique_fd {
public:
    explicit Unique_fd(int fd = -1) noexcept : fd_(fd) {}
    Unique_fd(Unique_fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Unique_fd& operator=(Unique_fd&& other) noexcept {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Unique_fd(const Unique_fd&) = delete;
    Unique_fd& operator=(const Unique_fd&) = delete;
    ~Unique_fd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ != -1; }
    // Gives up ownership: the caller closes the returned descriptor.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ != -1) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

}  // namespace forkserve
