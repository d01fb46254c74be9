/*
 * Cuts a YAML stream into documents by looking only at how each line begins, without parsing it.
 * Skipping n documents with readUntilDocument() lets readStreamedYamlDocument() take the one after
 * them.
 */
#include "common/foundation/util/yamlstream.h"

#include <QtCore/QIODevice>

namespace tesk {

namespace {

bool startsDocument(const QByteArray& line)
{
    return line.startsWith("---");
}

bool endsDocument(const QByteArray& line)
{
    return line.startsWith("...");
}

} // namespace

QByteArray readStreamedYamlDocument(QIODevice* device)
{
    QByteArray document;
    for (;;) {
        const QByteArray line = device->readLine();
        // Nothing read although the device is not at its end: it failed.
        if (line.isEmpty())
            break;
        if (!document.isEmpty() || startsDocument(line))
            document += line;
        if (endsDocument(line) || device->atEnd())
            break;
    }
    return document;
}

QByteArray readUntilDocument(QIODevice* device, int n)
{
    QByteArray read;
    int documents = 0;
    while (documents < n && !device->atEnd()) {
        const QByteArray line = device->readLine();
        // A blank line would still hold its line feed, so empty means nothing was read; going on
        // could loop forever.
        if (line.isEmpty())
            break;
        read += line;
        if (endsDocument(line))
            ++documents;
    }
    return read;
}

} // namespace tesk
