#pragma once

// A held external scanner for the road tests (EXTERNAL_PROGRAMS_DIR is the
// core tests' own).

#include "scanharness.h"

#include "rest/baseconfig.h"

#include <QtCore/QFile>

namespace coretest {

// Scans a test can hold: every scan under a rule of ruleSettings() passes an
// external scanner that answers clean once the flag file exists (after a
// minute at the latest), so removing the file holds the scans. Released at
// first; configure() once the road has started.
class HeldScans
{
public:
    explicit HeldScans(QString flagFile)
        : m_flag(std::move(flagFile))
    {
        release();
    }

    static QVariantMap ruleSettings()
    {
        return {{QStringLiteral("external_scanner.engines"), QStringList{QStringLiteral("hash-hold")}}};
    }
    void configure(ScanHarness& road) const
    {
        road.callers->store.setConfigurationWithoutSavingDb(
            tesk::rest::EXTERNAL_SCANNERS_CONFIG_PATH,
            {{"external_scanners",
              QVariantList{QVariantMap{{"id", "1"},
                                       {"name", "held"},
                                       {"command", QString(QStringLiteral(EXTERNAL_PROGRAMS_DIR "/hold.sh ") + m_flag)},
                                       {"cmd_hash", "hash-hold"}}}}});
    }
    void release() const { QFile(m_flag).open(QIODevice::WriteOnly); }
    void hold() const { QFile::remove(m_flag); }

private:
    const QString m_flag;
};

} // namespace coretest
