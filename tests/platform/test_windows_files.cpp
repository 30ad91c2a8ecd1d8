// The Windows side of the platform layer: names with drive letters, files shared with other
// handles while they are written, moved and deleted, locks, code pages, and bytes on disk
// that read the same as the ones the Linux build writes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <windows.h>
#undef MoveFile // the platform layer's own, not <windows.h>'s ANSI form
#undef DeleteFile

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/StreamWriter.h"

using namespace std::literals;
using namespace quillon::platform;

namespace {

/// A private folder under the system's temporary folder, removed with what it holds.
class TempFolder {
public:
    // The process id keeps two test processes running at once apart, and the counter keeps apart
    // the folders of one process: in process 4120 the first two end in "4120-0" and "4120-1".
    TempFolder() {
        const auto base = std::filesystem::temp_directory_path();
        fPath = (base / ("quillon-win-" + std::to_string(CurrentProcessId()) + "-" +
                         std::to_string(sCount++)))
                    .string();
        std::filesystem::create_directories(fPath);
    }
    ~TempFolder() {
        // The error_code overload keeps the destructor from throwing. Streams declared after the
        // folder are destroyed before it, so their handles are closed by the time the tree is
        // removed.
        std::error_code ignored;
        std::filesystem::remove_all(fPath, ignored);
    }
    // A copy would hold the same path, and whichever object died first would delete the folder
    // under the other.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // The name is joined unchecked and may hold subfolders, as in "no-such-folder\\c.log"; nothing
    // is created here.
    std::string File(std::string_view aName) const { return fPath + "\\" + std::string(aName); }
    const std::string& Path() const { return fPath; }

private:
    static inline int sCount = 0;
    std::string fPath;
};

// Binary mode keeps CR LF as two bytes, which the byte comparisons rely on. A file that can't be
// opened reads as an empty string, not as an error.
std::string ReadBytes(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/// A handle as a tail or an editor holds one: reading, letting others write and delete.
HANDLE OpenForReading(const std::string& aPath) {
    // Sharing must allow writing because the stream under test already has the file open for it,
    // and deleting because Windows otherwise refuses to rename or delete an open file. Failure is
    // INVALID_HANDLE_VALUE, not null, and the caller closes the handle.
    return ::CreateFileA(aPath.c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

bool UnderWine() {
    // Wine's ntdll exports wine_get_version and the one of Windows does not. GetModuleHandle adds
    // no reference, so there is nothing to release.
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(WindowsPath, DriveLettersRootANameAndBackslashesAreNative) {
    struct Case {
        std::string_view Folder, Name, Combined;
    };
    // A folder that ends in a separator gets no second one, and a name with a drive or a leading
    // backslash drops the folder. "C:" is joined without a backslash, since "C:\\app.log" would
    // name the drive's root instead of its current folder.
    const Case cases[] = {
        {"logs", "app.log", "logs\\app.log"},
        {"logs\\", "app.log", "logs\\app.log"},
        {"logs", "C:\\other\\app.log", "C:\\other\\app.log"},
        {"logs", "d:app.log", "d:app.log"}, // a drive's current folder: still that drive
        {"logs", "\\root.log", "\\root.log"},
        {"C:", "app.log", "C:app.log"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathCombine(c.Folder, c.Name), c.Combined) << c.Folder << " + " << c.Name;
    }
    EXPECT_EQ(NativePath("a/b\\c"), "a\\b\\c");
    // The root keeps its backslash for the same reason: "C:" alone is the drive's current folder,
    // which is the right answer only for "C:app.log".
    EXPECT_EQ(ExtractFileDir("C:\\app.log"), "C:\\");
    EXPECT_EQ(ExtractFileDir("C:app.log"), "C:");
    EXPECT_EQ(ExtractFileName("C:app.log"), "app.log");
    EXPECT_THROW(PathCombine("logs", "a|b"), EArgumentException);
}

TEST(WindowsProcess, ModuleAndThreadIdentity) {
    EXPECT_TRUE(ExecutablePath().ends_with(".exe")) << ExecutablePath();
    EXPECT_EQ(ModuleName(), "test_platform");
    EXPECT_EQ(CurrentProcessId(), static_cast<std::uint32_t>(::GetCurrentProcessId()));
    std::uint32_t other = 0;
    // The join comes before the comparison, so the write to other is complete when it is read.
    std::thread([&] { other = CurrentThreadId(); }).join();
    EXPECT_NE(other, CurrentThreadId());
    EXPECT_FALSE(CurrentDirectory().empty());
}

// The same lines give the same bytes as on Linux: preamble, CR LF, a cut line completed.
TEST(WindowsFiles, BytesOnDiskAreTheSameAsOnLinux) {
    struct Case {
        const TEncoding* Encoding;
        // The UTF-16 rows contain zero bytes, so their literals need the sv suffix; a view built
        // from a plain char pointer would end at the first zero.
        std::string_view Bytes; ///< "caf\u00e9" and "x" as written
    };
    // The preamble stands in a literal of its own because a hex escape takes every hex digit that
    // follows: "\xBF" directly before "caf" would swallow those letters too.
    const Case cases[] = {
        {&TEncoding::UTF8(), "\xEF\xBB\xBF"
                             "caf\xC3\xA9\r\nx\r\n"sv},
        {&TEncoding::UTF8WithoutPreamble(), "caf\xC3\xA9\r\nx\r\n"sv},
        {&TEncoding::Unicode(), "\xFF\xFE"
                                "c\0a\0f\0\xE9\0\r\0\n\0x\0\r\0\n\0"sv},
        {&TEncoding::BigEndianUnicode(), "\xFE\xFF"
                                         "\0c\0a\0f\0\xE9\0\r\0\n\0x\0\r\0\n"sv},
    };
    TempFolder folder;
    int index = 0;
    for (const Case& c : cases) {
        const std::string path = folder.File("app" + std::to_string(++index) + ".log");
        {
            // Each writer lives in its own block, so its file is closed before the next step opens
            // or reads it.
            TStreamWriter writer(std::make_unique<TFileStream>(path, TFileMode::CreateReadWrite),
                                 *c.Encoding);
            writer.WriteLine("caf\xC3\xA9");
        }
        {
            TStreamWriter writer(std::make_unique<TFileStream>(path, TFileMode::CreateReadWrite),
                                 *c.Encoding); // reopened: no second preamble
            // Both lines are in the expected bytes, so CreateReadWrite on an existing file has to
            // keep the content and go on at its end.
            writer.WriteLine("x");
        }
        EXPECT_EQ(ReadBytes(path), c.Bytes) << c.Encoding->Name();
    }

    const std::string cut = folder.File("cut.log");
    {
        std::ofstream(cut, std::ios::binary) << "\xEF\xBB\xBF"
                                                "killed in the mid";
    }
    {
        TStreamWriter writer(std::make_unique<TFileStream>(cut, TFileMode::CreateReadWrite),
                             TEncoding::UTF8());
        writer.WriteLine("next");
    }
    // The cut text stays a line of its own: CR LF is added before "next", and the preamble already
    // there is not repeated.
    EXPECT_EQ(ReadBytes(cut), "\xEF\xBB\xBF"
                              "killed in the mid\r\nnext\r\n");
}

TEST(WindowsFiles, RotatedAndDeletedWhileOthersHoldTheFileOpen) {
    TempFolder folder;
    const std::string path = folder.File("app.log");
    TFileStream stream(path, TFileMode::CreateReadWrite);
    stream.Write("one\r\n", 5);
    const HANDLE reader = OpenForReading(path);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);

    // Moved while this stream writes it and a reader reads it; writes follow the file.
    const TFileStatus before = stream.Status();
    MoveFile(path, folder.File("app.1.log"));
    EXPECT_FALSE(stream.IsAt(path));
    EXPECT_TRUE(stream.IsAt(folder.File("app.1.log")));
    EXPECT_TRUE(before.SameFile(stream.Status()));
    stream.Write("two\r\n", 5);
    char buffer[16] = {};
    DWORD got = 0;
    // The reader has read nothing yet, so it starts at offset 0 and gets both 5-byte lines, 10
    // bytes in a buffer of 16, through a handle opened under the old name.
    ASSERT_NE(::ReadFile(reader, buffer, sizeof buffer, &got, nullptr), 0);
    EXPECT_EQ(std::string(buffer, got), "one\r\ntwo\r\n");

    // A second writer of the old name gets a new file; appends of both never overlap.
    TFileStream fresh(path, TFileMode::CreateReadWrite);
    EXPECT_FALSE(fresh.Status().SameFile(stream.Status()));
    TFileStream sameFile(folder.File("app.1.log"), TFileMode::OpenWrite);
    sameFile.Write("three\r\n", 7);
    // The order matters: this stream last wrote up to byte 10, and sameFile has since added 7.
    // Writing at its own old position would overwrite "three"; the line has to land at byte 17.
    stream.Write("four\r\n", 6);
    ::CloseHandle(reader);
    EXPECT_EQ(ReadBytes(folder.File("app.1.log")), "one\r\ntwo\r\nthree\r\nfour\r\n");
}

TEST(WindowsFiles, DeletedWhileOpenIsReportedRemoved) {
    TempFolder folder;
    const std::string path = folder.File("app.log");
    TFileStream fresh(path, TFileMode::CreateReadWrite);
    EXPECT_FALSE(fresh.IsRemoved());
    DeleteFile(path);
    // The skip ends the test here, after the deletion itself has been exercised; only the two
    // checks below are left out.
    if (UnderWine()) {
        GTEST_SKIP() << "Wine keeps a deleted file's name while handles are open and reports "
                        "no pending deletion";
    }
    EXPECT_TRUE(fresh.IsRemoved());
    EXPECT_TRUE(fresh.Status().Removed);
}

TEST(WindowsFiles, MoveNeverReplacesAndKeepsTheErrorClassesApart) {
    TempFolder folder;
    const std::string source = folder.File("a.log");
    const std::string destination = folder.File("b.log");
    std::ofstream(source) << "a";
    std::ofstream(destination) << "b";
    // A refused move must leave both files alone: the destination still reads "b", and the source
    // is found as a regular file further down.
    EXPECT_THROW(MoveFile(source, destination), EInOutError);
    EXPECT_EQ(ReadBytes(destination), "b");
    // A missing file in an existing folder and a missing folder are told apart by exception class.
    // EXPECT_THROW also accepts derived classes, so these lines don't prove the exact type.
    EXPECT_THROW(MoveFile(folder.File("missing.log"), folder.File("c.log")),
                 EFileNotFoundException);
    EXPECT_THROW(MoveFile(source, folder.File("no-such-folder\\c.log")), EPathError);
    EXPECT_THROW(DeleteFile(folder.File("missing.log")), EInOutError);
    EXPECT_THROW(DeleteFile(folder.File("no-such-folder\\c.log")), EPathError);
    EXPECT_THROW(TFileStream(folder.Path(), TFileMode::OpenWrite), EFOpenError);
    EXPECT_THROW(TFileStream(folder.File("missing.log"), TFileMode::OpenWrite), EFOpenError);
    // Mixed separators and three missing levels in one call; the next line finds the result under
    // backslashes alone.
    EXPECT_TRUE(ForceDirectories(folder.Path() + "/x\\y/z"));
    EXPECT_TRUE(DirectoryExists(folder.File("x\\y\\z")));
    EXPECT_TRUE(DirectoryIsWritable(folder.Path()));
    EXPECT_EQ(PathKind(source), TPathKind::RegularFile);
    EXPECT_EQ(PathKind(folder.Path()), TPathKind::Other);
    EXPECT_EQ(PathKind(folder.File("missing.log")), TPathKind::None);
}

// Size and last write time as the backups' retention and the time rotation read them.
TEST(WindowsFiles, PathInfoGivesKindSizeAndLastWriteTimeSince1970) {
    TempFolder folder;
    const std::string file = folder.File("a.log");
    std::ofstream(file) << "12345";
    constexpr std::int64_t cWrittenNs = 1'614'834'367'891'000'000; // 2021-03-04 05:06:07.891
    // FILETIME counts 100 ns steps from 1601, so the nanoseconds are divided by 100 and the steps
    // between 1601 and 1970 added: 16'148'343'678'910'000 becomes 132'593'079'678'910'000.
    const auto ticks = static_cast<std::uint64_t>(cWrittenNs / 100 + 116'444'736'000'000'000);
    // The low half comes first; the cast to DWORD cuts off the upper 32 bits, which the shift then
    // supplies.
    FILETIME written{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32U)};
    const HANDLE handle = ::CreateFileA(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    // The null arguments leave the creation and access times as they are.
    ASSERT_TRUE(::SetFileTime(handle, nullptr, nullptr, &written));
    ::CloseHandle(handle);
    // For a plain file, a folder and a missing name, both values of the flag must give the same
    // answers.
    for (const bool follow : {false, true}) {
        const auto info = PathInfo(file, follow);
        ASSERT_TRUE(info.has_value()) << follow;
        EXPECT_EQ(info->Kind, TPathKind::RegularFile);
        EXPECT_EQ(info->Size, 5);
        EXPECT_EQ(info->ModifiedNs, cWrittenNs);
        const auto other = PathInfo(folder.Path(), follow);
        ASSERT_TRUE(other.has_value());
        EXPECT_EQ(other->Kind, TPathKind::Other);
        EXPECT_FALSE(PathInfo(folder.File("missing.log"), follow).has_value());
    }
}

// The lock covers no data: a handle holding it never keeps another from writing.
TEST(WindowsFiles, OneHandleAtATimeHoldsTheLockAndWritesGoOn) {
    TempFolder folder;
    const std::string path = folder.File("app.log");
    TFileStream first(path, TFileMode::CreateReadWrite);
    TFileStream second(path, TFileMode::OpenWrite);
    ASSERT_EQ(first.Lock(0), TLockResult::Locked);
    EXPECT_EQ(second.Lock(30), TLockResult::Busy);
    // Windows enforces byte-range locks against other handles, so this write would fail if the
    // lock held by first covered the bytes written.
    second.Write("written\r\n", 9);
    first.Unlock();
    EXPECT_EQ(second.Lock(0), TLockResult::Locked);
    EXPECT_EQ(ReadBytes(path), "written\r\n");
    // Read through first although second wrote the line: the last 3 of its 9 bytes.
    EXPECT_EQ(first.ReadLastBytes(3), "n\r\n");

    // A multiple of 100 ns, so it fits a FILETIME exactly and comes back unrounded.
    const std::int64_t stamp = 1'700'000'000'000'000'000;
    first.SetLastWriteNs(stamp);
    EXPECT_EQ(first.LastWriteNs(), stamp);

    // The constructor tries for the lock and Result() tells the outcome. Two shared locks coexist,
    // and both are still held when the exclusive one is tried, so that one ends as Busy.
    TFolderLock shared(folder.Path(), TFolderLock::TKind::Shared, 0);
    TFolderLock alsoShared(folder.Path(), TFolderLock::TKind::Shared, 0);
    EXPECT_EQ(shared.Result(), TLockResult::Locked);
    EXPECT_EQ(alsoShared.Result(), TLockResult::Locked);
    TFolderLock exclusive(folder.Path(), TFolderLock::TKind::Exclusive, 20);
    EXPECT_EQ(exclusive.Result(), TLockResult::Busy);
}

TEST(WindowsEncoding, CodePagesThroughTheWindowsApi) {
    const auto encoded = [](const TEncoding& aEncoding, std::string_view aText) {
        std::string bytes;
        aEncoding.Encode(aText, bytes);
        return bytes;
    };
    const std::unique_ptr<TEncoding> cp1252 = TEncoding::ForCodeSet("CP1252");
    EXPECT_EQ(cp1252->CodePage(), 1252);
    EXPECT_EQ(cp1252->Preamble(), "");
    // The input is UTF-8: the two bytes of U+00E9 become E9, and the three of the euro sign become
    // the single byte 80.
    EXPECT_EQ(encoded(*cp1252, "caf\xC3\xA9 \xE2\x82\xAC"), "caf\xE9 \x80");
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    EXPECT_EQ(latin1->CodePage(), 28591);
    // One question mark replaces the whole character, not each of its three UTF-8 bytes.
    EXPECT_EQ(encoded(*latin1, "\xE4\xB8\xAD|"), "?|"); // a character the code set lacks
    EXPECT_EQ(encoded(*latin1, "a\xFFz"), "a?z");       // broken UTF-8
    // An unknown name still gives a usable encoding, not null: ASCII passes through and U+00E9
    // becomes one question mark.
    const std::unique_ptr<TEncoding> unknown = TEncoding::ForCodeSet("NO-SUCH-CODESET");
    EXPECT_EQ(encoded(*unknown, "caf\xC3\xA9!"), "caf?!");
    EXPECT_GT(TEncoding::Default().CodePage(), 0);
}

} // namespace
