#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QVariant>

#include <libpq-fe.h>

namespace tesk::dbpg {

// Turns the text-format values of a result into Qt values by column type:
// smallint/integer -> int, bigint -> qlonglong, boolean -> bool,
// real/double/numeric -> double, bytea -> QByteArray, json/jsonb -> the JSON
// value as QVariant, timestamp/timestamptz -> QDateTime in UTC (to the
// millisecond), NULL -> invalid QVariant, anything else -> QString.
class ResultConverter
{
public:
    // Every row of the result, each a list of column values in column order.
    static QVariantList rows(const PGresult* result);
    // One non-null value as the server sent it.
    static QVariant value(Oid type, const char* text, int length);
    // Parses the server's ISO timestamp text (session time zone UTC); false for
    // texts QDateTime cannot hold (infinity, BC dates).
    static bool parseTimestamp(const QByteArray& text, QDateTime* result);
};

} // namespace tesk::dbpg
