#pragma once

#include <QtCore/QDir>
#include <QtCore/QVariantMap>

namespace testsupport {

// The set-up map of our engine-kernel module with its resource, work and
// engine folders under the folder, four workers.
inline QVariantMap ekmSetupMap(const QString& folder)
{
    const QDir dir(folder);
    return {{QStringLiteral("resource_root_path"), QString(dir.filePath(QStringLiteral("resources")) + QLatin1Char('/'))},
            {QStringLiteral("working_directory"), folder},
            {QStringLiteral("engine_root_path"), dir.filePath(QStringLiteral("engines"))},
            {QStringLiteral("parallel_counts"), 4},
            {QStringLiteral("custom_parallel_counts"), QVariantMap()}};
}

} // namespace testsupport
