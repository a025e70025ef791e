/*
 * Turns the arguments after the program name into CliOptions, or into one error text.
 * ParseCommandLine walks the arguments once. Words starting with "-" are options until "--"
 * appears; the first other word must be a command, and every later word goes to Files. Value
 * options pass through TakesValue and ApplyValueOption, in either the "--name value" or the
 * "--name=value" form. Flags are set through a table of member pointers, and the yes/no and
 * replace/keep pairs go through Exclusive. After the loop, CheckArguments checks each command's
 * arguments and the combinations between options. Help and version wipe out any error.
 */
#include "cli/Options.h"

#include "cli/Messages.h"
#include "cli/ImageFiles.h"
#include "platform/LinkPorts.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace lodestrum::cli {

namespace {

// The cast to unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// An empty text is false, so "" is never taken as a number.
bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
}

// Built once on first use. The transparent comparator allows lookups without building a key
// string.
const std::map<std::string, Command, std::less<>>& Commands() {
    static const std::map<std::string, Command, std::less<>> commands = {
        {"send", Command::Send},
        {"receive", Command::Receive},
        {"receive-group", Command::ReceiveGroup},
        {"capture", Command::Capture},
        {"detect", Command::Detect},
        {"ls", Command::List},
        {"get", Command::Get},
    };
    return commands;
}

// Applies one option; the value is present exactly when the option takes one.
std::string ApplyValueOption(CliOptions& o, const std::string& name, const std::string& value) {
    // The comparison is case-sensitive, so "DEV" is rejected.
    if (name == "--driver") {
        if (value != "dev" && value != "raw" && value != "sim") return text::BadDriver(value);
        o.Driver = value;
    } else if (name == "--port") {
        // A failed parse leaves Port empty as well as returning the error.
        o.Port = ParsePort(value);
        if (!o.Port) return text::BadPort(value);
    } else if (name == "--cable") {
        engine::CableChoice choice;
        if (!engine::ParseCableChoice(value, choice)) return text::BadCable(value);
        o.Cable = choice;
    } else if (name == "--calc") {
        o.CalcType = ParseCalc(value);
        if (!o.CalcType) return text::BadCalc(value);
    } else if (name == "--delay") {
        // The length check runs before std::stoi so a long digit string cannot overflow it. For
        // example, "99999" passes the length check but fails the 32600 limit, and "000100" is
        // rejected for its six characters even though its value is 100.
        if (!AllDigits(value) || value.size() > 5 || std::stoi(value) > 32600)
            return text::BadDelay(value);
        o.Delay = std::stoi(value);
    } else if (name == "--to-folder") {
        // Any character but a backslash is allowed; only the length, from 1 to 8, is checked.
        if (value.empty() || value.size() > 8 || value.find('\\') != std::string::npos)
            return text::BadFolder(value);
        o.ToFolder = value;
    } else if (name == "--dir") {
        // The value is taken as given here; a missing value has already been caught by the caller.
        o.Directory = value;
    } else if (name == "--group") {
        // This catches "--group=", whose inline value is empty.
        if (value.empty()) return text::MissingValue(name);
        o.Group = value;
    }
    return {};
}

// Must name exactly the options ApplyValueOption handles. A name listed here but not there would
// be accepted and then ignored without any error.
bool TakesValue(const std::string& name) {
    return name == "--driver" || name == "--port" || name == "--cable" || name == "--calc" ||
           name == "--delay" || name == "--to-folder" || name == "--dir" || name == "--group";
}

