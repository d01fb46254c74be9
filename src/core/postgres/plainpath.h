#pragma once

#include <QtCore/QRegularExpression>
#include <QtCore/QString>

namespace tesk::core::postgres {

// Paths go into a shell script that root runs and into the server's
// configuration between single quotes: only absolute paths of plain path
// characters may pass, so that no path can add a command or a setting.
inline bool isPlainPath(const QString& path)
{
    static const QRegularExpression plain(QStringLiteral("^/[A-Za-z0-9._/+@:,~-]*$"));
    return plain.match(path).hasMatch();
}

} // namespace tesk::core::postgres
