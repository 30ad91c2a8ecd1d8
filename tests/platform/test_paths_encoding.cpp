// The platform layer under the file appender: encodings, paths and file moves, file streams.

#include <gtest/gtest.h>

#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <filesystem>
#include <langinfo.h>
#include <locale.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/Process.h"
#include "quillon/runtime/Encoding.h"
#include "quillon/runtime/StreamWriter.h"
#include "support/FakeTime.h"
#include "support/FileTestSupport.h"

using namespace std::literals;
using namespace quillon::platform;
using quillon::test::Exists;
using quillon::test::ReadBytes;
using quillon::test::TempFolder;
using quillon::test::WriteBytes;

namespace {

// Encode adds the text alone, so a test that looks at a whole file has to put the preamble in
// front itself.
std::string Encoded(const TEncoding& aEncoding, std::string_view aText) {
    std::string bytes;
    aEncoding.Encode(aText, bytes);
    return bytes;
}

// ---------------------------------------------------------------------------------------
// Encodings

struct EncodingCase {
    const TEncoding* Encoding;
    std::string_view Preamble;
    // The expected bytes are views made from sv literals, which keep their length. Taken as plain
    // C strings, the UTF-16 values would end at their first zero byte.
    std::string_view LineBreak;
    int CodePage;
    std::string_view Text; ///< "aé€😀" encoded
};

TEST(Encoding, PreambleLineBreakCodePageAndCharactersPerEncoding) {
    // The last character, U+1F600, lies outside the 16-bit range and takes a surrogate pair in
    // UTF-16: D83D DE00, stored as 3D D8 00 DE in little-endian. The big-endian text is split
    // after its first zero because "\x00a" would be read as the single byte 0A.
    const EncodingCase cases[] = {
        {&TEncoding::UTF8(), "\xEF\xBB\xBF"sv, "\r\n"sv, 65001,
         "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"sv},
        {&TEncoding::Unicode(), "\xFF\xFE"sv, "\x0D\x00\x0A\x00"sv, 1200,
         "a\x00\xE9\x00\xAC\x20\x3D\xD8\x00\xDE"sv},
        {&TEncoding::BigEndianUnicode(), "\xFE\xFF"sv, "\x00\x0D\x00\x0A"sv, 1201,
         "\x00"
         "a\x00\xE9\x20\xAC\xD8\x3D\xDE\x00"sv},
    };
    for (const EncodingCase& c : cases) {
        SCOPED_TRACE(c.Encoding->Name());
        EXPECT_EQ(c.Encoding->Preamble(), c.Preamble);
        EXPECT_EQ(Encoded(*c.Encoding, "\r\n"), c.LineBreak);
        EXPECT_EQ(c.Encoding->CodePage(), c.CodePage);
        EXPECT_EQ(Encoded(*c.Encoding, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"), c.Text);
    }
}

TEST(Encoding, EncodeAppendsToWhatIsThere) {
    std::string bytes = "xy";
    // Encode neither clears the buffer nor writes a preamble: the two bytes present stay, and z
    // adds 7A 00.
    TEncoding::Unicode().Encode("z", bytes);
    EXPECT_EQ(bytes, "xyz\x00"sv);
}

TEST(Encoding, BrokenUtf8BecomesOneReplacementPerBrokenPiece) {
    struct Case {
        std::string_view Input;
        std::string_view Utf8;
    };
    const std::string_view fffd = "\xEF\xBF\xBD";
    // A piece is the longest start that could still have become a valid sequence. E2 82 is such a
    // start and yields one replacement. ED can't be followed by A0, so ED A0 80 falls into three
    // pieces, and F4 90 80 80 into four for the same reason.
    const Case cases[] = {
        {"a\xFFz", "a\xEF\xBF\xBDz"},                             // impossible byte
        {"a\xE2\x82", "a\xEF\xBF\xBD"},                           // cut short at the end
        {"\xE2\x82z", "\xEF\xBF\xBDz"},                           // cut short before ASCII
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                 // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"}, // > U+10FFFF
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.Input)));
        EXPECT_EQ(Encoded(TEncoding::UTF8(), c.Input), c.Utf8);
        // The same text in UTF-16: U+FFFD is FD FF in little-endian.
        std::string expected;
        // Encoding the already repaired text gives the UTF-16 expectation, so both encodings must
        // split broken input into the same pieces.
        TEncoding::Unicode().Encode(c.Utf8, expected);
        EXPECT_EQ(Encoded(TEncoding::Unicode(), c.Input), expected);
    }
    // The expectations in the loop come from the encoder under test. This check against fixed
    // bytes keeps them from being wrong in the same way.
    EXPECT_EQ(Encoded(TEncoding::Unicode(), fffd), "\xFD\xFF"sv);
}

