/*
 * Tests the store that keeps one key of settings in a REGEDIT4 text file, each test working in a
 * fresh temporary folder the fixture makes and removes. A store is built on a path and must be
 * opened, which parses the file or treats a missing one as empty, before Save will write; values
 * are strings or 32-bit integers under names compared without regard to case. Save writes the
 * whole file again, keeping other sections, comments and values of other types, and the tests
 * check through injected failures, bad paths and read-only folders that a failed save leaves the
 * old file and no temporary one. Parse errors name the path and line.
 */
#include "platform/SettingsStore.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <sys/stat.h>
#include <unistd.h>

namespace lodestrum::platform {
namespace {

namespace fs = std::filesystem;

// The section line the store reads and writes its own values under; values in any other section
// are kept but not read.
const std::string Header = "[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0]";

class SettingsStoreTest : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX in place, so pattern names the created folder afterward.
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "lodestrum-settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        Folder = pattern;
        FilePath = (Folder / "Lodestrum 3.0.reg").string();
    }
    // Restores owner permissions first, since a test may leave the folder read-only; errors are
    // ignored so cleanup never fails a test.
    void TearDown() override {
        std::error_code ignored;
        fs::permissions(Folder, fs::perms::owner_all, fs::perm_options::add, ignored);
        fs::remove_all(Folder, ignored);
    }

    void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Reads the whole file as bytes for exact comparison with expected text.
    std::string ReadFile(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Sorted entry names, used to prove a failed save left nothing beside the settings file.
    std::vector<std::string> FolderEntries(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    fs::path Folder;
    std::string FilePath;
};

// Strings with quotes, backslashes, line breaks, a NUL and multibyte text, and integers at both
// ends of the 32-bit range, are saved and read back in a second store; saving what was read must
// give the same bytes.
TEST_F(SettingsStoreTest, EveryValueTypeRoundTrips) {
    const std::vector<std::pair<std::string, std::string>> strings{
        {"Start Directory", "/home/u"},
        {"Empty", ""},
        {"Quotes", "say \"hi\""},
        {"Backslashes", "C:\\dir\\"},
        {"Mixed", "\\\"\\\\\""},
        {"UTF-8", "Dossier \xC3\xA9t\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x93\x81"},
        {"Line breaks", "one\ntwo\r\nthree"},
        {"Nul", std::string("a\0b", 3)},
        {"Name with \"quote\" and \\", "x"},
    };
    const std::vector<std::pair<std::string, int32_t>> integers{
        {"Link Port", 0},  {"Delay val", 1000},     {"Calc Type", 261},
        {"Minus one", -1}, {"Smallest", INT32_MIN}, {"Largest", INT32_MAX},
    };
    {
        // This store is destroyed before the second opens, so the values can only come from the
        // saved file.
        SettingsStore store(FilePath);
        std::string error;
        ASSERT_TRUE(store.Open(error)) << error;
        for (const auto& [name, value] : strings)
            store.WriteString(name, value);
        for (const auto& [name, value] : integers)
            store.WriteInteger(name, value);
        ASSERT_TRUE(store.Save(error)) << error;
    }
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    for (const auto& [name, value] : strings) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store.TypeOf(name), SettingsType::String);
        EXPECT_EQ(store.ReadString(name, error), value) << error;
    }
    for (const auto& [name, value] : integers) {
        SCOPED_TRACE(name);
        EXPECT_EQ(store.TypeOf(name), SettingsType::Integer);
        EXPECT_EQ(store.ReadInteger(name, error), value) << error;
    }
    // Saving what was read changes nothing.
    const std::string before = ReadFile(FilePath);
    ASSERT_TRUE(store.Save(error)) << error;
    EXPECT_EQ(ReadFile(FilePath), before);
}

