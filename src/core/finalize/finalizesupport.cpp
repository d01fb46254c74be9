#include "core/finalize/finalizesupport.h"

#include "core/intake/filenames.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>

namespace tesk::core {

QString decodedFileName(const QVariantMap& variables)
{
    return decodedFileName(variables.value(FILE_NAME_HEADER_VARIABLE).toString());
}

quint64 elapsedSince(quint64 startMs)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (startMs == 0 || qint64(startMs) > now)
        return 0;
    return quint64(now - qint64(startMs));
}

} // namespace tesk::core
