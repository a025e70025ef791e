#pragma once

#include <poll.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace lodestrum::platform {

// The calls that move a job's bytes through a descriptor, and the pauses
// between them, apart so that a test or a fuzzer can be the far end without
// a terminal, a FIFO or real waits. They set errno as the system's do.
struct DescriptorIo {
    std::function<ssize_t(int fd, void* buffer, std::size_t size)> Read;
    std::function<ssize_t(int fd, const void* buffer, std::size_t size)> Write;
    std::function<int(pollfd* fds, nfds_t count, int timeoutMs)> Poll;
    std::function<void(std::chrono::milliseconds)> Sleep;
};

DescriptorIo SystemDescriptorIo();

} // namespace lodestrum::platform
