#include "quillon/fileappender/Compression.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

#include "quillon/platform/Descriptor.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"

namespace quillon {

namespace {

constexpr std::size_t cPieceSize = std::size_t{64} * 1024;
constexpr int cGzipWindowBits = 15 + 16; // the largest window, with a gzip header
constexpr int cMemoryLevel = 8;
constexpr std::string_view cCompressed = ".gz";
constexpr std::string_view cPartial = ".gz.part";

std::atomic<TCompressionPieceProc> gPieceProc{nullptr};

[[noreturn]] void ThrowIo(const std::string& aWhat, const std::string& aFileName, int aError) {
    throw platform::EInOutError(
        aWhat + " \"" + aFileName + "\": " + platform::SysErrorMessage(aError), aError);
}

/// Closes a descriptor when it goes.
class TDescriptor {
public:
    explicit TDescriptor(int aHandle) noexcept : fHandle(aHandle) {}
    TDescriptor(const TDescriptor&) = delete;
    TDescriptor& operator=(const TDescriptor&) = delete;
    ~TDescriptor() {
        if (fHandle >= 0) {
            ::close(fHandle);
        }
    }
    int Get() const noexcept { return fHandle; }
    int Release() noexcept { return std::exchange(fHandle, -1); }

private:
    int fHandle;
};

/// Ends a deflate stream when it goes.
struct TDeflate {
    z_stream Stream{};
    bool Ready = false;
    ~TDeflate() {
        if (Ready) {
            deflateEnd(&Stream);
        }
    }
};

void WriteAll(int aHandle, const unsigned char* aData, std::size_t aCount,
              const std::string& aFileName) {
    while (aCount > 0) {
        const ssize_t written = ::write(aHandle, aData, aCount);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            ThrowIo("Cannot write to file", aFileName, written < 0 ? errno : ENOSPC);
        }
        aData += written;
        aCount -= static_cast<std::size_t>(written);
    }
}

struct TIdentity {
    dev_t Device = 0;
    ino_t Inode = 0;
};

bool IsFile(const std::string& aPath, const TIdentity& aIdentity) {
    struct stat info;
    return ::lstat(platform::NativePath(aPath).c_str(), &info) == 0 &&
           info.st_dev == aIdentity.Device && info.st_ino == aIdentity.Inode;
}

bool Exists(const std::string& aPath) {
    struct stat info;
    return ::lstat(platform::NativePath(aPath).c_str(), &info) == 0;
}

void Unlink(const std::string& aPath) noexcept {
    ::unlink(platform::NativePath(aPath).c_str());
}

void SyncFolderOf(const std::string& aPath) noexcept {
    std::string folder = platform::ExtractFileDir(platform::NativePath(aPath));
    if (folder.empty()) {
        folder = ".";
    }
    const int handle =
        platform::AboveStandardStreams(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle >= 0) {
        ::fsync(handle);
        ::close(handle);
    }
}

/// Whether a gzip file holds exactly the bytes of a plain one.
bool SameContent(const std::string& aPlain, const std::string& aCompressed) {
    TDescriptor plain(platform::AboveStandardStreams(
        ::open(platform::NativePath(aPlain).c_str(), O_RDONLY | O_CLOEXEC)));
    if (plain.Get() < 0) {
        return false;
    }
    gzFile compressed = gzopen(platform::NativePath(aCompressed).c_str(), "rb");
    if (compressed == nullptr) {
        return false;
    }
    std::vector<char> expected(cPieceSize);
    std::vector<char> found(cPieceSize);
    bool same = true;
    for (;;) {
        const ssize_t want = ::read(plain.Get(), expected.data(), expected.size());
        if (want < 0) {
            same = false;
            break;
        }
        std::size_t got = 0;
        while (got < static_cast<std::size_t>(want)) {
            const int piece = gzread(compressed, found.data() + got,
                                     static_cast<unsigned>(static_cast<std::size_t>(want) - got));
            if (piece <= 0) {
                break;
            }
            got += static_cast<std::size_t>(piece);
        }
        if (got != static_cast<std::size_t>(want) ||
            !std::equal(expected.begin(), expected.begin() + want, found.begin())) {
            same = false;
            break;
        }
        if (want == 0) {
            char extra;
            same = gzread(compressed, &extra, 1) == 0 && gzeof(compressed) != 0;
            break;
        }
    }
    gzclose(compressed);
    return same;
}

} // namespace

TCompressionPieceProc SetCompressionPieceProc(TCompressionPieceProc aProc) noexcept {
    return gPieceProc.exchange(aProc);
}

