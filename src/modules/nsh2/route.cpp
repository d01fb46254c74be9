#include "route.h"

#include "common/extension/nsh2wire.h"

#include <QtCore/QRandomGenerator>

namespace tesk::nsh2 {

namespace {

Route refused(int status)
{
    Route route;
    route.refusal = status;
    return route;
}

} // namespace

bool isFileId(const QString& text)
{
    if (text.size() != FileIdLength)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

QString newFileId()
{
    quint32 words[FileIdLength / 8];
    QRandomGenerator::system()->fillRange(words);
    QString id;
    id.reserve(FileIdLength);
    for (const quint32 word : words)
        id += QStringLiteral("%1").arg(word, 8, 16, QLatin1Char('0'));
    return id;
}

Route parseRoute(const QString& url, const QString& method)
{
    if (url == route::file())
        return method == QLatin1String("POST") ? Route{RouteKind::Upload, {}, 0} : refused(405);

    RouteKind kind = RouteKind::Refused;
    QString id;
    if (url.startsWith(route::fileOf())) {
        id = url.mid(route::fileOf().size());
        if (method == QLatin1String("GET"))
            kind = RouteKind::Download;
        else if (method == QLatin1String("HEAD"))
            kind = RouteKind::Size;
        else if (method == QLatin1String("DELETE"))
            kind = RouteKind::Remove;
    } else if (url.startsWith(route::quarantineOf())) {
        id = url.mid(route::quarantineOf().size());
        if (method == QLatin1String("POST"))
            kind = RouteKind::Quarantine;
    } else {
        return refused(404);
    }
    // The id is judged first, so no text that is not one reaches a path.
    if (!isFileId(id))
        return refused(400);
    if (kind == RouteKind::Refused)
        return refused(405);
    return {kind, id, 0};
}

} // namespace tesk::nsh2
