#pragma once

// Helpers of the file appender tests: a temporary folder per test, whole-file reads, a
// file appender with another program racing its first rotation, and a disk that takes no
// more bytes, and a descriptor limit with a chosen number left.

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>
#ifdef _WIN32
#include <atomic>
#else
#include <sys/resource.h>
#endif

#include "quillon/core/Quillon.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Process.h"

namespace quillon::test {

#ifdef _WIN32
/// The separator that the library puts between a folder and a name.
inline constexpr char cPathSeparator = '\\';

/// A new empty folder under the system's temporary folder. There is no mkdtemp: the process
/// id and a count make its name unique.
inline std::string MakeTempFolder() {
    static std::atomic<int> count{0};
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("quillon_fa_" + std::to_string(platform::CurrentProcessId()) + "_" +
                               std::to_string(count++)))
                                 .string();
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored); // left by an earlier process of that id
    std::filesystem::create_directories(path);
    return path;
}
#else
/// The separator that the library puts between a folder and a name.
inline constexpr char cPathSeparator = '/';

/// A new empty folder under the system's temporary folder.
inline std::string MakeTempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillon_fa_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    return pattern;
}
#endif

/// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
public:
    TempFolder() : fPath(MakeTempFolder()) {}
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(fPath, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(fPath, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::string& Path() const noexcept { return fPath; }
    std::string operator/(std::string_view aName) const {
        return fPath + cPathSeparator + std::string(aName);
    }

private:
    std::string fPath;
};

inline std::string ReadBytes(const std::string& aPath) {
    std::ifstream in(aPath, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The lines of a file written in UTF-8, without its preamble; a last piece without CR LF
/// comes back with "<no line end>" appended, so that it never passes for a whole row.
inline std::vector<std::string> ReadLines(const std::string& aPath) {
    std::string text = ReadBytes(aPath);
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.erase(0, 3);
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const std::size_t end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start) + "<no line end>");
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

inline void WriteBytes(const std::string& aPath, std::string_view aBytes) {
    std::ofstream out(aPath, std::ios::binary | std::ios::trunc);
    out.write(aBytes.data(), static_cast<std::streamsize>(aBytes.size()));
}

inline bool Exists(const std::string& aPath) {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(aPath, ignored));
}

/// A file appender (TAppender or one derived from it) whose first rotation lets another
/// program act on the log files right before the current file moves to number 1. No backup
/// may exist at the first rotation, so that this move is all that is left of it then.
template <class TAppender>
class RaceAtFirstRotation : public TAppender {
public:
    template <class... TArgs>
    explicit RaceAtFirstRotation(std::function<void()> aForeignAction, TArgs&&... aArgs)
        : TAppender(std::forward<TArgs>(aArgs)...), fForeignAction(std::move(aForeignAction)) {}

    void RotateFile(const std::string& aLogTag, std::string& aNewFileName) override {
        if (!fForeignAction) {
            TAppender::RotateFile(aLogTag, aNewFileName);
            return;
        }
        aNewFileName = this->GetLogFileName(aLogTag, 0);
        std::exchange(fForeignAction, nullptr)();
        this->RetryMove(aNewFileName, this->GetLogFileName(aLogTag, 1));
    }

private:
    std::function<void()> fForeignAction;
};

#ifndef _WIN32
/// A disk with no room left, for this process: every write that would make a file longer
/// than aBytes fails (with EFBIG, where a full disk gives ENOSPC), until Lift or the end of
/// the scope. It is the process's file size limit, so it reaches regular files wherever
/// they are.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t aBytes) {
        if (::getrlimit(RLIMIT_FSIZE, &fPrevious) != 0) {
            throw std::runtime_error("getrlimit failed");
        }
        // Past the limit the system would also send SIGXFSZ, which ends the process.
        fPreviousHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = fPrevious;
        limit.rlim_cur = aBytes;
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            throw std::runtime_error("setrlimit failed");
        }
    }
    ~FileSizeLimit() {
        Lift();
        std::signal(SIGXFSZ, fPreviousHandler);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    /// Room again.
    void Lift() noexcept { ::setrlimit(RLIMIT_FSIZE, &fPrevious); }

private:
    rlimit fPrevious{};
    void (*fPreviousHandler)(int) = nullptr;
};

/// Lowers the process's descriptor limit so that exactly aFree more descriptors can be
/// opened; restores it.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int aFree) {
        MeetTheFileErrors();
        ::getrlimit(RLIMIT_NOFILE, &fPrevious);
        int fd = 0;
        for (int free = 0;; ++fd) {
            if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF && free++ == aFree) {
                break;
            }
        }
        rlimit limit = fPrevious;
        limit.rlim_cur = static_cast<rlim_t>(fd);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &fPrevious); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    /// UBSan checks the type of an object the first time it meets it with a pipe, which
    /// needs descriptors: it meets these types while there are some.
    static void MeetTheFileErrors() {
        const auto meet = [](const auto& aError) {
            try {
                throw aError;
            } catch (const platform::EFileStreamError& e) {
                [[maybe_unused]] const int code = e.ErrorCode();
                [[maybe_unused]] const char* what = static_cast<const std::exception&>(e).what();
            }
        };
        meet(platform::EFOpenError("", EMFILE));
        meet(platform::EFCreateError("", EMFILE));
        try {
            throw ELogRowRejected("");
        } catch (const std::exception& e) {
            [[maybe_unused]] const char* what = e.what();
        }
    }

    rlimit fPrevious{};
};
#endif // _WIN32: no file size or descriptor limits to lower there

/// An appender (TAppender or one derived from it) that keeps the faults it reports instead
/// of writing them to standard error.
template <class TAppender>
class Reporting : public TAppender {
public:
    using TAppender::TAppender;
    std::vector<std::string> Reports() const {
        std::lock_guard<std::mutex> lock(fMutex);
        return fReports;
    }

protected:
    void ReportFault(std::string_view aMessage) const noexcept override {
        std::lock_guard<std::mutex> lock(fMutex);
        fReports.emplace_back(aMessage);
    }

private:
    mutable std::mutex fMutex;
    mutable std::vector<std::string> fReports;
};

} // namespace quillon::test