void GzipFile(int aSource, const std::string& aDestination) {
    const std::string native = platform::NativePath(aDestination);
    TDescriptor out(platform::AboveStandardStreams(
        ::open(native.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)));
    if (out.Get() < 0) {
        ThrowIo("Cannot create file", aDestination, errno);
    }
    TDeflate deflate;
    if (deflateInit2(&deflate.Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, cGzipWindowBits,
                     cMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        ThrowIo("Cannot compress into", aDestination, ENOMEM);
    }
    deflate.Ready = true;
    std::vector<unsigned char> input(cPieceSize);
    std::vector<unsigned char> output(cPieceSize);
    for (bool finished = false; !finished;) {
        ssize_t got;
        do {
            got = ::read(aSource, input.data(), input.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) {
            ThrowIo("Cannot read the backup for", aDestination, errno);
        }
        finished = got == 0;
        deflate.Stream.next_in = input.data();
        deflate.Stream.avail_in = static_cast<uInt>(got);
        int result;
        do {
            deflate.Stream.next_out = output.data();
            deflate.Stream.avail_out = static_cast<uInt>(output.size());
            result = ::deflate(&deflate.Stream, finished ? Z_FINISH : Z_NO_FLUSH);
            if (result == Z_STREAM_ERROR) {
                ThrowIo("Cannot compress into", aDestination, EIO);
            }
            WriteAll(out.Get(), output.data(), output.size() - deflate.Stream.avail_out,
                     aDestination);
            if (const TCompressionPieceProc proc = gPieceProc.load()) {
                proc();
            }
        } while (deflate.Stream.avail_out == 0);
    }
    // The compressed file keeps the backup's time: retention goes by when rows were written.
    struct stat source;
    if (::fstat(aSource, &source) == 0) {
        const timespec times[2] = {source.st_atim, source.st_mtim};
        ::futimens(out.Get(), times);
    }
    if (::fsync(out.Get()) != 0) {
        ThrowIo("Cannot sync file", aDestination, errno);
    }
    if (::close(out.Release()) != 0) {
        ThrowIo("Cannot close file", aDestination, errno);
    }
}

// ---------------------------------------------------------------------------------------
// TBackupCompressor

TBackupCompressor::TBackupCompressor(TLogFileNames aNames, int aMaxAgeDays, std::int64_t aMaxBytes)
    : fNames(std::move(aNames)), fMaxAgeDays(aMaxAgeDays), fMaxBytes(aMaxBytes) {}

TBackupCompressor::~TBackupCompressor() {
    Stop();
}

void TBackupCompressor::Start() {
    std::lock_guard<std::mutex> lock(fLock);
    fPassRequested = true;
    fRecover = true;
    if (!fThread.joinable()) {
        fStopping = false;
        fThread = std::thread([this] { Run(); });
    }
    fWake.notify_one();
}

void TBackupCompressor::RequestPass() {
    std::lock_guard<std::mutex> lock(fLock);
    fPassRequested = true;
    fWake.notify_one();
}

void TBackupCompressor::Stop() {
    {
        std::lock_guard<std::mutex> lock(fLock);
        fStopping = true;
        fWake.notify_one();
    }
    if (fThread.joinable()) {
        fThread.join();
    }
}

void TBackupCompressor::Run() {
    for (;;) {
        bool recover;
        {
            std::unique_lock<std::mutex> lock(fLock);
            fWake.wait(lock, [this] { return fPassRequested || fStopping; });
            if (!fPassRequested) {
                return; // stopping, with every pass asked for done
            }
            fPassRequested = false;
            recover = std::exchange(fRecover, false);
        }
        try {
            Pass(recover);
            fFailing = false;
        } catch (const std::exception& e) {
            // The backups stay as they are, uncompressed; the next pass tries again.
            if (!std::exchange(fFailing, true)) {
                std::lock_guard<std::mutex> lock(fLock);
                fFaults.push_back(std::string("Cannot compress the backups (") + e.what() +
                                  "); they stay as they are, and the compression is tried "
                                  "again after the next rotation");
                fFaultsPending.store(true, std::memory_order_release);
            }
        }
    }
}

std::vector<std::string> TBackupCompressor::TakeFaults() {
    std::lock_guard<std::mutex> lock(fLock);
    fFaultsPending.store(false, std::memory_order_relaxed);
    return std::exchange(fFaults, {});
}

void TBackupCompressor::Pass(bool aRecover) {
    if (aRecover) {
        std::unique_lock<std::mutex> files = LockFiles();
        for (const std::string& partial : fNames.PartialFiles()) {
            Unlink(partial);
        }
    }
    while (CompressNext()) {
    }
    if (fMaxAgeDays > 0 || fMaxBytes > 0) {
        std::unique_lock<std::mutex> files = LockFiles();
        ApplyRetention(fNames.Backups(), fMaxAgeDays, fMaxBytes, std::time(nullptr));
    }
}

bool TBackupCompressor::CompressNext() {
    TBackupFile backup;
    TIdentity identity;
    int source = -1;
    {
        std::unique_lock<std::mutex> files = LockFiles();
        for (TBackupFile& candidate : fNames.Backups()) {
            if (candidate.Compressed) {
                continue;
            }
            const std::string twin = candidate.Path + std::string(cCompressed);
            if (Exists(twin)) {
                // A twin gets its name only once complete and synced, so a crash between
                // that and the deletion leaves both. A twin that holds anything else is not
                // ours to judge: both stay.
                if (SameContent(candidate.Path, twin)) {
                    Unlink(candidate.Path);
                }
                continue;
            }
            if (source < 0) {
                source = platform::AboveStandardStreams(
                    ::open(platform::NativePath(candidate.Path).c_str(), O_RDONLY | O_CLOEXEC));
                struct stat info;
                if (source >= 0 && ::fstat(source, &info) == 0) {
                    identity = {info.st_dev, info.st_ino};
                    backup = std::move(candidate);
                } else if (source >= 0) {
                    ::close(source);
                    source = -1;
                }
            }
        }
    }
    if (source < 0) {
        return false;
    }
    TDescriptor input(source);
    const std::string partial = backup.Path + std::string(cPartial);
    try {
        GzipFile(input.Get(), partial);
    } catch (const std::exception&) {
        Unlink(partial);
        throw;
    }
    std::unique_lock<std::mutex> files = LockFiles();
    // Rotations may have moved the backup up meanwhile, or deleted it.
    std::string current;
    for (int number = backup.Number; number <= fNames.MaxBackups() && current.empty(); ++number) {
        const std::string path = fNames.PathOf(backup, number);
        if (IsFile(path, identity)) {
            current = path;
        }
    }
    const std::string compressed = current + std::string(cCompressed);
    if (current.empty() || Exists(compressed)) {
        Unlink(partial);
        return true;
    }
    platform::MoveFile(partial, compressed);
    SyncFolderOf(compressed);
    Unlink(current);
    return true;
}

} // namespace quillon