TEST(Encoding, CodeSetConvertsWithoutPreambleAndNeverFails) {
    // ForCodeSet hands over an object that the caller owns, unlike the shared encodings, which are
    // returned by reference.
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    EXPECT_EQ(latin1->Preamble(), "");
    EXPECT_EQ(latin1->CodePage(), 28591);
    EXPECT_EQ(Encoded(*latin1, "caf\xC3\xA9\r\n"), "caf\xE9\r\n"sv);
    // The three bytes form one character, so a single question mark replaces them.
    EXPECT_EQ(Encoded(*latin1, "\xE4\xB8\xAD|"), "?|"); // a character the code set lacks
    EXPECT_EQ(Encoded(*latin1, "a\xFFz"), "a?z");       // broken UTF-8
    EXPECT_EQ(Encoded(*latin1, "plain"), "plain");

    // A name the system doesn't know still gives a usable encoding: ASCII passes through and every
    // other character becomes a question mark.
    const std::unique_ptr<TEncoding> unknown = TEncoding::ForCodeSet("NO-SUCH-CODESET");
    EXPECT_EQ(Encoded(*unknown, "caf\xC3\xA9!"), "caf?!");
    // The spelling without a hyphen is recognised too, and brings the UTF-8 preamble that the
    // other code sets here lack.
    EXPECT_EQ(TEncoding::ForCodeSet("utf8")->Preamble(), "\xEF\xBB\xBF");
}

TEST(Encoding, CodeSetIsSafeFromSeveralThreads) {
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    std::vector<std::thread> threads;
    // Each thread counts in an element of its own, so the counters need no lock. They are read
    // only after the joins.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        // The index is captured by value, because the loop changes t while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                // The text mixes characters that Latin-1 has with one it lacks, so the threads
                // meet in both the conversion and the replacement. Any state shared between calls
                // without protection could show up as mixed bytes.
                if (Encoded(*latin1, "r\xC3\xA9sum\xC3\xA9 \xE4\xB8\xAD") != "r\xE9sum\xE9 ?") {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

TEST(Encoding, DefaultFollowsTheUserLocaleWithoutChangingTheProcessLocale) {
    // Copied into a string, since a later setlocale call may overwrite the storage behind the
    // returned pointer.
    const std::string globalBefore = std::setlocale(LC_ALL, nullptr);
    const TEncoding& encoding = TEncoding::Default();
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), globalBefore);

    // Reads the user's locale from the environment as a separate object and leaves the global one
    // alone. The result is null when that locale isn't installed. The code set then stays empty
    // and the checks that depend on it are skipped.
    locale_t user = ::newlocale(LC_CTYPE_MASK, "", locale_t{});
    // The name is copied before the locale is freed, as it may belong to it.
    const std::string codeSet = user != locale_t{} ? ::nl_langinfo_l(CODESET, user) : "";
    if (user != locale_t{}) {
        ::freelocale(user);
    }
    // The C and POSIX locales' ASCII counts as UTF-8.
    if (codeSet == "UTF-8" || codeSet == "ANSI_X3.4-1968") {
        EXPECT_EQ(&encoding, &TEncoding::UTF8());
        EXPECT_EQ(encoding.CodePage(), 65001);
    } else if (!codeSet.empty()) {
        EXPECT_EQ(encoding.Name(), codeSet);
        EXPECT_EQ(encoding.Preamble(), "");
    }
    // Compares addresses: a second call must return the same object, not an equal one.
    EXPECT_EQ(&TEncoding::Default(), &encoding);
}

// ---------------------------------------------------------------------------------------
// Paths

