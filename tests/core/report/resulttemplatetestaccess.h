#pragma once

#include "core/report/resulttemplateblocks.h"

#include "common/foundation/config/configtestsupport.h"
#include "core/config/coreconfigloader.h"

#include <QtCore/QSettings>

#include <functional>
#include <memory>

namespace tesk::core {

class SaveResultTemplateLogBlockTestAccess
{
public:
    // Runs of "SaveResultTemplateLog" compute their codes for this time;
    // set before a run reads it, and left empty (the system clock) again.
    class ScopedClock
    {
    public:
        explicit ScopedClock(qint64 unixSeconds)
        {
            SaveResultTemplateLogBlock::clock() = [unixSeconds] { return unixSeconds; };
        }
        ~ScopedClock() { SaveResultTemplateLogBlock::clock() = nullptr; }
        ScopedClock(const ScopedClock&) = delete;
        ScopedClock& operator=(const ScopedClock&) = delete;
    };
};

} // namespace tesk::core

namespace reporttest {

// The key of RFC 6238's SHA-256 vectors as Base32 text.
inline const char* const TOTP_KEY = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQGEZA";

// A core configuration file whose "internal/totp_key_file" names keyFile;
// the loader keeps it.
inline std::unique_ptr<tesk::core::CoreConfigLoader> totpLoader(testsupport::IniFiles& files, const QString& keyFile)
{
    const QString ini = files.writeNew("[internal]\ntotp_key_file=" + keyFile.toUtf8() + '\n');
    return std::make_unique<tesk::core::CoreConfigLoader>(QSettings(ini, QSettings::IniFormat), ini);
}

} // namespace reporttest
