// Real files written by others (the folder LODESTRUM_CORPUS names) through the
// simulated calculator of their model: sent to it and read back from its
// memory folder; loaded into it and received back by the program.
#include "files/Ti89File.h"
#include "files/Ti8xFile.h"
#include "receive/ReceiveRig.h"
#include "support/SendRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <tuple>

using namespace lodestrum;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testkit::ReadBytes;
using vcalc::Model;

namespace {

// Gives nullopt when the variable is unset, empty or not a directory, so the tests skip instead of
// failing.
std::optional<fs::path> Corpus() {
    const char* dir = std::getenv("LODESTRUM_CORPUS");
    if (!dir || !*dir || !fs::is_directory(dir)) return std::nullopt;
    return fs::path(dir);
}

// Collects only the regular files exactly one folder below the corpus and ignores anything deeper
// or at the top. Sorting keeps the order of files, and so of traces, the same from run to run.
std::vector<fs::path> CorpusFiles(const fs::path& corpus) {
    std::vector<fs::path> paths;
    for (const auto& folder : fs::directory_iterator(corpus)) {
        if (!folder.is_directory()) continue;
        for (const auto& file : fs::directory_iterator(folder.path()))
            if (file.is_regular_file()) paths.push_back(file.path());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

// A variable as files hold it, for comparing what crossed: for the TI-8x its
// header and parts; for the TI-89/92 folder, name, type and contents.
using Variable = std::tuple<std::string, std::vector<uint8_t>, std::vector<std::vector<uint8_t>>>;

// Kind selects which simulated model a file goes to; Backup switches the receive test to the
// backup path.
struct FileContents {
    Model Kind;
    bool Backup = false;
    std::vector<Variable> Variables; // sorted
};

// The TI-8x reader is tried first, and only calc types 2, 3, 5 and 6 are accepted. Their variables
// carry an empty name because the header already identifies them. For 68k files, signature family
// 9 means TI-92 and any other family TI-89. Folder entries set the folder for the entries after
// them, starting from the table's own folder or "main", and each variable becomes folder\name with
// its type as a one-byte header and its contents as a single part. Sorting makes the comparison
// independent of order.
std::optional<FileContents> Read(const std::vector<uint8_t>& image) {
    FileContents out;
    if (const auto file = files::ReadTi8xFile(image, false)) {
        switch (file->CalcType) {
        case 2:
            out.Kind = Model::TI82;
            break;
        case 3:
            out.Kind = Model::TI83;
            break;
        case 5:
            out.Kind = Model::TI85;
            break;
        case 6:
            out.Kind = Model::TI86;
            break;
        default:
            return std::nullopt;
        }
        for (const auto& v : file->Variables) {
            out.Backup = out.Backup ||
                         (v.Header.size() >= 3 && files::IsTi8xBackup(file->CalcType, v.Header[2]));
            out.Variables.emplace_back("", v.Header, v.Parts);
        }
    } else if (const auto family = files::Ti89CalcTypeFromSignature(image)) {
        const auto table = files::ReadTi89Table(image);
        if (!table) return std::nullopt;
        out.Kind = *family == 9 ? Model::TI92 : Model::TI89;
        std::string folder = table->Folder.empty() ? "main" : table->Folder;
        for (const auto& entry : table->Entries) {
            if (entry.TypeId == files::Ti89FolderTypeId) {
                folder = entry.Name;
                continue;
            }
            const auto contents = files::Ti89VariableContents(image, entry.Offset);
            if (!contents) return std::nullopt;
            out.Variables.emplace_back(
                folder + "\\" + entry.Name, std::vector<uint8_t>{entry.TypeId},
                std::vector<std::vector<uint8_t>>{{contents->begin(), contents->end()}});
        }
    } else {
        return std::nullopt;
    }
    std::sort(out.Variables.begin(), out.Variables.end());
    return out;
}

// Every variable of every file in a folder.
std::vector<Variable> VariablesIn(const fs::path& folder) {
    // A file that fails to read back is reported without stopping the loop. Variables from all
    // files are merged and sorted, so a group split into several files still equals the original.
    std::vector<Variable> all;
    for (const auto& file : fs::directory_iterator(folder)) {
        const auto contents = Read(ReadBytes(file.path()));
        EXPECT_TRUE(contents) << file.path() << " cannot be read back";
        if (contents) all.insert(all.end(), contents->Variables.begin(), contents->Variables.end());
    }
    std::sort(all.begin(), all.end());
    return all;
}

// Prints one line per variable with sizes only, so a failed comparison shows the shape of both
// sides without dumping bytes.
std::string Describe(const std::vector<Variable>& vars) {
    std::string out;
    for (const auto& [folder, header, parts] : vars) {
        out += folder.empty() ? "" : folder + " ";
        out += "header of " + std::to_string(header.size()) + ", parts";
        for (const auto& p : parts)
            out += " " + std::to_string(p.size());
        out += "\n";
    }
    return out;
}

// Files no variable reader takes (the TI-92's own backup layout) are left out.
std::vector<std::pair<fs::path, FileContents>> ReadableCorpus(const fs::path& corpus) {
    std::vector<std::pair<fs::path, FileContents>> files;
    for (const auto& path : CorpusFiles(corpus))
        if (auto contents = Read(ReadBytes(path))) files.emplace_back(path, std::move(*contents));
    return files;
}

} // namespace

// The corpus must yield at least 20 readable files. Each file goes to a fresh SendRig of its own
// model, and the variables then found in the memory folder must equal the original's.
TEST(CorpusRoundTrip, SentToItsModelAndReadBackFromTheMemoryFolder) {
    const auto corpus = Corpus();
    if (!corpus) GTEST_SKIP() << "LODESTRUM_CORPUS is not set or not a folder";
    const auto files = ReadableCorpus(*corpus);
    ASSERT_GE(files.size(), 20u);
    // Only the TI-92 backup is no variable file.
    EXPECT_LE(CorpusFiles(*corpus).size() - files.size(), 1u);
    for (const auto& [path, original] : files) {
        SCOPED_TRACE(path.string());
        testkit::SendRig s(original.Kind);
        ASSERT_TRUE(s.Send(path));
        const auto dumped = VariablesIn(s.Memory.Path());
        EXPECT_EQ(dumped, original.Variables) << "sent:\n"
                                              << Describe(original.Variables) << "dumped:\n"
                                              << Describe(dumped);
        // A calculator started on that folder holds every variable again.
        vcalc::CalcOptions options;
        options.Kind = original.Kind;
        options.Directory = s.Memory.Path();
        // A new SimDriver on the same folder must load the same number of variables, so the files
        // written there can also be loaded back.
        drivers::SimDriver restarted(0, options);
        EXPECT_EQ(restarted.Calculator().Memory().size(), original.Variables.size());
    }
}

// Each file is copied into a fresh memory folder, and the calculator started on it must hold all
// of the file's variables. For a backup, the save answer is queued before the operation starts so
// the host's save question is already answered when the calculator sends. The received files must
// read back equal to the original.
TEST(CorpusRoundTrip, LoadedIntoItsModelAndReceivedBack) {
    const auto corpus = Corpus();
    if (!corpus) GTEST_SKIP() << "LODESTRUM_CORPUS is not set or not a folder";
    for (const auto& [path, original] : ReadableCorpus(*corpus)) {
        SCOPED_TRACE(path.string());
        testkit::TempDir memory;
        fs::copy(path, memory.Path());
        vcalc::CalcOptions options;
        options.Directory = memory.Path();
        testkit::ReceiveRig r(original.Kind, options);
        EXPECT_EQ(r.Calc().Memory().size(), original.Variables.size());
        if (original.Backup) {
            r.Rig.Host.QueueSaveAnswer("back");
            r.Start(engine::OpReceiveVariables);
            r.Calc().QueueBackup();
            ASSERT_TRUE(r.Wait());
        } else {
            // One group file keeps what one name per variable could not (every
            // TI-83 real number is received as UNKNOWN.83_).
            ASSERT_TRUE(r.Receive({}, engine::OpReceiveGroup, "all"));
        }
        const auto received = VariablesIn(r.Work.Path());
        EXPECT_EQ(received, original.Variables) << "loaded:\n"
                                                << Describe(original.Variables) << "received:\n"
                                                << Describe(received);
    }
}
