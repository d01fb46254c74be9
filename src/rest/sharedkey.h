#pragma once

#include "common/foundation/exception.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace tesk::rest {

// The shared secret that keys the ciphers of the database's stores, so that
// every core instance of one database reads what another wrote. It holds the
// key as Base64 text.
inline const QString SHARED_KEY_SECRET = QStringLiteral("setup_info_key");
// The bytes of a key: a DataEncrypter's three key parts.
inline constexpr int SHARED_KEY_SIZE = 24;

// The key that the stored secret text holds. Throws tesk::Exception (code 0)
// when it decodes to fewer than SHARED_KEY_SIZE bytes. Pure; any thread.
inline QByteArray sharedKeyFromSecret(const QString& stored)
{
    const QByteArray key = QByteArray::fromBase64(stored.toLatin1());
    if (key.size() < SHARED_KEY_SIZE)
        throw Exception(QStringLiteral("Stored secret '%1' is not a key").arg(SHARED_KEY_SECRET), 0);
    return key.left(SHARED_KEY_SIZE);
}

} // namespace tesk::rest
