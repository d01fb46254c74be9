#include "common/foundation/util/engineid.h"

#include <QtCore/QMap>
#include <QtCore/QRegularExpression>

#include <mutex>
#include <shared_mutex>

namespace tesk {

namespace {

// Engine ids come from the installed engines: a small, fixed set.
QMap<QString, QString> engineIdMapUtil;
std::shared_mutex engineIdMapLockUtil;

} // namespace

const QRegularExpression& engineIdVersionPattern()
{
    static const QRegularExpression pattern(QStringLiteral("_\\d+_"));
    return pattern;
}

QString getEngineId(QString engineId)
{
    {
        const std::shared_lock reader(engineIdMapLockUtil);
        const auto it = engineIdMapUtil.constFind(engineId);
        if (it != engineIdMapUtil.constEnd())
            return it.value();
    }

    const QString normal = QString(engineId).replace(engineIdVersionPattern(), QStringLiteral("_"));

    const std::unique_lock writer(engineIdMapLockUtil);
    engineIdMapUtil.insert(engineId, normal);
    return normal;
}

bool compareEngineIds(QString first, QString second)
{
    return getEngineId(std::move(first)) == getEngineId(std::move(second));
}

} // namespace tesk
