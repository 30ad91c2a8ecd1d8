#include "quillon/runtime/StreamWriter.h"

#include <algorithm>

#include "quillon/platform/Utf8.h"

namespace quillon::platform {

namespace {

/// Lines longer than this leave no lasting buffer behind them.
constexpr std::size_t cKeptBufferCapacity = std::size_t{64} * 1024;

/// Holds a stream's lock while it lives, when it could be had in time.
class TLockGuard {
public:
    TLockGuard(TFileStream& aStream, std::uint32_t aTimeoutMs)
        : fStream(aStream), fLocked(aStream.Lock(aTimeoutMs) == TLockResult::Locked) {}
    ~TLockGuard() {
        if (fLocked) {
            fStream.Unlock();
        }
    }
    TLockGuard(const TLockGuard&) = delete;
    TLockGuard& operator=(const TLockGuard&) = delete;

private:
    TFileStream& fStream;
    bool fLocked;
};

} // namespace

TStreamWriter::TStreamWriter(std::unique_ptr<TFileStream> aStream, const TEncoding& aEncoding,
                             TLineEnd aLineEnd)
    : fStream(std::move(aStream)), fEncoding(&aEncoding) {
    fEncoding->Encode(aLineEnd == TLineEnd::LF ? "\n" : "\r\n", fLineBreak);
    StartOnANewLine();
}

void TStreamWriter::StartOnANewLine() {
    // Writers of one file, in other processes too, may be opening it at this moment: one at
    // a time, so that a new file gets one preamble. The wait is short; a file locked for
    // longer (a rotation, another program) is looked at without the lock.
    constexpr std::uint32_t cLockTimeoutMs = 1000;
    TLockGuard lock(*fStream, cLockTimeoutMs);
    const std::int64_t size = fStream->Size();
    if (size == 0) {
        const std::string_view preamble = fEncoding->Preamble();
        if (!preamble.empty()) {
            fStream->Write(preamble.data(), preamble.size());
        }
    } else if (EndsInACutLine(size)) {
        fStream->Write(fLineBreak.data(), fLineBreak.size());
    }
}

bool TStreamWriter::EndsInACutLine(std::int64_t aSize) const {
    std::string lineFeed;
    fEncoding->Encode("\n", lineFeed);
    const std::string_view preamble = fEncoding->Preamble();
    const std::string tail = fStream->ReadLastBytes(std::max(lineFeed.size(), preamble.size()));
    if (tail.empty() || (aSize == static_cast<std::int64_t>(preamble.size()) && tail == preamble)) {
        return false; // unreadable, or nothing but the preamble: no line begun
    }
    // A line feed of this encoding, or of a single-byte one (a file begun in another).
    return !tail.ends_with(lineFeed) && tail.back() != '\n';
}

void TStreamWriter::WriteLine(std::string_view aText) {
    fBuffer.clear();
    fEncoding->Encode(aText, fBuffer);
    fBuffer += fLineBreak;
    fStream->Write(fBuffer.data(), fBuffer.size());
    if (fBuffer.capacity() > cKeptBufferCapacity) {
        std::string().swap(fBuffer);
    }
}

void TStreamWriter::EncodeLine(std::string_view aText, std::string& aBytes) const {
    fEncoding->Encode(aText, aBytes);
    aBytes += fLineBreak;
}

void TStreamWriter::EncodeLineInPlace(std::string& aBytes, std::size_t aStart) const {
    if (!fEncoding->KeepsValidUtf8() || !IsValidUtf8(std::string_view(aBytes).substr(aStart))) {
        const std::string text = aBytes.substr(aStart);
        aBytes.resize(aStart);
        fEncoding->Encode(text, aBytes);
    }
    aBytes += fLineBreak;
}

void TStreamWriter::WriteEncoded(std::string_view aBytes, std::size_t& aWritten) {
    fStream->Write(aBytes.data(), aBytes.size(), aWritten);
}

} // namespace quillon::platform
