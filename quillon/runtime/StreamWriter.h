#pragma once

// Lines of text written into a file in an encoding: the text runtime's side of a file stream.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quillon/export.h"
#include "quillon/platform/FileStream.h"
#include "quillon/runtime/Encoding.h"

namespace quillon::platform {

/// The line break that a stream writer puts after every line.
enum class TLineEnd : std::uint8_t {
    CRLF, ///< CR LF, the default
    LF,   ///< LF alone, as JSON Lines and most Unix tools expect
};

/// Writes lines of text into a file stream that it owns. Each line is encoded together with
/// its line break (CR LF unless chosen otherwise) and handed to the system in one write before
/// WriteLine returns; nothing is ever held back.
class QUILLON_API TStreamWriter {
public:
    /// Takes over aStream. Writes the encoding's preamble when the file is empty, and a line
    /// break when the file's last line was cut short (a writer killed in the middle of it),
    /// so that the first line written starts a line of its own; raises what the stream
    /// raises. aEncoding must outlive the writer.
    TStreamWriter(std::unique_ptr<TFileStream> aStream, const TEncoding& aEncoding,
                  TLineEnd aLineEnd = TLineEnd::CRLF);
    TStreamWriter(const TStreamWriter&) = delete;
    TStreamWriter& operator=(const TStreamWriter&) = delete;

    /// Writes aText and the line break. Line breaks inside aText are written as they are.
    void WriteLine(std::string_view aText);
    /// Appends aText and CR LF to aBytes, encoded as WriteLine writes them: lines to be
    /// written together through WriteEncoded.
    void EncodeLine(std::string_view aText, std::string& aBytes) const;
    /// The same for text that already ends aBytes, from aStart on: it becomes its encoded
    /// line in place (copied only when the encoding changes it).
    void EncodeLineInPlace(std::string& aBytes, std::size_t aStart) const;
    /// Hands encoded lines to the system in one write before it returns. aWritten receives
    /// how many bytes the system took, also when it raises (as Write does).
    void WriteEncoded(std::string_view aBytes, std::size_t& aWritten);
    /// Every line has already reached the system when WriteLine returns: nothing to do.
    void Flush() noexcept {}
    /// The file's current length, counting what other handles wrote.
    std::int64_t FileSize() const { return fStream->Size(); }
    /// The file's length and identity (TFileStream::Status).
    TFileStatus FileStatus() const { return fStream->Status(); }

    /// The stream the writer writes to.
    const TFileStream& Stream() const noexcept { return *fStream; }
    /// The stream the writer writes to.
    TFileStream& Stream() noexcept { return *fStream; }
    /// The encoding the writer encodes to.
    const TEncoding& Encoding() const noexcept { return *fEncoding; }

private:
    /// The preamble or the line break that the first line needs.
    void StartOnANewLine();
    bool EndsInACutLine(std::int64_t aSize) const;

    std::unique_ptr<TFileStream> fStream;
    const TEncoding* fEncoding;
    std::string fLineBreak; ///< encoded
    std::string fBuffer;    ///< reused from line to line
};

} // namespace quillon::platform
