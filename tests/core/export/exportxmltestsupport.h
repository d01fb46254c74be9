#pragma once

// What the STIX and CybOX tests share: a writer set up as the export
// driver's, and the checks of a written document.

#include "core/scandb/scanrequest.h"

#include <QtCore/QBuffer>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryFile>
#include <QtCore/QXmlStreamReader>
#include <QtCore/QXmlStreamWriter>

#include <memory>

namespace exporttest {

// A writer over a buffer, indenting by one space per level. Qt's indenting
// puts a line feed before the first element and none after the last.
struct BufferWriter
{
    BufferWriter()
    {
        buffer.open(QIODevice::WriteOnly);
        writer.setDevice(&buffer);
        writer.setAutoFormatting(true);
        writer.setAutoFormattingIndent(1);
    }

    QString text() const { return QString::fromUtf8(buffer.data()); }

    QBuffer buffer;
    QXmlStreamWriter writer;
};

// Empty when xmllint finds the document well-formed, otherwise its report.
inline QString xmllintErrors(const QByteArray& document)
{
    const QString xmllint = QStandardPaths::findExecutable(QStringLiteral("xmllint"));
    if (xmllint.isEmpty())
        return QStringLiteral("xmllint is not installed");
    QTemporaryFile file;
    if (!file.open() || file.write(document) != document.size() || !file.flush())
        return QStringLiteral("could not write the document");
    QProcess process;
    process.start(xmllint, {QStringLiteral("--noout"), file.fileName()});
    if (!process.waitForFinished(60000))
        return QStringLiteral("xmllint did not finish");
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return QString::fromUtf8(process.readAllStandardError()) + QStringLiteral(" (exit code %1)").arg(process.exitCode());
    return QString();
}

// The texts of every element of that name, in document order, as an XML
// reader returns them; a parse error is returned as the one text.
inline QStringList elementTexts(const QByteArray& document, const QString& name)
{
    QStringList texts;
    QXmlStreamReader reader(document);
    // Fragments use prefixes their enclosing package declares.
    reader.setNamespaceProcessing(false);
    while (reader.readNext() != QXmlStreamReader::Invalid && !reader.atEnd()) {
        if (reader.isStartElement() && reader.qualifiedName() == name)
            texts.append(reader.readElementText());
    }
    if (reader.hasError())
        return {QStringLiteral("parse error: ") + reader.errorString()};
    return texts;
}

// The values of one attribute of every element of that name, in document order.
inline QStringList attributeValues(const QByteArray& document, const QString& element, const QString& attribute)
{
    QStringList values;
    QXmlStreamReader reader(document);
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.qualifiedName() == element)
            values.append(reader.attributes().value(attribute).toString());
    }
    return values;
}

inline tesk::core::ScanRequest sampleRequest(const QString& dataId)
{
    tesk::core::ScanRequest request;
    request.dataId = dataId;
    request.md5 = QStringLiteral("d41d8cd98f00b204e9800998ecf8427e");
    request.sha1 = QStringLiteral("da39a3ee5e6b4b0d3255bfef95601890afd80709");
    request.sha256 = QStringLiteral("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    request.displayName = QStringLiteral("invoice.pdf");
    request.receiveDataTimestamp = 1700000000123;
    request.verdict = tesk::Verdict::Infected;
    request.source = QStringLiteral("10.0.0.1");
    request.rule = QStringLiteral("Default");
    request.instanceName = QStringLiteral("core-a");
    return request;
}

} // namespace exporttest