// Integers are eight lower-case hex digits of the 32-bit pattern, so 42 is 0000002a and -1 is
// ffffffff; strings escape backslash and double quote with a backslash. Values appear in write
// order, and a blank line follows the section.
TEST_F(SettingsStoreTest, WritesTheRegeditFormat) {
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    store.WriteString("Start Directory", "/home/u");
    store.WriteInteger("Link Port", 0);
    store.WriteInteger("Delay val", 42);
    store.WriteInteger("No port", -1);
    store.WriteString("Path", "a\\b \"c\"");
    ASSERT_TRUE(store.Save(error)) << error;
    EXPECT_EQ(ReadFile(FilePath), "REGEDIT4\n\n" + Header +
                                      "\n"
                                      "\"Start Directory\"=\"/home/u\"\n"
                                      "\"Link Port\"=dword:00000000\n"
                                      "\"Delay val\"=dword:0000002a\n"
                                      "\"No port\"=dword:ffffffff\n"
                                      "\"Path\"=\"a\\\\b \\\"c\\\"\"\n"
                                      "\n");
}

TEST_F(SettingsStoreTest, NamesAreComparedWithoutRegardToCase) {
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    store.WriteInteger("Link Port", 3);
    EXPECT_TRUE(store.HasValue("Link port"));
    EXPECT_TRUE(store.HasValue("LINK PORT"));
    // The comparison ignores only case, so a trailing space makes a different name.
    EXPECT_FALSE(store.HasValue("Link Port "));
    EXPECT_EQ(store.ReadInteger("link port", error), 3);

    // Rewriting under another case keeps one value, with its first name.
    store.WriteInteger("LINK PORT", 5);
    ASSERT_TRUE(store.Save(error)) << error;
    const std::string text = ReadFile(FilePath);
    EXPECT_NE(text.find("\"Link Port\"=dword:00000005"), std::string::npos) << text;
    EXPECT_EQ(text.find("LINK PORT"), std::string::npos) << text;
}

// Each failed read returns an empty optional and sets error to name the value and why: the other
// of string and integer, another type such as hex, or absent.
TEST_F(SettingsStoreTest, ReadingAbsentValuesOrTheWrongTypeIsAnError) {
    WriteFile(FilePath, "REGEDIT4\n\n" + Header +
                            "\n\"Text\"=\"5\"\n\"Number\"=dword:00000005\n"
                            "\"Binary\"=hex:01,02\n");
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;

    const struct {
        const char* Name;
        bool AsInteger;
        const char* Says;
    } cases[] = {
        {"Text", true, "stored as a string"}, {"Number", false, "stored as a 32-bit integer"},
        {"Binary", true, "another type"},     {"Binary", false, "another type"},
        {"Missing", true, "no setting"},      {"Missing", false, "no setting"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + (c.AsInteger ? " as integer" : " as string"));
        // Cleared each round so a message from the previous case cannot pass the check.
        error.clear();
        const bool got = c.AsInteger ? store.ReadInteger(c.Name, error).has_value()
                                     : store.ReadString(c.Name, error).has_value();
        EXPECT_FALSE(got);
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        if (std::string(c.Name) != "Missing") {
            EXPECT_NE(error.find(c.Name), std::string::npos) << error;
        }
    }
}

// A write of another type replaces the value found by a case-insensitive match, so reading it as a
// string then fails.
TEST_F(SettingsStoreTest, WritingAnotherTypeReplacesTheValue) {
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    store.WriteString("Delay val", "1000");
    store.WriteInteger("delay val", 1000);
    EXPECT_EQ(store.TypeOf("Delay val"), SettingsType::Integer);
    EXPECT_FALSE(store.ReadString("Delay val", error));
}

