#pragma once

#include <QtCore/QSet>
#include <QtCore/QString>

// The error codes of entity checks and entity writes. Each is the whole error
// text of a refusal; any other non-empty text is a message for the user.
namespace tesk::rest {

namespace entityerror {

// A required key is absent from new data.
inline const QString MISSING = QStringLiteral("MISSING");
// A value is empty, or a check refused without naming a code.
inline const QString EMPTY = QStringLiteral("EMPTY");
// The database refused a duplicate.
inline const QString UNIQUE = QStringLiteral("UNIQUE");
// A database command gave nothing to work with.
inline const QString NOTEXISTS = QStringLiteral("NOTEXISTS");
// A key the validator does not allow, or a database error with text.
inline const QString INTERNAL = QStringLiteral("INTERNAL");
// A value of the wrong type or with a forbidden character.
inline const QString INVALID = QStringLiteral("INVALID");
// A value of an acceptable type in the wrong form.
inline const QString INVALID_FORMAT = QStringLiteral("INVALID FORMAT");
// A list with a number of elements the field does not allow.
inline const QString SIZE = QStringLiteral("SIZE");
// A change the record does not allow; not one of POSSIBLE_ERRORS, so callers
// report it apart from them.
inline const QString FORBIDDEN = QStringLiteral("FORBIDDEN");

} // namespace entityerror

inline const QSet<QString> POSSIBLE_ERRORS{entityerror::MISSING, entityerror::EMPTY, entityerror::UNIQUE,
    entityerror::NOTEXISTS, entityerror::INTERNAL, entityerror::INVALID, entityerror::INVALID_FORMAT,
    entityerror::SIZE};

} // namespace tesk::rest
