/*
 * Builds a DescriptorIo whose members pass their arguments straight to read, write and poll and
 * return their results unchanged, so errno is the system's own; Sleep blocks the calling thread
 * for the given time.
 */
#include "platform/DescriptorIo.h"

#include <unistd.h>

#include <thread>

namespace lodestrum::platform {

DescriptorIo SystemDescriptorIo() {
    DescriptorIo io;
    io.Read = [](int fd, void* buffer, std::size_t size) { return ::read(fd, buffer, size); };
    io.Write = [](int fd, const void* buffer, std::size_t size) {
        return ::write(fd, buffer, size);
    };
    io.Poll = [](pollfd* fds, nfds_t count, int timeoutMs) {
        return ::poll(fds, count, timeoutMs);
    };
    io.Sleep = [](std::chrono::milliseconds time) { std::this_thread::sleep_for(time); };
    return io;
}

} // namespace lodestrum::platform