TEST(Path, CombineJoinsAsConfigured) {
    struct Case {
        std::string_view Folder, Name, Result;
    };
    // At most one slash is added, and only where the folder doesn't already end in a slash or
    // backslash. A name that starts with either one replaces the folder. Nothing is normalised, so
    // doubled separators and ".." stay as given.
    const Case cases[] = {
        {"logs", "Demo 00", "logs/Demo 00"},
        {"logs/", "a", "logs/a"},
        {"logs\\", "a", "logs\\a"},
        {"C:", "a", "C:/a"}, // a colon is an ordinary character: no drive letters here
        {"", "a", "a"},
        {"logs", "", "logs"},
        {"logs", "/abs", "/abs"},
        {"logs", "\\abs", "\\abs"},
        {"logs", "C:\\x", "logs/C:\\x"},
        {"logs", "C:evil.log", "logs/C:evil.log"},
        {"logs", "\\\\?\\x", "\\\\?\\x"},
        {"..\\..", "Demo 00", "..\\../Demo 00"},
        {"a//b", "../c", "a//b/../c"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PathCombine(c.Folder, c.Name), c.Result) << c.Folder << " + " << c.Name;
    }
}

TEST(Path, ForbiddenCharactersAreAnArgumentError) {
    // The sv suffix matters for "a\0b": as a C string it would end before the zero byte and hold
    // nothing forbidden.
    for (std::string_view bad :
         {"a\"b"sv, "a<b"sv, "a>b"sv, "a|b"sv, "a\x01"sv, "a\tb"sv, "a\0b"sv, "\x1F"sv}) {
        SCOPED_TRACE(testing::PrintToString(std::string(bad)));
        EXPECT_THROW(PathCombine("logs", bad), EArgumentException);
        // Caught by its standard base class here, so callers that know only std::invalid_argument
        // can handle the error as well.
        EXPECT_THROW(PathCombine(bad, "name"), std::invalid_argument);
        // The folder is checked even when the name is empty and the result would be the folder
        // unchanged.
        EXPECT_THROW(PathCombine(bad, ""), EArgumentException);
    }
}

TEST(Path, PartsOfAPath) {
    struct Case {
        std::string_view Path, Dir, Name;
    };
    // The separator is dropped from the folder part except at a root: "/x" gives "/" and
    // "C:\Demo.exe" gives "C:\". Without it, these would turn into an empty path and a bare "C:".
    // A path that ends in a separator has an empty name.
    const Case cases[] = {
        {"/usr/bin/test_fileappender", "/usr/bin", "test_fileappender"},
        {"/x", "/", "x"},
        {"name.ext", "", "name.ext"},
        {"a\\b.c", "a", "b.c"},
        {"C:\\Demo.exe", "C:\\", "Demo.exe"},
        {"dir/", "dir", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExtractFileDir(c.Path), c.Dir) << c.Path;
        EXPECT_EQ(ExtractFileName(c.Path), c.Name) << c.Path;
    }
    EXPECT_EQ(RemoveFileExt("Demo.exe"), "Demo");
    // Only the part from the last dot on is removed.
    EXPECT_EQ(RemoveFileExt("a.b.c"), "a.b");
    EXPECT_EQ(RemoveFileExt("Demo"), "Demo");
    EXPECT_EQ(ModuleName(), "test_platform");
}

TEST(Path, ExistenceTestsTellFilesFromFoldersAndDevices) {
    TempFolder temp;
    WriteBytes(temp / "file", "x");
    // The link gives an entry that exists but leads to a device. Making a device node directly
    // would need special rights.
    std::filesystem::create_symlink("/dev/full", temp / "device");
    EXPECT_TRUE(FileExists(temp / "file"));
    EXPECT_FALSE(FileExists(temp.Path()));
    EXPECT_FALSE(FileExists(temp / "device"));
    EXPECT_FALSE(FileExists(temp / "none"));
    EXPECT_TRUE(DirectoryExists(temp.Path()));
    EXPECT_FALSE(DirectoryExists(temp / "file"));
    EXPECT_TRUE(DirectoryIsWritable(temp.Path()));
    // The file itself can be written, but the question is about folders, so the answer is no.
    EXPECT_FALSE(DirectoryIsWritable(temp / "file"));
    EXPECT_FALSE(DirectoryIsWritable(temp / "none"));
}

