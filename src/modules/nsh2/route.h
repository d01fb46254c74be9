#pragma once

#include <QtCore/QString>

namespace tesk::nsh2 {

// What a request's path and method ask of the shared folder. Pure; any thread.
enum class RouteKind {
    Upload,     // POST "/file"
    Download,   // GET "/file/<id>"
    Size,       // HEAD "/file/<id>"
    Remove,     // DELETE "/file/<id>"
    Quarantine, // POST "/quarantine/<id>"
    Refused,    // answered with refusal alone
};

struct Route
{
    RouteKind kind = RouteKind::Refused;
    // Checked against the id pattern; empty for Upload and Refused.
    QString fileId;
    // The status a Refused route answers: 400 for an id that is not one of
    // ours, 404 for another path, 405 for another method.
    int refusal = 0;
};

// An id is exactly 64 lower-case hexadecimal characters; only such ids and
// the ones newFileId() makes ever name a path.
bool isFileId(const QString& text);
// 64 random lower-case hexadecimal characters from the system's source.
QString newFileId();

Route parseRoute(const QString& url, const QString& method);

} // namespace tesk::nsh2
