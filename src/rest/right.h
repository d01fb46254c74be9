#pragma once

#include <QtCore/QMap>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::rest {

// A rights map: each right's name to the operations permitted on it, in the
// order given (duplicates kept). Names and operations are case-sensitive.
using Rights = QMap<QString, QStringList>;

// The operation of a right that opens other users' items.
inline const QString ANYONE_SCOPE = QStringLiteral("anyone");

// The operations a role may be granted on a right.
inline const QSet<QString> AVAILABLE_METHODS{QStringLiteral("read"), QStringLiteral("write"),
                                             QStringLiteral("selfonly"), ANYONE_SCOPE};

// The right over scan results and the scan history; "selfonly" limits it
// to the caller's own requests, "anyone" opens other users' requests.
inline const QString FETCH_RIGHT = QStringLiteral("fetch");
// The right to download processed outputs (sanitized and watermarked
// files): held at all, own files; with "anyone", other users' too.
inline const QString DOWNLOAD_RIGHT = QStringLiteral("download");

// The conversions and the coverage test are pure; any thread.

// True when every required right is held with a non-empty list of
// operations that holds every required operation. Nothing required is
// always covered.
bool allRightsSatisified(const Rights& required, const Rights& held);
// The variant form of the REST records: each right to a string list.
QVariantMap rightsToQVariant(const Rights& rights);
// Reads the variant form: a value that is no list of texts gives an empty
// list (a single text counts as a list of one).
Rights rightsFromQVariant(const QVariantMap& rights);
// Reads the JSON text the role store keeps; text that is not a JSON object
// gives an empty map.
Rights stringToRights(const QString& text);

} // namespace tesk::rest