// Sets a flag option; false when the name is no flag.
bool ApplyFlag(CliOptions& o, const std::string& name) {
    // Each entry is a pointer to a bool member, so one assignment serves every flag. Repeating a
    // flag only sets it to true again.
    const std::map<std::string, bool CliOptions::*> flags = {
        {"--virtual", &CliOptions::Virtual},
        {"--no-virtual", &CliOptions::NoVirtual},
        {"--invert", &CliOptions::Invert},
        {"--ti86-four-parts", &CliOptions::TI86FourParts},
        {"--ti89-clip", &CliOptions::TI89Clip},
        {"--no-folder", &CliOptions::NoFolder},
        {"--varlink-only", &CliOptions::VarLinkOnly},
        {"--save-as-92plus", &CliOptions::SaveAs92Plus},
        {"--quiet", &CliOptions::Quiet},
        {"--json", &CliOptions::Json},
        {"--all", &CliOptions::All},
        {"--silent", &CliOptions::Silent},
        {"--help", &CliOptions::Help},
        {"--version", &CliOptions::Version},
    };
    if (const auto it = flags.find(name); it != flags.end()) {
        o.*(it->second) = true;
        return true;
    }
    return false;
}

// Remembers the first spelling seen from each pair, so repeating the same choice is fine but the
// opposite one conflicts.
struct Exclusive {
    std::optional<std::string> Answer;
    std::optional<std::string> Existing;
};

std::string ApplyChoice(CliOptions& o, Exclusive& seen, const std::string& name) {
    if (name == "--yes" || name == "--no") {
        // For example, "--yes --yes" is accepted, while "--yes --no" returns "options '--yes' and
        // '--no' exclude each other".
        if (seen.Answer && *seen.Answer != name) return text::Conflicting(*seen.Answer, name);
        seen.Answer = name;
        o.Answers = name == "--yes" ? AnswerMode::Yes : AnswerMode::No;
    } else {
        if (seen.Existing && *seen.Existing != name) return text::Conflicting(*seen.Existing, name);
        seen.Existing = name;
        o.Existing = name == "--replace" ? ExistingMode::Replace : ExistingMode::Keep;
    }
    return {};
}

// Besides checking, it sets Virtual when "--cable virtual" was given, so the options are changed
// as a side effect.
std::string CheckArguments(CliOptions& o, const std::string& commandName) {
    switch (o.Cmd) {
    case Command::None:
        return text::NoCommand();
    case Command::Send:
        if (o.Files.empty()) return text::NeedFiles();
        break;
    case Command::Receive:
    case Command::Detect:
        if (!o.Files.empty()) return text::NoArguments(commandName);
        break;
    case Command::ReceiveGroup:
        if (o.Files.size() != 1) return text::OneFile(commandName);
        break;
    case Command::Capture:
        if (o.Files.size() != 1) return text::OneFile(commandName);
        if (!ImageFormatForPath(o.Files[0])) return text::BadImageName(o.Files[0]);
        break;
    case Command::List:
        if (!o.Files.empty()) return text::NoArguments(commandName);
        break;
    case Command::Get:
        // Both empty and both given fail. For example, "get --all A" has names and --all, which
        // makes false == false, and it is rejected.
        if (o.Files.empty() == !o.All) return text::NamesOrAll();
        break;
    }
    if (o.Json && o.Cmd != Command::List) return text::OnlyWith("--json", "ls");
    // When both --all and --group are present, the message names --all.
    if ((o.All || o.Group) && o.Cmd != Command::Get) return text::OnlyWith(o.All ? "--all" : "--group", "get");
    if (o.Silent && o.Cmd != Command::Send) return text::OnlyWith("--silent", "send");
    if (o.Directory && o.Cmd != Command::Receive && o.Cmd != Command::Get)
        return text::DirOnlyForReceive();
    if (o.Virtual && o.NoVirtual) return text::Conflicting("--virtual", "--no-virtual");
    // "--cable virtual" means the same as --virtual, so it is refused next to --no-virtual.
    if (o.Cable && o.Cable->Kind == engine::CableKind::Virtual) {
        if (o.NoVirtual) return text::Conflicting("--cable virtual", "--no-virtual");
        o.Virtual = true;
    } else if (o.Cable && o.Virtual) {
        return text::Conflicting("--cable", "--virtual");
    }
    return {};
}

} // namespace