TEST_F(SettingsStoreTest, FilesThatDoNotParseAreReportedAndLeftAlone) {
    const struct {
        std::string Text;
        int Line;
    } cases[] = {
        {"garbage\n", 1},
        {"\n\nREGEDIT5\n", 3},
        {"REGEDIT4\n\"Loose\"=\"value\"\n", 2},
        {"REGEDIT4\n\n" + Header + "\nno quotes\n", 4},
        {"REGEDIT4\n" + Header + "\n\"Name\"\"value\"\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=\"open\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name=\"x\"\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=\"bad \\t escape\"\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=\"x\" trailing\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=dword:123456789\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=dword:\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=dword:12g4\n", 3},
        {"REGEDIT4\n" + Header + "\n\"Name\"=42\n", 3},
        {"REGEDIT4\n[HKEY_CURRENT_USER\\Software\n", 2},
        {"REGEDIT4\n" + Header + "\n\"A\"=\"b\"\n\"C\"=\"\\", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        WriteFile(FilePath, c.Text);
        SettingsStore store(FilePath);
        std::string error;
        EXPECT_FALSE(store.Open(error));
        EXPECT_NE(error.find(FilePath), std::string::npos) << error;
        EXPECT_NE(error.find("line " + std::to_string(c.Line) + ":"), std::string::npos) << error;
        EXPECT_FALSE(store.IsOpen());
        EXPECT_FALSE(store.HasValue("A"));

        // The user's file is never replaced behind their back.
        store.WriteInteger("Link Port", 1);
        EXPECT_FALSE(store.Save(error));
        EXPECT_EQ(ReadFile(FilePath), c.Text);
        EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"Lodestrum 3.0.reg"});
    }
}

// Accepted: a UTF-8 byte-order mark, CRLF endings, comments, the section in any case, spaces
// around a value line, DWORD in capitals with fewer than eight digits (3E8 is 1000), and a
// repeated name, where the later value wins. An empty file or one of blank lines also opens.
TEST_F(SettingsStoreTest, AcceptsWhatOtherWritersOfTheFormatProduce) {
    WriteFile(FilePath, "\xEF\xBB\xBFREGEDIT4\r\n"
                        "\r\n"
                        "; written by hand\r\n"
                        "[hkey_current_user\\software\\quarrendale\\lodestrum 3.0]\r\n"
                        "  \"Delay val\"=DWORD:3E8  \r\n"
                        "\"Start Directory\"=\"/tmp\"\r\n"
                        "\"Start Directory\"=\"/home\"\r\n");
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    EXPECT_EQ(store.ReadInteger("Delay val", error), 1000);
    EXPECT_EQ(store.ReadString("Start Directory", error), "/home");

    for (const std::string& empty : {std::string(), std::string("\n\n  \n")}) {
        WriteFile(FilePath, empty);
        SettingsStore blank(FilePath);
        EXPECT_TRUE(blank.Open(error)) << error;
    }
}

// Save edits a changed value in place and appends a new value at the end of the section, before
// its blank line; other sections, deletion markers, subkeys, comments, continued hex values and
// the @ default value stay byte for byte. A blank line is added after the last section.
TEST_F(SettingsStoreTest, OtherKeysCommentsAndValuesOfOtherTypesAreKept) {
    const std::string other1 = "[HKEY_CURRENT_USER\\Software\\Other]\n\"X\"=\"1\"\n";
    const std::string other2 = "[-HKEY_CURRENT_USER\\Software\\Gone]\n";
    const std::string other3 =
        "[HKEY_CURRENT_USER\\Software\\Quarrendale\\Lodestrum 3.0\\Sub]\n@=dword:00000001\n";
    const std::string binary = "\"Blob\"=hex:01,02,03,\\\n  04,05\n";
    WriteFile(FilePath, "REGEDIT4\n\n; top comment\n\n" + other1 + "\n" + Header +
                            "\n; ours\n\"Link Port\"=dword:00000002\n" + binary +
                            "@=\"default\"\n\n" + other2 + "\n" + other3);
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    EXPECT_EQ(store.TypeOf("Blob"), SettingsType::Other);
    EXPECT_EQ(store.ReadString("", error), "default");
    EXPECT_FALSE(store.HasValue("X"));
    store.WriteInteger("Link Port", 4);
    store.WriteString("Start Directory", "/srv");
    ASSERT_TRUE(store.Save(error)) << error;

    EXPECT_EQ(ReadFile(FilePath), "REGEDIT4\n\n; top comment\n\n" + other1 + "\n" + Header +
                                      "\n; ours\n\"Link Port\"=dword:00000004\n" + binary +
                                      "@=\"default\"\n\"Start Directory\"=\"/srv\"\n\n" + other2 +
                                      "\n" + other3 + "\n");
}

