/*
 * Builds every text the command-line tool prints: the help screen, parse errors, warnings about
 * saved settings, questions about existing files and the one-line summaries that end each job.
 * Each function returns a fresh std::string, filling in the option, value, path or count it is
 * given. Nothing here prints or keeps state, so callers decide whether a text goes to standard
 * output or to the error stream. Texts that echo an option also repeat its allowed values, so a
 * user can correct the command line from the message alone.
 */
#pragma once

#include <string>

// The texts the command-line tool itself shows, in one place. The transfers'
// own texts are shown as they come and are not repeated here.
namespace lodestrum::cli::text {

// The same name is spelled out by hand in UsageLine, Usage and UsageHint, so renaming the program
// means changing all four places.
inline constexpr const char* ProgramName = "lodestrum-cli";

// Ends in a newline so it can be printed on its own for a short usage error, and it also opens
// Usage.
inline std::string UsageLine() { return "Usage: lodestrum-cli [OPTIONS] COMMAND [ARGS]\n"; }

// Starts with UsageLine, so the full help and the short usage line always begin the same way. The
// exit codes listed at the end describe what callers return and must change if those codes change.
inline std::string Usage() {
    return UsageLine() + "\n"
           "Commands:\n"
           "  send FILE...           send one file, or several as one series\n"
           "  receive [--dir DIR]    store each variable or backup in a file of its own,\n"
           "                         until the calculator ends the transmission or Ctrl-C\n"
           "  receive-group FILE     store everything up to the end of the transmission\n"
           "                         in one group file\n"
           "  capture OUT.bmp|OUT.png\n"
           "                         capture the calculator's screen\n"
           "  detect                 find the port the cable is plugged into\n"
           "  ls [--json]            list the calculator's variables without touching it\n"
           "                         (TI-83, TI-86, TI-89, TI-92 Plus, TI-92)\n"
           "  get NAME... [--dir DIR]\n"
           "                         fetch variables by name (TI-89/92: folder/name)\n"
           "  get --all [--group FILE]\n"
           "                         fetch every variable, each in a file or all in one\n"
           "  send --silent FILE...  send to a TI-83 or TI-86 that is not in its receive\n"
           "                         screen (it replaces a variable of the same name)\n"
           "\n"
           "Options (they override the saved settings for this run only):\n"
           "  --driver dev|raw|sim   port driver (default: $LODESTRUM_PORT_DRIVER, else dev)\n"
           "  --port P               port: 0-7, 0x378, 0x378-LPT, 0x3F8-COM, ...\n"
           "  --cable C              gray:/dev/ttyUSB0 (a gray serial link), silverlink,\n"
           "                         tiemu, virtual (as --virtual) or port (the two-wire\n"
           "                         cable on --port); default: the window's choice\n"
           "  --virtual              use the virtual cable to the emulator\n"
           "  --no-virtual           use the cable even if the virtual cable is saved\n"
           "  --calc MODEL           82, 83, 85, 86, 89, 92P or 92\n"
           "  --invert               the cable's lines are inverted\n"
           "  --delay N              cable pacing, 0 to 32600\n"
           "  --ti86-four-parts      TI-86 backups in four parts\n"
           "  --ti89-clip            capture only the visible TI-89 screen\n"
           "  --no-folder            do not send folder names\n"
           "  --to-folder NAME       send every variable into folder NAME (1-8 characters)\n"
           "  --varlink-only         several TI-89/92 variables in one transmission (Var-Link)\n"
           "  --save-as-92plus       store received TI-89 files as TI-92 Plus files\n"
           "  --yes, --no            answer every question yes, or no\n"
           "  --replace, --keep      replace existing files, or keep them: the new file gets\n"
           "                         a free name such as NAME-1.86G (every command)\n"
           "  --quiet                no status lines, no progress and no summary\n"
           "  --help                 show this text\n"
           "  --version              show the version\n"
           "\n"
           "Without --yes or --no, questions are asked on the terminal.\n"
           "Each job ends with one line on standard output saying what was done.\n"
           "Exit codes: 0 done, 1 refused by the calculator or an error was reported,\n"
           "2 usage error, 130 stopped.\n";
}

// Points to the full help; it is the short follow-up to a parse error rather than the help itself.
inline std::string UsageHint() { return "Try 'lodestrum-cli --help'."; }

inline std::string UnknownOption(const std::string& option) {
    // Quotes the option as the user typed it, including any "=value" part, so "--colour=x" is
    // shown whole.
    return "unknown option '" + option + "'";
}
inline std::string MissingValue(const std::string& option) {
    // Used both when a value option is last on the line and when --group is given an empty value.
    return "option '" + option + "' needs a value";
}
inline std::string NoValueAllowed(const std::string& option) {
    // For flags and yes/no or replace/keep choices written with "=", such as "--quiet=1".
    return "option '" + option + "' takes no value";
}
inline std::string UnknownCommand(const std::string& command) {
    return "unknown command '" + command + "'";
}
inline std::string NoCommand() { return "no command given"; }
inline std::string BadDriver(const std::string& value) {
    // The three names listed here are the only ones the parser accepts, and it compares them
    // case-sensitively.
    return "--driver: '" + value + "' is not dev, raw or sim";
}
inline std::string BadPort(const std::string& value) {
    // The examples mirror the forms ParsePort accepts: a single digit, a bare address or an
    // address with its suffix.
    return "--port: '" + value + "' is not a port (0-7, 0x378, 0x378-LPT, ...)";
}

inline std::string BadCable(const std::string& value) {
    // Lists the cable forms in the same order as the help text.
    return "--cable: '" + value +
           "' is not a cable (gray:/dev/ttyUSB0, silverlink, tiemu, virtual, port)";
}

inline std::string StoredCableInvalid(const std::string& value) {
    // A warning rather than an error: the run goes on with the port instead of the saved cable.
    return "warning: the saved cable \"" + value + "\" is not known; the port is used";
}
inline std::string BadCalc(const std::string& value) {
    return "--calc: '" + value + "' is not 82, 83, 85, 86, 89, 92P or 92";
}
inline std::string BadDelay(const std::string& value) {
    // The range matches the parser's limit on --delay, which also rejects more than five digits.
    return "--delay: '" + value + "' is not a number from 0 to 32600";
}
inline std::string BadFolder(const std::string& value) {
    // Only the length is spelled out; a backslash is rejected by the parser with this same text.
    return "--to-folder: '" + value + "' is not a folder name of 1 to 8 characters";
}
inline std::string Conflicting(const std::string& a, const std::string& b) {
    // The options are quoted in the order they were met, for example "options '--yes' and '--no'
    // exclude each other".
    return "options '" + a + "' and '" + b + "' exclude each other";
}
inline std::string DirOnlyForReceive() { return "--dir goes only with 'receive' or 'get'"; }
// Covers both cases, neither names nor --all, and both together.
inline std::string NamesOrAll() { return "'get' needs variable names or --all, not both"; }
inline std::string OnlyWith(const std::string& option, const std::string& command) {
    // Used for --json, --all, --group and --silent, each with the one command it belongs to.
    return option + " goes only with '" + command + "'";
}
inline std::string NeedFiles() { return "'send' needs at least one file"; }
inline std::string NoArguments(const std::string& command) {
    // Rejects any argument after the command, for example "'detect' takes no file".
    return "'" + command + "' takes no file";
}
inline std::string OneFile(const std::string& command) {
    return "'" + command + "' needs exactly one file";
}
inline std::string BadImageName(const std::string& path) {
    // The path is quoted as given, so the user sees the exact name that lacked .bmp or .png.
    return "capture: '" + path + "' must end in .bmp or .png";
}

inline std::string SettingsWarning(const std::string& why) {
    return "warning: saved settings not used: " + why;
}
inline std::string SettingWarning(const std::string& why) {
    return "warning: saved setting not used: " + why;
}
inline std::string StoredPortInvalid(int value) {
    // The number is printed as stored, so even a negative or very large value shows up.
    return "warning: the saved port " + std::to_string(value) +
           " is not 0 to 7; no port is chosen (use --port)";
}
inline std::string CannotChangeDir(const std::string& dir, const std::string& why) {
    return "cannot change to folder '" + dir + "': " + why;
}
inline std::string DriverNotLoaded(const std::string& name, const std::string& why) {
    // An empty reason becomes "unknown driver", so the text never ends in a bare colon.
    return "port driver \"" + name + "\" not loaded: " + (why.empty() ? "unknown driver" : why);
}
inline std::string NoVirtualCable() {
    return "the virtual cable to the emulator is not available (use --no-virtual to use the cable)";
}
inline std::string VirtualLinkNotStarted(const std::string& why) {
    return "the virtual cable could not be set up: " + why;
}
inline std::string NoEmulator() {
    return "no emulator answered on the virtual cable (start it first, or use --no-virtual)";
}
inline std::string NotAvailable(const std::string& what) {
    return what + " is not available in this build yet";
}
inline std::string NoTerminal(const std::string& title) {
    // The title is the question's own text, quoted so the user knows which answer to pass with
    // --yes or --no.
    return "cannot ask \"" + title + "\": there is no terminal (answer with --yes or --no)";
}
inline std::string NoTerminalForFile(const std::string& path) {
    return "'" + path + "' exists and there is no terminal to ask (use --replace or --keep)";
}
inline std::string ExistsKept(const std::string& path) {
    return "'" + path + "' exists; it was kept (use --replace to overwrite it)";
}
inline std::string NotSavedExists(const std::string& path) {
    return "not saved: '" + path + "' exists (use --replace or --keep)";
}
inline std::string SavedUnder(const std::string& path) {
    // Names the free name chosen for the new file, for example NAME-1.86G, after --keep or a "no"
    // answer.
    return "an existing file was kept; saving as '" + path + "'";
}
inline std::string NoFreeName(const std::string& path) {
    return "no free name next to '" + path + "'";
}
inline std::string ReplaceQuestion(const std::string& path) {
    return "'" + path + "' exists. Replace it?";
}
inline std::string Refused(const std::string& name, int code) {
    // A negative code means the calculator gave no code, so the sentence leaves the number out.
    // For example, Refused("ABC", 5) gives "The calculator refused ABC (code 5)".
    if (code < 0) return "The calculator did not accept " + name + ".";
    return "The calculator refused " + name + " (code " + std::to_string(code) + ")";
}
// The window's error texts with what a terminal user needs besides: the file and the reason.
inline std::string WithPathAndReason(const std::string& text, const std::string& path,
                                     const std::string& why) {
    // For example, ("Cannot open", "a.83p", "no such file") gives "Cannot open a.83p: no such
    // file".
    return text + " " + path + ": " + why;
}
inline std::string Received(int files, const std::string& folder) {
    // One file is singular: Received(1, "~") gives "received 1 file into ~", and Received(0, "~")
    // gives "received 0 files into ~".
    return "received " + std::to_string(files) + (files == 1 ? " file" : " files") + " into " +
           folder;
}
inline std::string ReceivedGroup(const std::string& file) { return "received " + file; }
inline std::string SentSilently(int variables, const std::string& from) {
    // The same rule applies to the count: 1 gives "variable", any other count gives "variables".
    return "sent " + std::to_string(variables) + (variables == 1 ? " variable" : " variables") +
           " silently from " + from;
}
inline std::string Captured(int width, int height, const std::string& path) {
    // For example, Captured(96, 64, "s.png") gives "captured 96x64 screen to s.png".
    return "captured " + std::to_string(width) + "x" + std::to_string(height) + " screen to " +
           path;
}
inline std::string Detected(const std::string& port) { return "found a cable at " + port; }
inline std::string NoCableFound() { return "no cable was found"; }
inline std::string NoImage() { return "no screen image was received"; }
inline std::string CannotWriteImage(const std::string& path, const std::string& why) {
    return "cannot write '" + path + "': " + why;
}
inline std::string Stopping() { return "Stopping..."; }
inline std::string Answered(const std::string& question, bool yes) {
    // Echoes a question together with the answer given for it, for example "'a.83p' exists.
    // Replace it? yes".
    return question + " " + (yes ? "yes" : "no");
}
// Printed right after a question text. It starts with a space so the question and the prompt stay
// apart.
inline constexpr const char* YesNoSuffix = " [y/N] ";

} // namespace lodestrum::cli::text
