#pragma once

// Compression of backups into gzip files, on a helper thread of the appender.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quillon/fileappender/Retention.h"
#include "quillon/platform/File.h"

namespace quillon {

/// Compresses the open file aSource (from its current position to its end) into a new gzip
/// file aDestination, synced to disk before it returns. aDestination gets the source's
/// permission bits (0777 at most), less those that aPermissions lacks when given, and always
/// the owner's read and write: it is never more open to others than its backup nor than
/// asked. Raises EInOutError when reading,
/// writing or syncing fails; aDestination may then hold a part.
void GzipFile(platform::TFile& aSource, const std::string& aDestination,
              platform::TPermissions aPermissions = {});

/// Called after each piece written into a compressed file: a seam for tests that need a
/// compression caught half done. nullptr (the default) calls nothing.
using TCompressionPieceProc = void (*)();
TCompressionPieceProc SetCompressionPieceProc(TCompressionPieceProc aProc) noexcept;

/// The helper thread that turns every backup into "<backup>.gz". A backup is compressed into
/// "<backup>.gz.part", which is synced and then renamed; only then is the backup deleted. So
/// a crash leaves either the backup alone, the backup beside a part (the part is dropped and
/// the work redone), or the backup beside its complete twin (the backup is dropped).
///
/// Rotations move backups while the helper works: they hold LockFiles while moving, and the
/// helper takes it only to pick a backup, and to put the compressed file in the place where
/// that backup is by then. Retention, when asked for, runs after each pass, under the lock.
class TBackupCompressor {
public:
    /// aPermissions: the bits asked for new log files, given on to GzipFile.
    TBackupCompressor(TLogFileNames aNames, int aMaxAgeDays, std::int64_t aMaxBytes,
                      platform::TPermissions aPermissions = {});
    TBackupCompressor(const TBackupCompressor&) = delete;
    TBackupCompressor& operator=(const TBackupCompressor&) = delete;
    /// Stop.
    ~TBackupCompressor();

    /// Starts the helper (once) with a pass that first clears what a crash left.
    void Start();
    /// Asks for a pass over the backups (after a rotation); passes asked for meanwhile
    /// merge into one.
    void RequestPass();
    /// Finishes the passes asked for, then ends the helper.
    void Stop();
    /// The faults met since the last call, each once: a pass that fails reports its fault,
    /// and the passes after it that fail report nothing until one succeeds again. For the
    /// appender's worker, which reports them (the helper reports to nobody itself).
    std::vector<std::string> TakeFaults();
    /// Whether TakeFaults has something; cheap enough for every batch of rows.
    bool HasFaults() const noexcept { return fFaultsPending.load(std::memory_order_acquire); }
    /// Held while backups are moved or deleted.
    std::unique_lock<std::mutex> LockFiles() { return std::unique_lock<std::mutex>(fFilesLock); }

private:
    void Run();
    void Pass(bool aRecover);
    /// Compresses one backup; false when there was none left to compress.
    bool CompressNext();

    TLogFileNames fNames;
    int fMaxAgeDays;
    std::int64_t fMaxBytes;
    platform::TPermissions fPermissions;
    std::mutex fFilesLock;
    std::mutex fLock; ///< guards the requests below
    std::condition_variable fWake;
    bool fPassRequested = false;
    bool fRecover = false;
    bool fStopping = false;
    /// Faults met and not yet taken (guarded by fLock), and whether a pass failed last
    /// (helper thread only).
    std::vector<std::string> fFaults;
    std::atomic<bool> fFaultsPending{false};
    bool fFailing = false;
    std::thread fThread;
};

} // namespace quillon