TEST(Path, ForceDirectoriesCreatesParentsAndReadsBackslashes) {
    TempFolder temp;
    // Both kinds of slash separate folders here, mixed in one path and also at its end.
    EXPECT_TRUE(ForceDirectories(temp.Path() + "\\a\\b/c\\"));
    EXPECT_TRUE(std::filesystem::is_directory(temp / "a/b/c"));
    // A folder that is already there counts as success.
    EXPECT_TRUE(ForceDirectories(temp / "a"));

    WriteBytes(temp / "file", "x");
    // A file in the way is reported by the return value. The names below, which can't be used at
    // all, raise instead.
    EXPECT_FALSE(ForceDirectories(temp / "file/sub"));
    EXPECT_THROW(ForceDirectories(temp / "bad|name"), EPathError);
    // 300 characters exceed the 255 bytes that common Linux file systems allow for one name.
    EXPECT_THROW(ForceDirectories(temp / std::string(300, 'n')), EPathError);
}

TEST(Path, MoveNeverReplacesAndKeepsTheErrorClassesApart) {
    TempFolder temp;
    WriteBytes(temp / "src", "source");
    WriteBytes(temp / "dst", "destination");

    try {
        // A plain POSIX rename would replace the target without a word, so the refusal has to come
        // from MoveFile.
        MoveFile(temp / "src", temp / "dst");
        FAIL() << "moved onto an existing file";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), EEXIST);
    }
    EXPECT_EQ(ReadBytes(temp / "src"), "source");
    EXPECT_EQ(ReadBytes(temp / "dst"), "destination");

    // A missing source in an existing folder has its own class. A missing folder, on either side,
    // is a path error, as are names that are too long or hold forbidden characters.
    EXPECT_THROW(MoveFile(temp / "none", temp / "new"), EFileNotFoundException);
    EXPECT_THROW(MoveFile(temp / "nofolder/src", temp / "new"), EPathError);
    EXPECT_THROW(MoveFile(temp / "src", temp / "nofolder/new"), EPathError);
    EXPECT_THROW(MoveFile(temp / "src", temp / std::string(300, 'n')), EPathError);
    EXPECT_THROW(MoveFile(temp / "src", temp / "a<b"), EPathError);

    // Taken literally, the backslashes would name one odd entry beside the folder, and src would
    // stay where it is.
    MoveFile(temp.Path() + "\\src", temp.Path() + "\\moved");
    EXPECT_FALSE(Exists(temp / "src"));
    EXPECT_EQ(ReadBytes(temp / "moved"), "source");
}

TEST(Path, RelativePathsResolveAgainstTheCurrentDirectory) {
    TempFolder temp;
    std::filesystem::create_directories(temp / "x/y");
    WriteBytes(temp / "file", "up there");
    // The current directory belongs to the whole process, so it is kept and set back for the tests
    // that follow.
    const std::string previous = CurrentDirectory();
    // Fatal on failure, as the relative move below would otherwise act on some other folder.
    ASSERT_EQ(::chdir((temp / "x/y").c_str()), 0);
    // From x/y, two steps up reach the file in the temporary folder, and one step up puts it at
    // x/moved.
    MoveFile("..\\..\\file", "..\\moved");
    ASSERT_EQ(::chdir(previous.c_str()), 0);
    EXPECT_EQ(ReadBytes(temp / "x/moved"), "up there");
}

TEST(Path, DeleteRefusedForTheFileIsAnInputOutputErrorForItsFolderAPathError) {
    TempFolder temp;
    WriteBytes(temp / "file", "x");
    DeleteFile(temp / "file");
    EXPECT_FALSE(Exists(temp / "file"));
    try {
        // A missing file is an input/output error with ENOENT here, whereas MoveFile raises
        // EFileNotFoundException for a missing source.
        DeleteFile(temp / "file");
        FAIL() << "deleted a missing file";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), ENOENT);
    }
    EXPECT_THROW(DeleteFile(temp / "nofolder/file"), EPathError);
    // DeleteFile removes no folders.
    EXPECT_THROW(DeleteFile(temp.Path()), EInOutError);
}

TEST(Path, KindsOfEntriesLinksNotFollowed) {
    TempFolder temp;
    WriteBytes(temp / "file", "x");
    // One link leads to a regular file and the other to nothing. A check that followed links would
    // call them RegularFile and None, where Other is expected for both.
    std::filesystem::create_symlink(temp / "file", temp / "link");
    std::filesystem::create_symlink(temp / "none", temp / "dangling");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(PathKind(temp / "file"), TPathKind::RegularFile);
    EXPECT_EQ(PathKind(temp / "none"), TPathKind::None);
    for (const char* other : {"link", "dangling", "fifo"}) {
        EXPECT_EQ(PathKind(temp / other), TPathKind::Other) << other;
    }
    EXPECT_EQ(PathKind(temp.Path()), TPathKind::Other);
}

