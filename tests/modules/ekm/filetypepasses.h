#pragma once

// The file-type answer as the engine gave it with two full passes of libmagic,
// which its tests and its benchmark compare the engine's detection with.

#include "modules/ekm/filetypeengine.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QString>

#include <magic.h>

#include <unistd.h>

namespace tesk::ekm::test {

// The answer for the open file with libmagic's handle (of its whole
// database): the MIME type, then the description of a known type; an empty
// text where libmagic fails.
inline QString twoPassAnswer(magic_t cookie, int fd)
{
    const auto pass = [&](int flags) {
        const char* text =
            ::lseek(fd, 0, SEEK_SET) == 0 && magic_setflags(cookie, flags) == 0 ? magic_descriptor(cookie, fd) : nullptr;
        return text ? QString::fromLocal8Bit(text) : QString();
    };
    const QString mimeType = pass(MAGIC_MIME_TYPE);
    bool known = false;
    for (const FileTypeRow& row : fileTypeTable())
        known = known || row.mimeTypes.contains(mimeType);
    const QVariantMap result = FileTypeEngine::resultFor(mimeType, known ? pass(MAGIC_NONE) : QString());
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(result)).toJson(QJsonDocument::Compact));
}

} // namespace tesk::ekm::test