// A missing file opens as an empty key, and Save creates the missing folders a and b on the way.
TEST_F(SettingsStoreTest, MissingFileIsAnEmptyKeyAndSavingCreatesTheFolders) {
    const std::string nested = (Folder / "a" / "b" / "Lodestrum 3.0.reg").string();
    SettingsStore store(nested);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    EXPECT_FALSE(store.HasValue("Link Port"));
    store.WriteInteger("Link Port", 7);
    ASSERT_TRUE(store.Save(error)) << error;
    SettingsStore again(nested);
    ASSERT_TRUE(again.Open(error)) << error;
    EXPECT_EQ(again.ReadInteger("Link port", error), 7);
}

// A folder, a FIFO and an oversized file each make Open fail with the path and reason.
TEST_F(SettingsStoreTest, FilesThatCannotBeReadAreErrors) {
    fs::create_directory(FilePath); // a folder where the file should be
    std::string error;
    SettingsStore folder(FilePath);
    EXPECT_FALSE(folder.Open(error));
    EXPECT_NE(error.find(FilePath), std::string::npos) << error;
    EXPECT_NE(error.find("Is a directory"), std::string::npos) << error;
    fs::remove(FilePath);

    ASSERT_EQ(::mkfifo(FilePath.c_str(), 0600), 0);
    SettingsStore fifo(FilePath); // must not wait for a writer
    EXPECT_FALSE(fifo.Open(error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    fs::remove(FilePath);

    { std::ofstream(FilePath) << "REGEDIT4\n"; }
    // 64 MiB is far past the 4 MiB the other tests treat as the size limit, so Open must refuse
    // it.
    fs::resize_file(FilePath, 64 * 1024 * 1024);
    SettingsStore huge(FilePath);
    EXPECT_FALSE(huge.Open(error));
    EXPECT_NE(error.find("too large"), std::string::npos) << error;
}

// Writes to a store that was never opened stay in memory; Save fails with a message and the file
// keeps its text.
TEST_F(SettingsStoreTest, SavingWithoutOpeningNeverReplacesTheFile) {
    const std::string text = "REGEDIT4\n\n" + Header + "\n\"Keep\"=\"me\"\n\n";
    WriteFile(FilePath, text);
    SettingsStore store(FilePath);
    store.WriteString("Keep", "lost");
    std::string error;
    EXPECT_FALSE(store.Save(error));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadFile(FilePath), text);
}

// Fails the chosen step of a save the way a full or broken disk does.
class FailingFileOps : public SettingsFileOps {
  public:
    // The one step that fails; every other step passes through to the real SettingsFileOps.
    enum class Step { Write, Fsync, Rename } FailAt;
    int Error;
    size_t BytesBeforeFailure = 0; // Write: how much lands before the disk is full

    FailingFileOps(Step step, int error, size_t bytes = 0)
        : FailAt(step), Error(error), BytesBeforeFailure(bytes) {}

    // Passes writes through, shortened so the running total never exceeds BytesBeforeFailure, then
    // returns -Error once that many bytes are written. With a limit of 20 and one 30-byte write,
    // 20 bytes land and the next call fails.
    long Write(int fd, const void* data, size_t size) override {
        if (FailAt != Step::Write) return SettingsFileOps::Write(fd, data, size);
        if (Written >= BytesBeforeFailure) return -Error;
        const long done =
            SettingsFileOps::Write(fd, data, std::min(size, BytesBeforeFailure - Written));
        if (done > 0) Written += static_cast<size_t>(done);
        return done;
    }
    int Fsync(int fd) override {
        return FailAt == Step::Fsync ? -Error : SettingsFileOps::Fsync(fd);
    }
    int Rename(const std::string& from, const std::string& to) override {
        return FailAt == Step::Rename ? -Error : SettingsFileOps::Rename(from, to);
    }

  private:
    // Bytes this object let through across all calls, so the limit spans a whole save.
    size_t Written = 0;
};

// Each failing step, including a disk that fills partway, makes Save return false with the errno
// text and path, leave the old bytes and remove its temporary file. The 500-character value makes
// the new text long enough that the partial writes cut it short.
TEST_F(SettingsStoreTest, FailedSaveLeavesTheOldFileAndNoTemporaryFile) {
    const std::string old = "REGEDIT4\n\n" + Header + "\n\"Link Port\"=dword:00000001\n\n";
    using Step = FailingFileOps::Step;
    const struct {
        Step At;
        int Error;
        size_t Bytes;
        const char* Says;
    } cases[] = {
        {Step::Write, ENOSPC, 0, "No space left on device"},
        {Step::Write, ENOSPC, 20, "No space left on device"},
        {Step::Write, EIO, 5, "Input/output error"},
        {Step::Fsync, EIO, 0, "Input/output error"},
        {Step::Rename, EXDEV, 0, "cross-device"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Says);
        WriteFile(FilePath, old);
        SettingsStore store(FilePath, std::make_shared<FailingFileOps>(c.At, c.Error, c.Bytes));
        std::string error;
        ASSERT_TRUE(store.Open(error)) << error;
        store.WriteInteger("Link Port", 2);
        store.WriteString("Start Directory", std::string(500, 'x'));
        EXPECT_FALSE(store.Save(error));
        EXPECT_NE(error.find(c.Says), std::string::npos) << error;
        EXPECT_NE(error.find(FilePath), std::string::npos) << error;
        EXPECT_EQ(ReadFile(FilePath), old);
        EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"Lodestrum 3.0.reg"});
    }
}