// ---------------------------------------------------------------------------------------
// File streams and stream writers

std::unique_ptr<TStreamWriter> WriterOn(const std::string& aPath, TFileMode aMode,
                                        const TEncoding& aEncoding) {
    // The writer takes ownership of the stream, so the test holds one object and both go together.
    return std::make_unique<TStreamWriter>(std::make_unique<TFileStream>(aPath, aMode), aEncoding);
}

TEST(StreamWriter, NewFileGetsPreambleAndEveryLineEndsInCrLf) {
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    // The set covers one- and two-byte code units as well as an encoding without a preamble, where
    // the file must start with the text itself.
    const TEncoding* encodings[] = {&TEncoding::UTF8(), &TEncoding::Unicode(),
                                    &TEncoding::BigEndianUnicode(), latin1.get()};
    for (const TEncoding* encoding : encodings) {
        SCOPED_TRACE(encoding->Name());
        TempFolder temp;
        {
            auto writer = WriterOn(temp / "log", TFileMode::CreateReadWrite, *encoding);
            writer->WriteLine("first caf\xC3\xA9");
            // The line is in the file before WriteLine returns.
            EXPECT_EQ(ReadBytes(temp / "log"), std::string(encoding->Preamble()) +
                                                   Encoded(*encoding, "first caf\xC3\xA9\r\n"));
            // A break inside the text is written as it stands, and only one more is added at the
            // end.
            writer->WriteLine("two\r\nlines");
            // The reported size includes the preamble and matches the bytes in the file while the
            // writer is still open.
            EXPECT_EQ(writer->FileSize(),
                      static_cast<std::int64_t>(ReadBytes(temp / "log").size()));
        }
        // Read after the writer is gone, so this also shows that its end adds nothing to the file.
        EXPECT_EQ(ReadBytes(temp / "log"),
                  std::string(encoding->Preamble()) +
                      Encoded(*encoding, "first caf\xC3\xA9\r\ntwo\r\nlines\r\n"));
    }
}

TEST(StreamWriter, PreambleOnlyOnAnEmptyFile) {
    TempFolder temp;
    WriteBytes(temp / "full", "old\r\n");
    WriteBytes(temp / "empty", "");
    // What counts is whether the file is empty, not how it was opened: both writers use OpenWrite,
    // and only the empty file gets a preamble. The temporary writers end with their statements,
    // before the files are read.
    WriterOn(temp / "full", TFileMode::OpenWrite, TEncoding::UTF8())->WriteLine("new");
    WriterOn(temp / "empty", TFileMode::OpenWrite, TEncoding::UTF8())->WriteLine("new");
    EXPECT_EQ(ReadBytes(temp / "full"), "old\r\nnew\r\n");
    EXPECT_EQ(ReadBytes(temp / "empty"), "\xEF\xBB\xBFnew\r\n");
}

