#include "quillon/log/Loggers.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <system_error>

#include "quillon/core/WriterOptions.h"
#include "quillon/fileappender/FileAppender.h"
#include "quillon/platform/Exceptions.h"
#include "quillon/platform/Path.h"
#include "quillon/platform/StandardError.h"
#include "quillon/platform/TypeName.h"
#include "quillon/rows/JsonRow.h"
#include "quillon/rows/PatternRow.h"
#include "quillon/runtime/DateTime.h"

namespace quillon {

namespace {

/// The row callback of a pattern, with the row's fields after it unless the pattern places
/// them (%&). Raises EArgumentException for a pattern that cannot be compiled.
TOnAppenderLogRow RowOfPattern(const std::string& aPattern, std::string_view aDefault, bool aUtc,
                               TLineBreaks aLineBreaks) {
    const std::string_view pattern = aPattern.empty() ? aDefault : std::string_view(aPattern);
    TOnAppenderLogRow row = PatternRow(pattern, TPatternOptions{aUtc, aLineBreaks});
    if (pattern.find("%&") != std::string_view::npos) {
        return row;
    }
    return [row = std::move(row)](const TLogItem& aItem, std::string& aRow) {
        row(aItem, aRow);
        AppendLogExtrasText(aRow, aItem, false);
    };
}

[[noreturn]] void Refuse(const std::string& aWhat, const std::string& aReason) {
    throw platform::EArgumentException(aWhat + ": " + aReason);
}

/// An output as one of the front end's loggers see it: rows of the loggers it serves only
/// (by their tags), every other row of the process's writer left out on the logger thread,
/// so that it never fills this output's queue. The rest is the output's own.
class TRoutedOutput final : public ILogAppender, public platform::INamedForReports {
public:
    explicit TRoutedOutput(std::shared_ptr<ILogAppender> aOutput)
        : FOutput(std::move(aOutput)), FTags(std::make_shared<const TTags>()) {}

    /// Reports name the output itself.
    std::string ClassNameForReports() const override { return platform::ClassName(*FOutput); }

    /// Takes the rows of aTag from now on.
    void Serve(const std::string& aTag) {
        auto tags = std::make_shared<TTags>(*FTags.load());
        tags->insert(aTag);
        FTags.store(std::move(tags));
    }
    /// Takes no more rows of aTag.
    void Leave(const std::string& aTag) {
        auto tags = std::make_shared<TTags>(*FTags.load());
        tags->erase(aTag);
        FTags.store(std::move(tags));
    }
    /// Whether any logger's rows still come here.
    bool Serves() const { return !FTags.load()->empty(); }

    bool TakesRow(const TLogItem& aLogItem) const noexcept override {
        return FTags.load()->count(aLogItem.LogTag()) != 0 && FOutput->TakesRow(aLogItem);
    }
    void Setup() override { FOutput->Setup(); }
    void WriteLog(const TLogItem& aLogItem) override { FOutput->WriteLog(aLogItem); }
    bool WriteLogs(std::span<const TLogItem* const> aLogItems, std::size_t& aWritten) override {
        return FOutput->WriteLogs(aLogItems, aWritten);
    }
    void TearDown() override { FOutput->TearDown(); }
    void SetLogLevel(TLogType Value) override { FOutput->SetLogLevel(Value); }
    TLogType GetLogLevel() const override { return FOutput->GetLogLevel(); }
    void TryToRestart(bool& Restarted) override { FOutput->TryToRestart(Restarted); }
    void SetLastErrorTimeStamp(TDateTime Value) override { FOutput->SetLastErrorTimeStamp(Value); }
    TDateTime GetLastErrorTimeStamp() const override { return FOutput->GetLastErrorTimeStamp(); }
    void RowsNotQueued(std::uint64_t aRows) noexcept override { FOutput->RowsNotQueued(aRows); }

private:
    using TTags = std::set<std::string, std::less<>>;

