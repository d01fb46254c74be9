#pragma once

// The engine entries that the core status reply and the agent status reply
// both list: their keys, and the entry of an engine package that is not
// deployed where the reply looks.

#include "common/foundation/util/textutils.h"
#include "update/package.h"

#include <QtCore/QString>
#include <QtCore/QVariantMap>

namespace tesk::core::engineentry {

inline const QString ID_KEY = QStringLiteral("id");
inline const QString ENGINE_NAME_KEY = QStringLiteral("eng_name");
inline const QString ENGINE_VERSION_KEY = QStringLiteral("eng_ver");
inline const QString ACTIVE_KEY = QStringLiteral("active");
inline const QString ENGINE_TYPE_KEY = QStringLiteral("engine_type");
inline const QString DATABASE_VERSION_KEY = QStringLiteral("db_ver");
inline const QString DEFINITION_TIME_KEY = QStringLiteral("def_time");
inline const QString DOWNLOAD_TIME_KEY = QStringLiteral("download_time");
inline const QString ISSUES_KEY = QStringLiteral("issues");

// A time of ms since the epoch as the replies show it; empty for 0 (never).
inline QString timestampText(quint64 msecsSinceEpoch)
{
    return msecsSinceEpoch == 0 ? QString() : convertTimestampFromMsecToString(msecsSinceEpoch);
}

// Whether the package is an engine that could run but may be missing:
// packages still downloading, invalid, failed to download or disabled never
// ran anywhere, and utilities are no engines.
inline bool isDeployable(const update::Package& package)
{
    using update::PackageState;
    return package.state != PackageState::downloading && package.state != PackageState::content_invalid
        && package.state != PackageState::download_failed && package.state != PackageState::disabled
        && package.type != QLatin1String("util");
}

// The inactive entry of a package whose engine is not deployed.
inline QVariantMap notDeployedEntry(const update::Package& package)
{
    return {
        {ID_KEY, package.engineId},
        {ENGINE_NAME_KEY, package.name},
        {ENGINE_VERSION_KEY, package.version},
        {ACTIVE_KEY, false},
        {ENGINE_TYPE_KEY, package.type},
        {DATABASE_VERSION_KEY, QString()},
        {DEFINITION_TIME_KEY, QString()},
    };
}

} // namespace tesk::core::engineentry
