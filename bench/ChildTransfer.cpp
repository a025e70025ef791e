/*
 * Runs transfer_child for one transfer against a calculator that lives in this process. The child
 * gets the shared cable's descriptor on its command line. ChildPath locates the helper beside the
 * running executable. RunTransferChild spawns it with standard output on a pipe, reads until end
 * of file, reaps it, and parses the "key value" lines into ChildFigures. Ok is set only on exit
 * status 0 together with a positive peak.
 */
#include "ChildTransfer.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

extern char** environ;

namespace lodestrum::bench {

namespace {

std::filesystem::path ChildPath() {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // readlink does not terminate the string, hence the size minus one and the explicit
    // terminator.
    self[n > 0 ? n : 0] = '\0';
    return std::filesystem::path(self).parent_path() / "transfer_child";
}

} // namespace

ChildFigures RunTransferChild(SharedCalculator& calculator, const std::string& mode,
                              uint8_t calcType, const std::filesystem::path& folder,
                              const std::string& file) {
    ChildFigures figures;
    int out[2];
    // O_CLOEXEC keeps both pipe ends out of the child; only the dup2 copy on standard output
    // survives exec.
    if (::pipe2(out, O_CLOEXEC) != 0) return figures;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // Copied into local strings because argv needs mutable char pointers.
    std::string path = ChildPath().string(), fd = std::to_string(calculator.Shared.Descriptor()),
                m = mode, type = std::to_string(calcType), dir = folder.string(), name = file;
    char* argv[] = {path.data(), fd.data(),   m.data(), type.data(),
                    dir.data(),  name.data(), nullptr};
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[256];
        // Blocks until the child closes its standard output, normally when it exits.
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // A failed spawn returns the default figures, with Ok false.
    if (spawned != 0) return figures;
    int status = 0;
    ::waitpid(child, &status, 0);
    std::istringstream in(text);
    // -1 stays when no peak_kb line arrives, which leaves Ok false.
    long peakKb = -1;
    // Unknown keys are skipped, and so are their values, since each value is then read as a key
    // that matches nothing.
    for (std::string key; in >> key;) {
        if (key == "seconds")
            in >> figures.Seconds;
        else if (key == "peak_kb")
            in >> peakKb;
        else if (key == "bit_pauses")
            in >> figures.BitPauses;
        else if (key == "bit_pause_seconds")
            in >> figures.BitPauseSeconds;
        else if (key == "display_calls")
            in >> figures.DisplayCalls;
        else if (key == "display_seconds")
            in >> figures.DisplaySeconds;
    }
    // 20480 kB gives 20 MB.
    figures.PeakMegabytes = peakKb / 1024.0;
    figures.Ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && peakKb > 0;
    return figures;
}

} // namespace lodestrum::bench