// A plain file in place of a parent folder makes Save fail with ENOTDIR, whether it is the direct
// parent or one that a deeper folder would have to be made inside.
TEST_F(SettingsStoreTest, SaveIntoAPathThatCannotHoldAFileFails) {
    // A plain file turns up where a folder of the path should be.
    const std::string blocker = (Folder / "sub").string();
    const std::string cases[] = {blocker + "/Lodestrum 3.0.reg",
                                 blocker + "/deeper/Lodestrum 3.0.reg"};
    for (const std::string& path : cases) {
        SCOPED_TRACE(path);
        // Removed first so Open finds no file and succeeds with an empty key; the blocker is put
        // in place only afterward.
        fs::remove(blocker);
        SettingsStore store(path);
        std::string error;
        ASSERT_TRUE(store.Open(error)) << error;
        WriteFile(blocker, "not a folder");
        store.WriteInteger("Link Port", 1);
        EXPECT_FALSE(store.Save(error));
        EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
        EXPECT_EQ(ReadFile(blocker), "not a folder");
        EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"sub"});

        // Reading through the file is an error too, not an empty key.
        SettingsStore again(path);
        EXPECT_FALSE(again.Open(error));
        EXPECT_NE(error.find("Not a directory"), std::string::npos) << error;
    }
}

// With the folder read-only no temporary file can be made beside the old one, so Save fails with
// the EACCES text and the old file stays.
TEST_F(SettingsStoreTest, SaveIntoAReadOnlyFolderFailsAndKeepsTheFile) {
    if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
    const std::string old = "REGEDIT4\n\n" + Header + "\n\"Link Port\"=dword:00000001\n\n";
    WriteFile(FilePath, old);
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    fs::permissions(Folder, fs::perms::owner_read | fs::perms::owner_exec);
    store.WriteInteger("Link Port", 2);
    EXPECT_FALSE(store.Save(error));
    EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    fs::permissions(Folder, fs::perms::owner_all);
    EXPECT_EQ(ReadFile(FilePath), old);
    EXPECT_EQ(FolderEntries(Folder), std::vector<std::string>{"Lodestrum 3.0.reg"});
}

