#pragma once

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariantMap>

namespace tesk::ekm {

// The interface version every built-in engine reports.
constexpr int engineInterfaceVersion = 1;

// One file type the kernel knows, and the MIME types libmagic names it by.
struct FileTypeRow
{
    const char* id; // lower case; archive ids are the archive engine's names
    const char* group;
    const char* extensions; // comma-separated, lower case
    const char* description;
    QStringList mimeTypes;
};

// Every known file type, in display order.
const QList<FileTypeRow>& fileTypeTable();
// The type ids of group "A" (archives).
QStringList archiveTypeIds();

// Whether every entry of libmagic's database file at the path that names a
// MIME type prints a description on its way there (itself or an entry it
// continues): then a file whose description libmagic's entries add nothing
// to gets no MIME type from them either. False for a file this cannot read:
// of the compiled form only libmagic's version 18 layout is known, of the
// source form only a file of comments; a folder is never read.
bool magicEntriesDescribeTheirTypes(const QByteArray& path);

// libmagic's compiled database at the path narrowed to the entries that may
// name one of the MIME types: each top-level test whose chain names one of
// them (or a part of one), looks again elsewhere in the file ("indirect") or
// uses a named test that may, in the database's order, and every named test.
// Where the narrowed database names none of the types for a file, the whole
// one names none either. Empty for a file that is not libmagic's version 18
// compiled layout.
QByteArray magicEntriesNaming(const QByteArray& path, const QStringList& mimeTypes);

// The built-in file-type engine (engine type 2): libmagic's MIME detection
// with libmagic's own database, mapped through fileTypeTable(). libmagic
// handles are not thread-safe, so each thread that detects gets its own.
class FileTypeEngine
{
public:
    static QString engineId();

    // The status map: engine type, name, versions, definition time, the
    // group document as "engine_features", interface version, active.
    static QVariantMap statusMap();
    // The group document: group id -> {"description", "types": [{"id",
    // "description", "extensions"}]}.
    static QVariantMap groupDocument();

    // The detection result of the open regular file as a JSON object text;
    // types outside the table answer "Not available". Throws StoreError when
    // libmagic cannot be used.
    static QString detect(int fd);
    // The result for a MIME type and libmagic's description of the file.
    static QVariantMap resultFor(const QString& mimeType, const QString& magicDescription);
};

} // namespace tesk::ekm