    std::shared_ptr<ILogAppender> FOutput;
    /// Replaced whole (under the registry's lock), read by the logger thread for every row.
    std::atomic<std::shared_ptr<const TTags>> FTags;
};

/// The loggers made here, their outputs and the writer under them.
struct TRegistry {
    std::mutex Lock;
    std::shared_ptr<ILogWriter> Writer;                                   ///< made at the first use
    std::map<std::string, Logger, std::less<>> Loggers;                   ///< by name
    std::map<const ILogAppender*, std::shared_ptr<TRoutedOutput>> Routes; ///< by output
    std::vector<std::shared_ptr<ILogAppender>> DefaultOutputs;            ///< of the default logger
    std::optional<Logger> Default;                                        ///< made at the first use

    std::mutex FaultLock;  ///< guards OnFault, apart from Lock: faults come from any thread
    TFaultHandler OnFault; ///< set_fault_handler's, under FaultLock

    /// Under Lock.
    ILogWriter& WriterLocked() {
        if (!Writer) {
            TWriterOptions options = TWriterOptions::FrontEnd();
            options.LogLevel = TLogType::Info;
            options.OnFault = [this](const TFaultReport& aReport) { Forward(aReport); };
            Writer = BuildLogWriter({}, options);
        }
        return *Writer;
    }

    /// The writer's fault channel: to the handler set now, otherwise as a writer without one.
    void Forward(const TFaultReport& aReport) {
        TFaultHandler handler;
        {
            const std::lock_guard<std::mutex> lock(FaultLock);
            handler = OnFault;
        }
        if (handler) {
            handler(aReport);
            return;
        }
        platform::WriteReportLine(
            aReport.Appender.empty() ? aReport.Text : aReport.Appender + ": " + aReport.Text);
    }

    /// Under Lock: a logger over aOutputs, entered under aName.
    Logger MakeLocked(std::string_view aName,
                      const std::vector<std::shared_ptr<ILogAppender>>& aOutputs,
                      const TLoggerOptions& aOptions) {
        if (Loggers.find(aName) != Loggers.end()) {
            Refuse("Logger \"" + std::string(aName) + "\"",
                   "a logger of that name exists (quillon::get returns it)");
        }
        if (platform::LeadsOutOfItsFolder(aName)) {
            Refuse("Logger \"" + std::string(aName) + "\"",
                   "a name cannot hold '/' or '\\' or be \".\" or \"..\"");
        }
        const std::string name(aName);
        if (std::find(aOutputs.begin(), aOutputs.end(), nullptr) != aOutputs.end()) {
            Refuse("Logger \"" + name + "\"", "an output is null");
        }
        ILogWriter& writer = WriterLocked();
        for (const std::shared_ptr<ILogAppender>& output : aOutputs) {
            auto route = Routes.find(output.get());
            if (route == Routes.end()) {
                auto routed = std::make_shared<TRoutedOutput>(output);
                routed->Serve(name);
                writer.AddAppender(routed);
                Routes.emplace(output.get(), std::move(routed));
            } else {
                route->second->Serve(name);
            }
        }
        Logger logger = MakeLogger(Writer, aName, aOptions);
        Loggers.emplace(name, logger);
        return logger;
    }

