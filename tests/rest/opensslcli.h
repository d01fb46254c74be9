#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>

#include <gtest/gtest.h>

namespace testsupport {

// The key with bit 0 of every byte set so that each byte has odd parity, as
// DES keys are stored.
inline QByteArray withOddParity(QByteArray key)
{
    for (char& byte : key) {
        const unsigned char high = static_cast<unsigned char>(byte) & 0xfe;
        const bool evenHigh = __builtin_popcount(high) % 2 == 0;
        byte = static_cast<char>(high | (evenHigh ? 1 : 0));
    }
    return key;
}

// Runs the OpenSSL command-line tool as an independent reference of the
// stored cipher: des-ede3-cfb8 with the 24-byte key and its first 8 bytes as
// IV. Fails the test when the tool is missing or refuses.
inline QByteArray opensslDes3Cfb8(const QByteArray& input, const QByteArray& key, bool decrypt)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (program.isEmpty()) {
        ADD_FAILURE() << "the openssl command-line tool is not installed (Debian package openssl)";
        return QByteArray();
    }
    QStringList arguments{QStringLiteral("enc"),
                          decrypt ? QStringLiteral("-d") : QStringLiteral("-e"),
                          QStringLiteral("-des-ede3-cfb8"),
                          QStringLiteral("-K"),
                          QString::fromLatin1(key.toHex()),
                          QStringLiteral("-iv"),
                          QString::fromLatin1(key.left(8).toHex())};
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(10000)) {
        ADD_FAILURE() << "openssl did not start: " << process.errorString().toStdString();
        return QByteArray();
    }
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(10000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        ADD_FAILURE() << "openssl failed: " << process.readAllStandardError().toStdString();
        return QByteArray();
    }
    return process.readAllStandardOutput();
}

} // namespace testsupport
