#include "quillon/fileappender/Compression.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <optional>
#include <utility>
#include <vector>
#include <zlib.h>

#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"

namespace quillon {

namespace {

/// Bytes read and compressed in one step, so that a large backup is compressed in small
/// pieces between which a stop request is seen.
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

/// Ends an inflate stream when it goes.
struct TInflate {
    z_stream Stream{};
    bool Ready = false;
    ~TInflate() {
        if (Ready) {
            inflateEnd(&Stream);
        }
    }
};

bool IsFile(const std::string& aPath, const platform::TFileId& aIdentity) {
    const std::optional<platform::TFileId> found = platform::FileIdAt(aPath);
    return found && *found == aIdentity;
}

bool Exists(const std::string& aPath) {
    return platform::PathKind(aPath) != platform::TPathKind::None;
}

void Unlink(const std::string& aPath) noexcept {
    try {
        platform::DeleteFile(aPath);
    } catch (const std::exception&) { // gone already, or not ours to delete: it stays
    }
}

/// Reads until aCount bytes are there or the file ends: how many it read.
std::size_t ReadUpTo(platform::TFile& aFile, unsigned char* aData, std::size_t aCount) {
    std::size_t done = 0;
    while (done < aCount) {
        const std::size_t got = aFile.Read(aData + done, aCount - done);
        if (got == 0) {
            break;
        }
        done += got;
    }
    return done;
}

/// Whether a gzip file holds exactly the bytes of a plain one, and nothing after them.
bool SameContent(const std::string& aPlain, const std::string& aCompressed) {
    try {
        platform::TFile plain(aPlain, platform::TFileAccess::Read);
        platform::TFile compressed(aCompressed, platform::TFileAccess::Read);
        TInflate inflate;
        if (inflateInit2(&inflate.Stream, cGzipWindowBits) != Z_OK) {
            return false;
        }
        inflate.Ready = true;
        std::vector<unsigned char> packed(cPieceSize);
        std::vector<unsigned char> found(cPieceSize);
        std::vector<unsigned char> expected(cPieceSize);
        for (int result = Z_OK; result != Z_STREAM_END;) {
            if (inflate.Stream.avail_in == 0) {
                const std::size_t got = compressed.Read(packed.data(), packed.size());
                if (got == 0) {
                    return false; // cut short
                }
                inflate.Stream.next_in = packed.data();
                inflate.Stream.avail_in = static_cast<uInt>(got);
            }
            inflate.Stream.next_out = found.data();
            inflate.Stream.avail_out = static_cast<uInt>(found.size());
            result = ::inflate(&inflate.Stream, Z_NO_FLUSH);
            if (result != Z_OK && result != Z_STREAM_END && result != Z_BUF_ERROR) {
                return false;
            }
            const std::size_t count = found.size() - inflate.Stream.avail_out;
            if (ReadUpTo(plain, expected.data(), count) != count ||
                !std::equal(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(count),
                            expected.begin())) {
                return false;
            }
        }
        unsigned char extra;
        return inflate.Stream.avail_in == 0 && ReadUpTo(plain, &extra, 1) == 0 &&
               ReadUpTo(compressed, &extra, 1) == 0;
    } catch (const std::exception&) { // unreadable: not known to be the same
        return false;
    }
}

} // namespace

TCompressionPieceProc SetCompressionPieceProc(TCompressionPieceProc aProc) noexcept {
    return gPieceProc.exchange(aProc);
}

void GzipFile(platform::TFile& aSource, const std::string& aDestination,
              platform::TPermissions aPermissions) {
    // Never more open to others than the backup or than asked; always the owner's to read
    // back (a crash's leftovers are compared) and to write again.
    platform::TPermissions bits = aSource.Permissions();
    if (bits) {
        *bits = (*bits & (aPermissions ? *aPermissions : 0777U) & 0777U) | 0600U;
    } else {
        bits = aPermissions;
    }
    platform::TFile out(aDestination, platform::TFileAccess::Create, bits);
    TDeflate deflate;
    if (deflateInit2(&deflate.Stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, cGzipWindowBits,
                     cMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
        ThrowIo("Cannot compress into", aDestination, ENOMEM);
    }
    deflate.Ready = true;
    std::vector<unsigned char> input(cPieceSize);
    std::vector<unsigned char> output(cPieceSize);
    for (bool finished = false; !finished;) {
        std::size_t got = 0;
        try {
            got = aSource.Read(input.data(), input.size());
        } catch (const platform::EInOutError& e) {
            ThrowIo("Cannot read the backup for", aDestination, e.ErrorCode());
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
            out.Write(output.data(), output.size() - deflate.Stream.avail_out);
            if (const TCompressionPieceProc proc = gPieceProc.load()) {
                proc();
            }
        } while (deflate.Stream.avail_out == 0);
    }
    // The compressed file keeps the backup's time: retention goes by when rows were written.
    if (const std::optional<platform::TFileTimes> times = aSource.Times()) {
        out.SetTimes(*times);
    }
    out.Sync();
    out.Close();
}

// ---------------------------------------------------------------------------------------
// TBackupCompressor

TBackupCompressor::TBackupCompressor(TLogFileNames aNames, int aMaxAgeDays, std::int64_t aMaxBytes,
                                     platform::TPermissions aPermissions)
    : fNames(std::move(aNames)), fMaxAgeDays(aMaxAgeDays), fMaxBytes(aMaxBytes),
      fPermissions(aPermissions) {}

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
    std::optional<platform::TFile> input;
    platform::TFileId identity;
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
            if (!input) {
                try {
                    input.emplace(candidate.Path, platform::TFileAccess::Read);
                } catch (const platform::EInOutError&) {
                    continue; // gone meanwhile, or unreadable: the next one
                }
                if (const std::optional<platform::TFileId> id = input->Id()) {
                    identity = *id;
                    backup = std::move(candidate);
                } else {
                    input.reset();
                }
            }
        }
    }
    if (!input) {
        return false;
    }
    const std::string partial = backup.Path + std::string(cPartial);
    try {
        GzipFile(*input, partial, fPermissions);
    } catch (const std::exception&) {
        Unlink(partial);
        throw;
    }
    // Closed before the backup is deleted: Windows keeps the name of a file deleted while
    // open until its last handle goes.
    input.reset();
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
    platform::SyncFolder(platform::ExtractFileDir(compressed));
    Unlink(current);
    return true;
}

} // namespace quillon
