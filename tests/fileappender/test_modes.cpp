// The permission bits of log files and folders: asked for, they hold whatever the umask, on
// every file the appender makes (current files, their successors after a rotation, the
// compressed backups); not asked for, the umask decides as before.

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "FeatureTestSupport.h"
#include "quillon/platform/Exceptions.h"

namespace quillon {
namespace {

using test::ItemAt;

/// The process's umask for the length of a test.
class UmaskScope {
public:
    explicit UmaskScope(mode_t aMask) : fOld(::umask(aMask)) {}
    ~UmaskScope() { ::umask(fOld); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

private:
    mode_t fOld;
};

/// A name's permission bits, a link there not followed; -1 when it names nothing.
int ModeOf(const std::string& aPath) {
    struct stat info;
    return ::lstat(aPath.c_str(), &info) == 0 ? static_cast<int>(info.st_mode & 07777) : -1;
}

class ModesTest : public testing::Test {
protected:
    std::unique_ptr<TQuillonFileAppender> Make(const TFileAppenderSettings& aSettings,
                                               const std::string& aFolder, int aMaxKB = 1) {
        return std::make_unique<TQuillonFileAppender>(90, aMaxKB, aFolder, TFileAppenderOptions{},
                                                      "%2:s %1:2.2d.log", "%3:s",
                                                      &platform::TEncoding::UTF8(), aSettings);
    }
    /// Rows enough for aRotations rotations of a 1 KB file.
    static void Rotate(TQuillonFileAppender& aAppender, int aRotations) {
        for (int i = 0; i < aRotations * 2; ++i) {
            aAppender.WriteLog(ItemAt(platform::Now(), std::string(600, 'r')));
        }
    }

