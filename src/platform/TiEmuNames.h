#pragma once

#include <sys/ipc.h>

#include <string>

namespace lodestrum::platform {

// Where TiEmu's virtual cable lives: two FIFOs in a folder (/tmp for the
// real emulator) and a SysV segment whose key comes from that folder.
struct TiEmuNames {
    explicit TiEmuNames(const std::string& folder)
        : ToEmulator(folder + "/.vlc_1_0"), FromEmulator(folder + "/.vlc_0_1"),
          Key(::ftok(folder.c_str(), 0x1234)) {}

    std::string ToEmulator;
    std::string FromEmulator;
    key_t Key;
};

// The folder: LODESTRUM_TIEMU_DIR when set (tests keep emulators apart
// with it), else /tmp.
std::string TiEmuFolder();

} // namespace lodestrum::platform
