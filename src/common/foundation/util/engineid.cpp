/*
 * Reduces engine ids to a form without their numeric parts and matches them against names with a
 * placeholder. Normal forms are kept in one map shared by all threads under a reader-writer lock.
 */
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

    // Worked out without a lock held; two threads may both do it for one id, and the second insert
    // stores the same value again.
    const QString normal = QString(engineId).replace(engineIdVersionPattern(), QStringLiteral("_"));

    const std::unique_lock writer(engineIdMapLockUtil);
    engineIdMapUtil.insert(engineId, normal);
    return normal;
}

bool compareEngineIds(QString first, QString second)
{
    return getEngineId(std::move(first)) == getEngineId(std::move(second));
}

bool engineIdNamedBy(const QString& named, const QString& engineId)
{
    if (!named.contains(ANY_INTERFACE_NUMBER))
        return named == engineId;
    // x_*_linux splits into x and linux; each is escaped, then joined to x_[0-9]+_linux.
    QStringList parts = named.split(ANY_INTERFACE_NUMBER);
    for (QString& part : parts)
        part = QRegularExpression::escape(part);
    const QRegularExpression pattern(QRegularExpression::anchoredPattern(parts.join(QStringLiteral("_[0-9]+_"))));
    return pattern.match(engineId).hasMatch();
}

} // namespace tesk