    /// Under Lock.
    Logger& DefaultLocked() {
        if (!Default) {
            // The default logger is nameless: its rows leave the name out.
            DefaultOutputs = {console_output({.Pattern = "[%Y-%m-%d %H:%M:%S.%e] [%^%l%$] %v"})};
            Default = MakeLocked("", DefaultOutputs, {});
        }
        return *Default;
    }
};

TRegistry& Registry() {
    // Never destroyed: loggers may be used by other objects' destructors at the end of the
    // process; the writer itself is drained at exit as every writer is.
    static TRegistry* const registry = std::make_unique<TRegistry>().release();
    return *registry;
}

/// A path of ours for std::filesystem: our names are UTF-8, which a path made from a plain
/// string would not take on Windows.
std::filesystem::path FileSystemPath(const std::string& aPath) {
    const std::string native = platform::NativePath(aPath);
    return {std::u8string(native.begin(), native.end())};
}

/// Splits a path into the folder (the current directory for a bare name) and the file name.
std::pair<std::string, std::string> SplitPath(const std::string& aPath) {
    const std::string what = "File logger path \"" + aPath + "\"";
    if (aPath.empty()) {
        Refuse("File logger", "the path is empty");
    }
    const char last = aPath.back();
    std::string name = platform::ExtractFileName(aPath);
    if (last == '/' || last == '\\' || name.empty() || name == "." || name == "..") {
        Refuse(what, "it names a folder, not a file");
    }
    std::string folder = platform::ExtractFileDir(aPath);
    if (folder.empty()) {
        folder = ".";
    }
    std::error_code error;
    if (std::filesystem::is_directory(FileSystemPath(aPath), error)) {
        Refuse(what, "a folder of that name exists");
    }
    return {std::move(folder), std::move(name)};
}

/// The name layout that gives exactly aName: its percent signs doubled.
std::string LiteralLayout(const std::string& aName) {
    std::string layout;
    for (char c : aName) {
        layout += c;
        if (c == '%') {
            layout += '%';
        }
    }
    return layout;
}

} // namespace

std::shared_ptr<ILogAppender> file_output(const TFileLoggerOptions& aOptions) {
    const std::string what = "File logger \"" + aOptions.Path + "\"";
    auto [folder, name] = SplitPath(aOptions.Path);
    if (aOptions.MaxBytes < 0) {
        Refuse(what, "MaxBytes " + std::to_string(aOptions.MaxBytes) + " is below 0");
    }
    if (aOptions.Backups < 1) {
        Refuse(what, "Backups " + std::to_string(aOptions.Backups) + " is below 1");
    }
    TFileAppenderSettings settings;
    settings.NumberBeforeExtension()
        .Markers(aOptions.Markers)
        .LineEnd(aOptions.LineEnd)
        .SizeLimitInBytes(aOptions.MaxBytes > 0 ? aOptions.MaxBytes
                                                : std::numeric_limits<std::int64_t>::max());
    if (aOptions.Rotation == TRotationPeriod::Daily) {
        settings.RotateDaily(aOptions.DailyHour, aOptions.DailyMinute);
    } else if (aOptions.Rotation == TRotationPeriod::Hourly) {
        settings.RotateHourly();
    }
    settings.KeepBackupsForDays(aOptions.KeepDays)
        .KeepBackupsUnderMegaBytes(aOptions.KeepMegaBytes);
    settings.CompressBackups(aOptions.Compress);
    if (aOptions.FileMode != 0) {
        settings.FileMode(aOptions.FileMode);
    }
    if (aOptions.FolderMode != 0) {
        settings.FolderMode(aOptions.FolderMode);
    }
    const platform::TEncoding* encoding = aOptions.Encoding != nullptr
                                              ? aOptions.Encoding
                                              : &platform::TEncoding::UTF8WithoutPreamble();
    auto appender = std::make_shared<TQuillonFileAppender>(
        aOptions.Backups, 0, folder, TFileAppenderOptions{}, LiteralLayout(name), std::string(),
        encoding, settings);
    if (aOptions.Format == TRowFormat::JsonLines) {
        appender->OnLogRow = JsonLinesRow();
    } else {
        try {
            appender->OnLogRow = RowOfPattern(aOptions.Pattern, DEFAULT_ROW_PATTERN, aOptions.Utc,
                                              aOptions.LineBreaks);
        } catch (const std::exception& e) {
            Refuse(what, e.what());
        }
    }
    appender->SetLogLevel(aOptions.Level);
    // The folder and name as the appender builds them: a forbidden character raises here.
    try {
        (void)appender->GetLogFileName("", 0);
    } catch (const std::exception& e) {
        Refuse(what, e.what());
    }
    if (aOptions.Truncate) {
        std::error_code error;
        if (platform::PathKind(aOptions.Path) == platform::TPathKind::RegularFile) {
            std::filesystem::resize_file(FileSystemPath(aOptions.Path), 0, error);
            if (error) {
                Refuse(what, "cannot be emptied: " + error.message());
            }
        }
    }
    return appender;
}

std::shared_ptr<ILogAppender> console_output(const TConsoleLoggerOptions& aOptions) {
    TConsoleAppenderOptions options;
    options.StdErrFrom = aOptions.StdErr ? std::optional<TLogType>(TLogType::Trace) : std::nullopt;
    options.Color = aOptions.Color;
    auto appender = std::make_shared<TQuillonConsoleAppender>(options, std::string());
    appender->OnLogRow =
        RowOfPattern(aOptions.Pattern, DEFAULT_CONSOLE_PATTERN, aOptions.Utc, aOptions.LineBreaks);
    appender->SetLogLevel(aOptions.Level);
    return appender;
}

Logger make_logger(std::string_view aName,
                   const std::vector<std::shared_ptr<ILogAppender>>& aOutputs,
                   const TLoggerOptions& aOptions) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.Lock);
    return registry.MakeLocked(aName, aOutputs, aOptions);
}