TEST(StreamWriter, AFileWhoseLastLineWasCutShortGetsALineBreakFirst) {
    const std::unique_ptr<TEncoding> latin1 = TEncoding::ForCodeSet("ISO-8859-1");
    struct Case {
        const char* Name;
        const TEncoding* Encoding;
        std::string Before, After;
    };
    const std::string bom = "\xEF\xBB\xBF";
    // The file's end decides. "hal" has no line feed, so CR LF goes in before "new"; a single line
    // feed is enough to count as finished, and a preamble alone is no line at all. In UTF-16 the
    // last byte is zero in both cases, so the test has to look at whole code units. The s suffix
    // keeps those zeros in the strings.
    const Case cases[] = {
        {"cut short", &TEncoding::UTF8(), bom + "old\r\nhal", bom + "old\r\nhal\r\nnew\r\n"},
        {"whole", &TEncoding::UTF8(), bom + "old\r\n", bom + "old\r\nnew\r\n"},
        {"a line feed alone", latin1.get(), "old\n", "old\nnew\r\n"},
        {"only the preamble", &TEncoding::UTF8(), bom, bom + "new\r\n"},
        {"UTF-16 cut short", &TEncoding::Unicode(), "\xFF\xFEo\0l\0"s,
         "\xFF\xFEo\0l\0\r\0\n\0n\0e\0w\0\r\0\n\0"s},
        {"UTF-16 whole", &TEncoding::Unicode(), "\xFF\xFEo\0\r\0\n\0"s,
         "\xFF\xFEo\0\r\0\n\0n\0e\0w\0\r\0\n\0"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempFolder temp;
        WriteBytes(temp / "log", c.Before);
        WriterOn(temp / "log", TFileMode::OpenWrite, *c.Encoding)->WriteLine("new");
        EXPECT_EQ(ReadBytes(temp / "log"), c.After);
    }
}

TEST(StreamWriter, HandlesOnOneFileNeverOverwriteEachOther) {
    TempFolder temp;
    auto first = WriterOn(temp / "log", TFileMode::CreateReadWrite, TEncoding::UTF8());
    auto second = WriterOn(temp / "log", TFileMode::OpenWrite, TEncoding::UTF8());
    first->WriteLine("one");
    second->WriteLine("two");
    // The first handle last wrote at byte 8, after the preamble and "one". If it went on from
    // there, "three" would land on top of "two"; each line has to go to the current end of the
    // file.
    first->WriteLine("three");
    EXPECT_EQ(ReadBytes(temp / "log"), "\xEF\xBB\xBFone\r\ntwo\r\nthree\r\n");
    // The preamble is 3 bytes, and the lines with their breaks take 5 + 5 + 7 = 17.
    EXPECT_EQ(first->FileSize(), 3 + 17); // both handles' bytes count
    EXPECT_TRUE(first->FileStatus().SameFile(second->FileStatus()));
}

TEST(FileStream, OpenFailuresNameTheFileAndTheReason) {
    TempFolder temp;
    try {
        TFileStream stream(temp / "none", TFileMode::OpenWrite);
        FAIL() << "opened a missing file";
    } catch (const EFOpenError& e) {
        // The message must carry both the path and the system's text for the error.
        EXPECT_NE(std::string(e.what()).find(temp / "none"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("No such file"), std::string::npos) << e.what();
    }
    // A missing folder isn't created on the way, and the create mode has an error class of its
    // own.
    EXPECT_THROW(TFileStream(temp / "nofolder/log", TFileMode::CreateReadWrite), EFCreateError);
}

TEST(FileStream, CreateKeepsAFileThatAppearedMeanwhileAndReportsItsDeletion) {
    TempFolder temp;
    WriteBytes(temp / "log", "another writer's rows");
    // Creating doesn't truncate: the 21 bytes that were there remain.
    TFileStream stream(temp / "log", TFileMode::CreateReadWrite);
    EXPECT_EQ(stream.Size(), 21);
    EXPECT_FALSE(stream.Status().Removed);
    EXPECT_TRUE(stream.IsAt(temp / "log"));
    // On POSIX systems an open handle outlives the removal of its name. The stream can thus still
    // answer, and a writer can notice that its rows no longer reach a visible file.
    std::filesystem::remove(temp / "log");
    EXPECT_TRUE(stream.Status().Removed);
    EXPECT_FALSE(stream.IsAt(temp / "log"));
}

TEST(FileStream, AWriteTheSystemRefusesRaises) {
    TempFolder temp;
    TFileStream stream(temp / "log", TFileMode::CreateReadWrite);
    quillon::test::FileSizeLimit full(0);
    try {
        stream.Write("row\r\n", 5);
        FAIL() << "a write past the file size limit went unnoticed";
    } catch (const EInOutError& e) {
        EXPECT_EQ(e.ErrorCode(), EFBIG);
        EXPECT_NE(std::string(e.what()).find(temp / "log"), std::string::npos) << e.what();
    }
    full.Lift();
    // The stream stays usable after a refused write, and the file holds the row once, with nothing
    // left from the failed attempt.
    stream.Write("row\r\n", 5);
    EXPECT_EQ(ReadBytes(temp / "log"), "row\r\n");
}

TEST(FileStream, OnlyRegularFilesOpenAndALinkIsNeverFollowed) {
    TempFolder temp;
    WriteBytes(temp / "target", "elsewhere");
    std::filesystem::create_symlink(temp / "target", temp / "link");
    // Creating a file through this link would make its target appear; the check after the loop
    // makes sure that it doesn't.
    std::filesystem::create_symlink(temp / "created?", temp / "dangling");
    std::filesystem::create_directory(temp / "folder");
    ASSERT_EQ(::mkfifo((temp / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* Name;
        int ErrorCode;
    };
    // The FIFO has no reader: an open that waited for one would never return.
    const Case cases[] = {{"link", ELOOP},
                          {"dangling", ELOOP},
                          {"folder", EISDIR},
                          {"fifo", ENXIO},
                          {"/dev/full", ENXIO}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::string path = c.Name[0] == '/' ? std::string(c.Name) : temp / c.Name;
        // Both modes must refuse each entry with the same code and differ only in the exception
        // class: EFOpenError for OpenWrite, another for creating.
        for (TFileMode mode : {TFileMode::OpenWrite, TFileMode::CreateReadWrite}) {
            try {
                TFileStream stream(path, mode);
                ADD_FAILURE() << "opened";
            } catch (const EFileStreamError& e) {
                EXPECT_EQ(e.ErrorCode(), c.ErrorCode) << e.what();
                EXPECT_EQ(mode == TFileMode::OpenWrite,
                          dynamic_cast<const EFOpenError*>(&e) != nullptr);
            }
        }
    }
    EXPECT_EQ(ReadBytes(temp / "target"), "elsewhere");
    EXPECT_FALSE(Exists(temp / "created?"));

    // A FIFO with a reader opens, but is no file either.
    const int reader = ::open((temp / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    // With the reader in place the system lets a writer open the FIFO, so only a check of the
    // entry's kind can still refuse it.
    ASSERT_GE(reader, 0);
    try {
        TFileStream stream(temp / "fifo", TFileMode::OpenWrite);
        ADD_FAILURE() << "opened a FIFO";
    } catch (const EFOpenError& e) {
        EXPECT_EQ(e.ErrorCode(), ENXIO);
    }
    ::close(reader);
}

TEST(FileStream, OneHandleAtATimeHoldsTheLock) {
    TempFolder temp;
    TFileStream first(temp / "log", TFileMode::CreateReadWrite);
    // The lock belongs to the handle and not to the process: two streams on one file exclude each
    // other even within this test.
    TFileStream second(temp / "log", TFileMode::OpenWrite);
    EXPECT_EQ(first.Lock(0), TLockResult::Locked);
    EXPECT_EQ(first.Lock(0), TLockResult::Locked); // held already
    EXPECT_EQ(second.Lock(30), TLockResult::Busy);
    // One Unlock is enough after two successful calls to Lock, so locks aren't counted.
    first.Unlock();
    EXPECT_EQ(second.Lock(0), TLockResult::Locked);
    {
        TFileStream third(temp / "log", TFileMode::OpenWrite);
        EXPECT_EQ(third.Lock(0), TLockResult::Busy);
    }
    second.Unlock();
}

// A waiting handle is woken by the holder letting go, not by attempts at intervals: no pause
// is asked of the platform's sleep. On the real clock, bounded by the wait's own time-out.
TEST(FileStream, AWaitForTheLockIsWokenWhenTheHolderLetsGoWithoutAttemptsAtIntervals) {
    TempFolder temp;
    quillon::test::FakeTime sleeps; // records every pause (there should be none)
    TFileStream first(temp / "log", TFileMode::CreateReadWrite);
    TFileStream second(temp / "log", TFileMode::OpenWrite);
    ASSERT_EQ(first.Lock(0), TLockResult::Locked);
    std::thread holder([&] {
        // Uses the standard library's sleep directly, so this pause isn't among those recorded by
        // the fake clock.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.Unlock();
    });
    // Called while the helper thread still sleeps, this normally has to wait. It succeeds only if
    // the release ends the wait before the time-out.
    EXPECT_EQ(second.Lock(10000), TLockResult::Locked);
    holder.join();
    EXPECT_TRUE(sleeps.Taken().empty());
    // Held by another handle for good: the wait ends at its time-out, the holder keeps it.
    TFileStream third(temp / "log", TFileMode::OpenWrite);
    EXPECT_EQ(third.Lock(50), TLockResult::Busy);
    second.Unlock();
    // A wait that timed out leaves its handle usable: once the holder lets go, the same stream can
    // take the lock.
    EXPECT_EQ(third.Lock(10000), TLockResult::Locked);
}

} // namespace
