#pragma once

#include "core/yara/yararulesfeature.h"
#include "support/manualclock.h"

#include <QtCore/QStringList>

namespace tesk::core {

// Reaches the store's clock.
class YaraRulesFeatureTestAccess
{
public:
    static std::shared_ptr<std::atomic<qint64>> installClock(YaraRulesFeature& store, qint64 start)
    {
        return testsupport::installManualClock(store.clock, start);
    }
};

} // namespace tesk::core

namespace yaratest {

// The sources as "source|type|state", with "|last update" when asked, in their order.
inline QStringList sourceRows(const QList<tesk::core::YaraSource>& sources, bool withTime = false)
{
    QStringList rows;
    for (const tesk::core::YaraSource& source : sources) {
        QString row = source.source + QLatin1Char('|') + source.type + QLatin1Char('|') + source.state;
        if (withTime)
            row += QLatin1Char('|') + QString::number(source.lastUpdate);
        rows.append(row);
    }
    return rows;
}

} // namespace yaratest