Logger file_logger(std::string_view aName, const TFileLoggerOptions& aOptions) {
    return make_logger(aName, {file_output(aOptions)});
}

Logger file_logger(std::string_view aName, std::string_view aPath, bool aTruncate) {
    return file_logger(aName,
                       TFileLoggerOptions{.Path = std::string(aPath), .Truncate = aTruncate});
}

Logger rotating_logger(std::string_view aName, std::string_view aPath, std::int64_t aMaxBytes,
                       int aBackups) {
    return file_logger(
        aName,
        TFileLoggerOptions{.Path = std::string(aPath), .MaxBytes = aMaxBytes, .Backups = aBackups});
}

Logger daily_logger(std::string_view aName, std::string_view aPath, int aHour, int aMinute,
                    int aBackups) {
    return file_logger(aName, TFileLoggerOptions{.Path = std::string(aPath),
                                                 .Backups = aBackups,
                                                 .Rotation = TRotationPeriod::Daily,
                                                 .DailyHour = aHour,
                                                 .DailyMinute = aMinute});
}

Logger stdout_color_logger(std::string_view aName) {
    return make_logger(aName, {console_output()});
}

Logger stderr_color_logger(std::string_view aName) {
    return make_logger(aName, {console_output({.StdErr = true})});
}

Logger get(std::string_view aName) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.Lock);
    const auto found = registry.Loggers.find(aName);
    return found == registry.Loggers.end() ? Logger() : found->second;
}

Logger get_or_make(std::string_view aName) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.Lock);
    const auto found = registry.Loggers.find(aName);
    if (found != registry.Loggers.end()) {
        return found->second;
    }
    registry.DefaultLocked();
    return registry.MakeLocked(aName, registry.DefaultOutputs, {});
}

void drop(std::string_view aName) {
    TRegistry& registry = Registry();
    std::shared_ptr<ILogWriter> writer;
    {
        const std::lock_guard<std::mutex> lock(registry.Lock);
        if (registry.Loggers.find(aName) == registry.Loggers.end()) {
            return;
        }
        writer = registry.Writer;
    }
    // The rows it logged before are still on their way: they reach its outputs first.
    try {
        writer->Flush();
    } catch (...) {
        // An output that cannot take them now reports them as it does any row.
    }
    const std::lock_guard<std::mutex> lock(registry.Lock);
    const auto found = registry.Loggers.find(aName);
    if (found == registry.Loggers.end()) {
        return;
    }
    for (auto route = registry.Routes.begin(); route != registry.Routes.end();) {
        route->second->Leave(found->first);
        if (route->second->Serves()) {
            ++route;
            continue;
        }
        // Nobody's rows come here any more: the output, its worker and its files go.
        try {
            registry.Writer->DelAppender(route->second);
        } catch (...) {
            // A writer that cannot remove it now (a forked child) keeps it, serving nobody.
        }
        route = registry.Routes.erase(route);
    }
    registry.Loggers.erase(found);
}

Logger default_logger() {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.Lock);
    return registry.DefaultLocked();
}

void set_default_logger(Logger aLogger) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.Lock);
    registry.Default = std::move(aLogger);
}

void set_fault_handler(TFaultHandler aHandler) {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.FaultLock);
    registry.OnFault = std::move(aHandler);
}

void set_level(TLogType aLevel) {
    front_writer()->SetLogLevel(aLevel);
}

bool flush_all(std::chrono::milliseconds aTimeout) noexcept {
    try {
        front_writer()->Flush(aTimeout);
        return true;
    } catch (...) {
        return false;
    }
}

std::shared_ptr<ILogWriter> front_writer() {
    TRegistry& registry = Registry();
    const std::lock_guard<std::mutex> lock(registry.Lock);
    registry.WriterLocked();
    return registry.Writer;
}

} // namespace quillon
