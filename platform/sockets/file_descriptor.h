#pragma once

#include <unistd.h>

#include <utility>

// Sole owner of one file descriptor: closes it on destruction, never twice.
class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() { Reset(); }

    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other) {
            Reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int Get() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }

    // Closes now; returns close()'s result (0 when nothing was open).
    int Reset()
    {
        int result = 0;
        if (fd_ >= 0) result = ::close(std::exchange(fd_, -1));
        return result;
    }

private:
    int fd_ = -1;
};