    test::TempFolder fTemp;
    test::FakeTime fSleeps;
};

TEST_F(ModesTest, AskedModesHoldUnderAnyUmaskThroughRotationAndCompression) {
    struct Case {
        mode_t Umask;
        unsigned File, Folder;
    };
    for (const Case& c : {Case{0000, 0640, 0750}, Case{0077, 0640, 0750}, Case{0000, 0600, 0700},
                          Case{0027, 0666, 02775}}) {
        SCOPED_TRACE(testing::Message() << std::oct << "umask 0" << c.Umask << " file 0" << c.File
                                        << " folder 0" << c.Folder);
        const UmaskScope umask(c.Umask);
        const std::string top = fTemp / ("logs" + std::to_string(c.Umask) + "-" +
                                         std::to_string(c.File) + "-" + std::to_string(c.Folder));
        const std::string folder = top + "/service";
        auto appender =
            Make(TFileAppenderSettings().FileMode(c.File).FolderMode(c.Folder).CompressBackups(),
                 folder);
        appender->Setup();
        Rotate(*appender, 3);
        appender->TearDown(); // waits for the compressions
        EXPECT_EQ(ModeOf(top), static_cast<int>(c.Folder));
        EXPECT_EQ(ModeOf(folder), static_cast<int>(c.Folder));
        EXPECT_EQ(ModeOf(folder + "/MAIN 00.log"), static_cast<int>(c.File));
        for (const char* backup : {"/MAIN 01.log.gz", "/MAIN 02.log.gz", "/MAIN 03.log.gz"}) {
            EXPECT_EQ(ModeOf(folder + backup), static_cast<int>(c.File)) << backup;
        }
        EXPECT_EQ(test::FileNames(folder).count("MAIN 01.log"), 0U) << "compressed and gone";
    }
}

TEST_F(ModesTest, WithoutModesTheUmaskDecidesAsBefore) {
    const UmaskScope umask(0027);
    const std::string folder = fTemp / "logs";
    auto appender = Make(TFileAppenderSettings(), folder);
    appender->Setup();
    Rotate(*appender, 1);
    appender->TearDown();
    EXPECT_EQ(ModeOf(folder), 0750);
    EXPECT_EQ(ModeOf(folder + "/MAIN 00.log"), 0640);
    EXPECT_EQ(ModeOf(folder + "/MAIN 01.log"), 0640);
}

TEST_F(ModesTest, FilesOfEarlierRunsKeepTheirBitsAndTheirCompressionIsNoMoreOpen) {
    const UmaskScope umask(0000);
    const std::string folder = fTemp.Path();
    // An earlier run's current file, left open to all, and two backups: one as open, one
    // that an operator closed to the owner.
    for (const char* name : {"MAIN 00.log", "MAIN 01.log", "MAIN 02.log"}) {
        test::WriteBytes(fTemp / name, "earlier\r\n");
    }
    ::chmod((fTemp / "MAIN 00.log").c_str(), 0644);
    ::chmod((fTemp / "MAIN 01.log").c_str(), 0644);
    ::chmod((fTemp / "MAIN 02.log").c_str(), 0600);

    auto asked = Make(TFileAppenderSettings().FileMode(0640).CompressBackups(), folder, 10000);
    asked->Setup();
    asked->WriteLog(ItemAt(platform::Now(), "appended"));
    asked->TearDown();
    EXPECT_EQ(ModeOf(fTemp / "MAIN 00.log"), 0644) << "an existing file is not changed";
    EXPECT_EQ(ModeOf(fTemp / "MAIN 01.log.gz"), 0640) << "the asked bits, less than the backup's";
    EXPECT_EQ(ModeOf(fTemp / "MAIN 02.log.gz"), 0600) << "never more open than the backup";

    // Without a mode the compressed file takes its backup's bits, not the umask's 0666, with
    // the owner's read and write and no special bits.
    test::WriteBytes(fTemp / "MAIN 03.log", "earlier\r\n");
    test::WriteBytes(fTemp / "MAIN 04.log", "earlier\r\n");
    ::chmod((fTemp / "MAIN 03.log").c_str(), 0600);
    ::chmod((fTemp / "MAIN 04.log").c_str(), 02440);
    auto plain = Make(TFileAppenderSettings().CompressBackups(), folder, 10000);
    plain->Setup();
    plain->TearDown();
    EXPECT_EQ(ModeOf(fTemp / "MAIN 03.log.gz"), 0600);
    EXPECT_EQ(ModeOf(fTemp / "MAIN 04.log.gz"), 0640);
}

TEST_F(ModesTest, ModesThatShutTheOwnerOutOrHoldMoreThanPermissionsAreRefused) {
    for (unsigned mode : {0U, 0400U, 0200U, 0044U, 01600U, 04640U, 0100600U}) {
        SCOPED_TRACE(testing::Message() << std::oct << "file 0" << mode);
        EXPECT_THROW(TFileAppenderSettings().FileMode(mode), platform::EArgumentException);
    }
    for (unsigned mode : {0U, 0600U, 0500U, 0077U, 010700U}) {
        SCOPED_TRACE(testing::Message() << std::oct << "folder 0" << mode);
        EXPECT_THROW(TFileAppenderSettings().FolderMode(mode), platform::EArgumentException);
    }
    EXPECT_EQ(TFileAppenderSettings().FileMode(0777).FilePermissions(), 0777U);
    EXPECT_EQ(TFileAppenderSettings().FolderMode(02750).FolderPermissions(), 02750U);
    EXPECT_FALSE(TFileAppenderSettings().FilePermissions().has_value());
}

TEST_F(ModesTest, ALinkAtTheNameIsStillRefusedAndCreatesNothing) {
    const std::string target = fTemp / "target.log";
    const std::string link = fTemp / "link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    try {
        platform::TFileStream stream(link, platform::TFileMode::CreateReadWrite, 0600);
        FAIL() << "a link was opened";
    } catch (const platform::EFCreateError& e) {
        EXPECT_EQ(e.ErrorCode(), ELOOP);
    }
    EXPECT_EQ(ModeOf(target), -1) << "the link's target was created";
}

} // namespace
} // namespace quillon
