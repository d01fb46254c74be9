/*
 * Puts the PDF into a temporary file, has pdftotext write its text to standard output, and returns
 * that decoded as UTF-8.
 */
#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>

namespace reporttest {

// The text pdftotext (with the options given) reads from the PDF; empty
// when it cannot.
inline QString pdfText(const QByteArray& pdf, const QStringList& options = {QStringLiteral("-q")})
{
    QTemporaryDir folder;
    QFile file(folder.filePath(QStringLiteral("read.pdf")));
    if (!folder.isValid() || !file.open(QIODevice::WriteOnly) || file.write(pdf) != pdf.size())
        return {};
    // Closing flushes the buffered bytes, so the other process reads the complete file.
    file.close();
    QProcess reader;
    reader.start(QStandardPaths::findExecutable(QStringLiteral("pdftotext")),
                 options + QStringList{file.fileName(), QStringLiteral("-")});
    // A missing program ends here too, because a process that never started cannot finish.
    if (!reader.waitForFinished(60000) || reader.exitCode() != 0)
        return {};
    return QString::fromUtf8(reader.readAllStandardOutput());
}

} // namespace reporttest