// A single digit is an index into the port table. Anything else is compared, lowercased, with each
// entry's text, and also with the part of that text before its first '-'. For example, "0X378"
// matches the entry "0x378-LPT". An entry without '-' is compared as a whole.
std::optional<int> ParsePort(std::string_view text) {
    // "12" has two characters, so it goes on to the text comparison rather than being read as an
    // index.
    if (AllDigits(text) && text.size() == 1) {
        const int index = text[0] - '0';
        if (platform::IsValidLinkPortIndex(index)) return index;
        return std::nullopt;
    }
    const std::string wanted = Lower(text);
    for (int i = 0; i < platform::LinkPortCount; ++i) {
        const std::string item = Lower(platform::LinkPort[i].Text);
        if (wanted == item) return i;
        // Two entries never share a base, so the address alone names one.
        if (wanted == item.substr(0, item.find('-'))) return i;
    }
    return std::nullopt;
}

std::optional<uint8_t> ParseCalc(std::string_view text) {
    const std::string t = Lower(text);
    if (t == "82") return 2;
    if (t == "83") return 3;
    if (t == "85") return 5;
    if (t == "86") return 6;
    // The TI-89 and the TI-92 Plus share the value 8.
    if (t == "89" || t == "92p") return 8;
    if (t == "92") return 9;
    return std::nullopt;
}

ParsedCommandLine ParseCommandLine(const std::vector<std::string>& args) {
    ParsedCommandLine result;
    CliOptions& o = result.Options;
    Exclusive seen;
    std::string commandName;
    bool optionsEnded = false;
    std::string error;

    // The loop condition stops at the first error, so later arguments are never looked at.
    for (std::size_t i = 0; i < args.size() && error.empty(); ++i) {
        const std::string& arg = args[i];
        // After "--", even a word such as "-x" is taken as the command or as a file.
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
            continue;
        }
        // A lone "-" is not an option, so it ends up as the command or as a file.
        if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            std::string name = arg == "-h" ? "--help" : arg;
            std::optional<std::string> inlineValue;
            // Only long options are split at '='. "-x=1" stays whole and is reported as an unknown
            // option.
            if (const auto eq = name.find('='); name.rfind("--", 0) == 0 && eq != std::string::npos) {
                inlineValue = name.substr(eq + 1);
                name.resize(eq);
            }
            if (TakesValue(name)) {
                if (inlineValue) {
                    error = ApplyValueOption(o, name, *inlineValue);
                } else if (i + 1 < args.size()) {
                    // The next argument is taken even if it starts with "-". For example, "--dir
                    // --quiet" sets Directory to "--quiet".
                    error = ApplyValueOption(o, name, args[++i]);
                } else {
                    error = text::MissingValue(name);
                }
            } else if (inlineValue && (ApplyFlag(o, name) || name == "--yes" || name == "--no" ||
                                       name == "--replace" || name == "--keep")) {
                error = text::NoValueAllowed(name);
            } else if (name == "--yes" || name == "--no" || name == "--replace" || name == "--keep") {
                error = ApplyChoice(o, seen, name);
            } else if (!ApplyFlag(o, name)) {
                // The error shows the argument as typed, including any "=value" part.
                error = text::UnknownOption(arg);
            }
            continue;
        }
        // Only the first word that is not an option is looked up as a command; every later one is
        // a file or a name.
        if (o.Cmd == Command::None) {
            const auto it = Commands().find(arg);
            if (it == Commands().end()) {
                error = text::UnknownCommand(arg);
                continue;
            }
            o.Cmd = it->second;
            commandName = arg;
            continue;
        }
        o.Files.push_back(arg);
    }
    // CheckArguments runs only on a line that is free of errors and asks for neither help nor
    // version.
    if (error.empty() && !o.Help && !o.Version) error = CheckArguments(o, commandName);
    // Help and version answer even a command line that is otherwise wrong.
    if (o.Help || o.Version) error.clear();
    result.Error = error;
    return result;
}

} // namespace lodestrum::cli
