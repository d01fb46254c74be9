#pragma once

#include <QtCore/QMetaObject>
#include <QtCore/QString>
#include <QtCore/QVariant>

namespace tesk {

// Small formatting helpers; none keeps state and all may run on any thread.

// "yyyy-MM-ddTHH:mm:ss.zzzZ": the time-stamp format of replies and exports.
QString getTimestampFormat();
// The instant (milliseconds since the Unix epoch) in UTC in that format.
QString convertTimestampFromMsecToString(quint64 msecsSinceEpoch);

// Short form of a count: "999", "12.5", "1.5K", "2.5M", ... up to "E".
QString thousandSuffixes(float& value);
// Short form of a byte count: "1023 B", "1.5 KB", "1 MB", ... up to "TB".
QString sizeBytesToHumanReadable(quint64 bytes);
// Upper-cases the first character of every blank-separated word and joins
// the words with single blanks.
QString toUpperFirst(const QString& text);
// Replaces every "<" by "&lt;".
void sanitizeXSS(QString& text);
// The key of the value in the named enum of the meta-object; empty when
// either is unknown.
QString enumToString(const QMetaObject& metaObject, int value, const char* enumName);
// Whether the variant's type (not its content) converts to double; a
// string never counts.
bool isNumber(const QVariant& value);
// The JSON error text of a refused deletion; the message is inserted as it is.
QString createDeleteErrorJson(int code, const QString& message);
// The form of a client-supplied text fit for messages and logs: the text
// itself up to 255 characters (UTF-16 code units), otherwise its first 124,
// "..." and its last 128, 255 in all. Written into out.
void redactString(const QString& text, QString& out);
// The text with every control character (below U+0020, DEL and U+0080 to
// U+009F) written as an escape ("\t", "\n", "\r", else "\x" and two
// lower-case hexadecimal digits), so that a client-supplied name can neither
// start or forge a line of a log output nor steer the terminal that shows it.
// Everything else, backslashes too, stays as it is.
QString escapeControlCharacters(const QString& text);
// A request header's text as the request lines log it: percent-decoded as
// UTF-8 when asked, an address's user name and password dropped
// (withoutAddressUserInfo), its control characters escaped (a decoded name
// may hold a line break), then shortened by redactString().
QString requestHeaderForLog(const QString& text, bool decode);
// The form of a name a client typed (a login name, say) fit for a log
// parameter: its first maxLength characters (a character beyond the BMP
// counts once and is never split), then "..." when there were more; a
// backslash and a quote of either kind preceded by a backslash, and every
// character that prints nothing (controls, NEL, format characters such as
// the direction overrides, line and paragraph separators) written as an
// escape ("\t", "\x85", "\u202e", "\U000e0001"), so that the text cannot end
// its parameter, start a line or hide what it says.
QString clientTextForLog(const QString& text, qsizetype maxLength);

} // namespace tesk
