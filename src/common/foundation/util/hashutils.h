#pragma once

#include <QtCore/QCryptographicHash>
#include <QtCore/QString>

class QFile;
class QIODevice;

namespace tesk {

// Digests as lower-case hexadecimal text. Reentrant; callable from any thread.

// Digest of the text's UTF-8 bytes.
QString hashString(const QString& text, QCryptographicHash::Algorithm algorithm);
// Opens the device (not yet open) read-only, digests all of its data in
// chunks and closes it. `name` identifies the device in the messages of the
// tesk::Exception thrown when it cannot be opened or read; after a read
// failure the device is left open.
QString hashDevice(QIODevice* device, const QString& name, QCryptographicHash::Algorithm algorithm);
// The same, named by the file's own name.
QString hashDevice(QFile* file, QCryptographicHash::Algorithm algorithm);
// The same for the file at the path.
QString hashFile(const QString& path, QCryptographicHash::Algorithm algorithm);
// Whether the text, lower-cased, is an MD5, SHA-1 or SHA-256 digest.
bool isValidHash(const QString& text);
// Whether the two secrets or digests are equal, in a time that depends on
// their length only, so a wrong guess tells nothing about the right one.
bool equalInConstantTime(const QByteArray& a, const QByteArray& b);

} // namespace tesk