// Save keeps mode 0640 of the file it replaces; the 07777 mask compares permission and special
// bits only, not the file type.
TEST_F(SettingsStoreTest, SavingKeepsTheFilePermissions) {
    WriteFile(FilePath, "REGEDIT4\n");
    ::chmod(FilePath.c_str(), 0640);
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    ASSERT_TRUE(store.Save(error)) << error;
    struct stat info {};
    ASSERT_EQ(::stat(FilePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
}

// A file just under the size limit, every line a value of its own, half of
// them given again under another case: it reads in one pass (a search of
// every earlier value for each new one took minutes), the later value wins.
TEST_F(SettingsStoreTest, AFileJustUnderTheLimitReadsWithEveryValue) {
    std::string text = "REGEDIT4\n\n" + Header + "\n";
    int count = 0;
    while (text.size() < 4 * 1024 * 1024 - 64) {
        const int n = count++;
        char line[64];
        // Lines come in pairs sharing the name n/2, the odd one spelled with a lower-case v, and
        // hold n itself: Value 0000003 holds 6, then value 0000003 holds 7.
        std::snprintf(line, sizeof line, "\"Value %07d\"=dword:%08x\n", n / 2,
                      static_cast<unsigned>(n));
        if (n % 2) line[1] = 'v';
        text += line;
    }
    WriteFile(FilePath, text);
    SettingsStore store(FilePath);
    std::string error;
    ASSERT_TRUE(store.Open(error)) << error;
    // If count is 5, last is 2, whose name appears once with value 4; since 2*2+1 is not below
    // count, 4 is expected.
    const int last = (count - 1) / 2;
    for (int i : {0, last / 2, last}) {
        char name[32];
        std::snprintf(name, sizeof name, "VALUE %07d", i);
        const auto v = store.ReadInteger(name, error);
        ASSERT_TRUE(v) << name << ": " << error;
        // The second of each pair, when there was one, is the one kept.
        const int expected = 2 * i + 1 < count ? 2 * i + 1 : 2 * i;
        EXPECT_EQ(*v, expected) << name;
    }
    EXPECT_EQ(store.Serialize().find("\"value 0000000\""), std::string::npos)
        << "a value given again keeps the case of its first name";
}

// XDG_CONFIG_HOME is used only when set to an absolute path; unset, empty or relative falls back
// to HOME/.config, as the XDG Base Directory rules require. Both variables are restored after the
// loop, since the process environment outlives this test.
TEST(SettingsStoreDefaultPathTest, FollowsTheBaseDirectoryRules) {
    const char* savedConfig = std::getenv("XDG_CONFIG_HOME");
    const char* savedHome = std::getenv("HOME");
    // Copied, because setenv may invalidate the pointers getenv returned.
    const std::string config = savedConfig ? savedConfig : "";
    const std::string home = savedHome ? savedHome : "";
    const struct {
        const char* Config; // nullptr: unset
        const char* Home;
        std::string Expected;
    } cases[] = {
        {"/cfg", "/home/u", "/cfg/Quarrendale/Lodestrum 3.0.reg"},
        {nullptr, "/home/u", "/home/u/.config/Quarrendale/Lodestrum 3.0.reg"},
        {"", "/home/u", "/home/u/.config/Quarrendale/Lodestrum 3.0.reg"},
        {"relative/cfg", "/home/u", "/home/u/.config/Quarrendale/Lodestrum 3.0.reg"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Config ? c.Config : "(unset)");
        if (c.Config)
            ::setenv("XDG_CONFIG_HOME", c.Config, 1);
        else
            ::unsetenv("XDG_CONFIG_HOME");
        ::setenv("HOME", c.Home, 1);
        EXPECT_EQ(SettingsStore::DefaultPath(), c.Expected);
    }
    if (savedConfig)
        ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    else
        ::unsetenv("XDG_CONFIG_HOME");
    if (savedHome)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
}

} // namespace
} // namespace lodestrum::platform
