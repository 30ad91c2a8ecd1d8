#include "quillon/core/internal/TagLevels.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quillon {

namespace {

std::string_view Trim(std::string_view aText) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!aText.empty() && blank(aText.front())) {
        aText.remove_prefix(1);
    }
    while (!aText.empty() && blank(aText.back())) {
        aText.remove_suffix(1);
    }
    return aText;
}

bool SameText(std::string_view aText, std::string_view aLowerName) {
    if (aText.size() != aLowerName.size()) {
        return false;
    }
    for (std::size_t i = 0; i < aText.size(); ++i) {
        char c = aText[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != aLowerName[i]) {
            return false;
        }
    }
    return true;
}

std::optional<TLogType> LevelNamed(std::string_view aName) {
    if (SameText(aName, "debug")) {
        return TLogType::Debug;
    }
    if (SameText(aName, "info")) {
        return TLogType::Info;
    }
    if (SameText(aName, "warning") || SameText(aName, "warn")) {
        return TLogType::Warning;
    }
    if (SameText(aName, "error")) {
        return TLogType::Error;
    }
    return std::nullopt;
}

std::string_view LevelName(TLogType aLevel) {
    switch (aLevel) {
    case TLogType::Debug:
        return "debug";
    case TLogType::Info:
        return "info";
    case TLogType::Warning:
        return "warning";
    case TLogType::Error:
        return "error";
    }
    return "?";
}

std::string Quoted(std::string_view aText) {
    return "\"" + std::string(aText) + "\"";
}

} // namespace

// ---------------------------------------------------------------------------------------------
// TTagLevels

void TTagLevels::Set(std::string_view aTag, TLogType aLevel) {
    std::unique_lock<std::shared_mutex> lock(FLock);
    auto found = FLevels.find(aTag);
    if (found != FLevels.end()) {
        found->second = aLevel;
    } else {
        FLevels.emplace(std::string(aTag), aLevel);
    }
    FAny.store(true, std::memory_order_release);
}

TLogType TTagLevels::Lookup(std::string_view aTag, TLogType aDefault) const {
    std::shared_lock<std::shared_mutex> lock(FLock);
    auto found = FLevels.find(aTag);
    return found != FLevels.end() ? found->second : aDefault;
}

// ---------------------------------------------------------------------------------------------
// QUILLON_LEVEL

TLevelSetting ParseLevelSetting(std::string_view aValue) {
    TLevelSetting setting;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = aValue.find(',', start);
        const std::string_view raw = aValue.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        const std::string_view entry = Trim(raw);
        const std::size_t equals = entry.find('=');
        if (entry.empty()) {
            if (!Trim(aValue).empty()) {
                setting.Problems.push_back("an empty entry");
            }
        } else if (equals == std::string_view::npos) {
            if (auto level = LevelNamed(entry)) {
                if (setting.Level) {
                    setting.Problems.push_back("a second level " + Quoted(entry) +
                                               " (the last one counts)");
                }
                setting.Level = level;
            } else {
                setting.Problems.push_back("unknown level " + Quoted(entry));
            }
        } else {
            const std::string_view tag = Trim(entry.substr(0, equals));
            const std::string_view name = Trim(entry.substr(equals + 1));
            auto level = LevelNamed(name);
            if (tag.empty()) {
                setting.Problems.push_back("no tag in " + Quoted(entry));
            } else if (!level) {
                setting.Problems.push_back("unknown level " + Quoted(name) + " in " +
                                           Quoted(entry));
            } else {
                setting.TagLevels.emplace_back(std::string(tag), *level);
            }
        }
        if (comma == std::string_view::npos) {
            break;
        }
        start = comma + 1;
    }
    return setting;
}

std::string DescribeLevelSetting(const TLevelSetting& aSetting) {
    std::string text;
    if (aSetting.Level) {
        text = LevelName(*aSetting.Level);
    }
    for (const auto& [tag, level] : aSetting.TagLevels) {
        if (!text.empty()) {
            text += ", ";
        }
        text += tag;
        text += '=';
        text += LevelName(level);
    }
    return text.empty() ? "nothing" : text;
}

TLevelSetting EnvironmentLevelSetting() {
    const char* value = std::getenv("QUILLON_LEVEL"); // NOLINT(concurrency-mt-unsafe)
    if (value == nullptr || Trim(value).empty()) {
        return {};
    }
    TLevelSetting setting = ParseLevelSetting(value);
    if (!setting.Problems.empty()) {
        // Every writer built under the same value would say the same: say it once.
        static std::mutex reportLock;
        static std::string reported;
        std::lock_guard<std::mutex> lock(reportLock);
        if (reported != value) {
            reported = value;
            std::string problems;
            for (const auto& problem : setting.Problems) {
                problems += problems.empty() ? "" : "; ";
                problems += problem;
            }
            std::fprintf(stderr, "quillon: QUILLON_LEVEL=\"%s\": %s; understood: %s\n", value,
                         problems.c_str(), DescribeLevelSetting(setting).c_str());
        }
    }
    return setting;
}

} // namespace quillon
