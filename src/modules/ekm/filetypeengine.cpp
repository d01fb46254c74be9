#include "filetypeengine.h"

#include "resourcestore.h"

#include "common/extension/ekmwire.h"

#include <QtCore/QDateTime>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <magic.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <vector>
#include <unistd.h>

namespace tesk::ekm {

namespace {

const QString notAvailable = QStringLiteral("Not available");

struct GroupRow
{
    const char* id;
    const char* description;
};

const QList<GroupRow>& groups()
{
    static const QList<GroupRow> rows{
        {"A", "Archives"},   {"D", "Documents"}, {"E", "Executables"},
        {"I", "Images"},     {"M", "Media"},     {"T", "Text files"},
    };
    return rows;
}

// Whether that holds for every database libmagic loads by default.
bool defaultEntriesDescribeTheirTypes()
{
    static const bool holds = [] {
        const char* paths = magic_getpath(nullptr, 0);
        if (!paths)
            return false;
        const QList<QByteArray> parts = QByteArray(paths).split(':');
        return std::all_of(parts.cbegin(), parts.cend(), [](const QByteArray& part) {
            const QByteArray compiled = part.endsWith(".mgc") ? part : part + ".mgc";
            return magicEntriesDescribeTheirTypes(QFileInfo::exists(QString::fromLocal8Bit(compiled)) ? compiled : part);
        });
    }();
    return holds;
}

// libmagic's handles, one per thread that detects; each loads the
// database libmagic was built with.
struct MagicHandle
{
    magic_t cookie = magic_open(MAGIC_NONE);
    bool loaded = cookie && magic_load(cookie, nullptr) == 0;
    ~MagicHandle()
    {
        if (cookie)
            magic_close(cookie);
    }
};

MagicHandle& threadHandle()
{
    thread_local MagicHandle handle;
    return handle;
}

QString magicError(magic_t cookie)
{
    const char* text = cookie ? magic_error(cookie) : nullptr;
    return text ? QString::fromLocal8Bit(text) : QStringLiteral("out of memory");
}

// What libmagic says about the file with the flags; libmagic reads from the
// descriptor's current offset, so it is rewound first.
QString describe(magic_t cookie, int fd, int flags)
{
    if (::lseek(fd, 0, SEEK_SET) != 0 || magic_setflags(cookie, flags) != 0)
        throw StoreError{QStringLiteral("Could not detect the file type: %1").arg(magicError(cookie))};
    const char* text = magic_descriptor(cookie, fd);
    if (!text)
        throw StoreError{QStringLiteral("Could not detect the file type: %1").arg(magicError(cookie))};
    return QString::fromLocal8Bit(text);
}

// Whether the file's first bytes hold no NUL, as text's do; a read that
// fails says no, and the detection itself tells what failed.
bool mayBeText(int fd)
{
    char head[4096];
    const ssize_t n = ::pread(fd, head, sizeof(head), 0);
    return n >= 0 && !std::memchr(head, '\0', size_t(n));
}

bool isKnown(const QString& mimeType)
{
    return std::any_of(fileTypeTable().cbegin(), fileTypeTable().cend(),
                       [&](const FileTypeRow& row) { return row.mimeTypes.contains(mimeType); });
}

} // namespace

bool magicEntriesDescribeTheirTypes(const QByteArray& path)
{
    constexpr qsizetype recordSize = 376;
    constexpr qsizetype descriptionAt = 160;
    constexpr qsizetype descriptionSize = 64;
    constexpr qsizetype mimeAt = 224;
    constexpr quint32 fileMagic = 0xF11E041C;
    QFile file(QString::fromLocal8Bit(path));
    if (QFileInfo(file).isDir() || !file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = file.readAll();
    quint32 header[2] = {0, 0};
    if (data.size() >= qsizetype(sizeof(header)))
        std::memcpy(header, data.constData(), sizeof(header));
    if (header[0] != fileMagic) {
        // A database in source form holds no entry when it is all comments,
        // as the local one libmagic reads first mostly is.
        const QList<QByteArray> lines = data.split('\n');
        return std::all_of(lines.cbegin(), lines.cend(), [](const QByteArray& line) {
            const QByteArray text = line.trimmed();
            return text.isEmpty() || text.startsWith('#');
        });
    }
    if (header[1] != 18 || data.size() % recordSize != 0)
        return false;
    // A description prints when something is left of it besides backspaces
    // and conversions, which may print nothing.
    const auto prints = [](const char* text) {
        for (qsizetype i = 0; i < descriptionSize && text[i]; ++i) {
            if (text[i] == '%') {
                ++i;
                while (i < descriptionSize && text[i] && !std::isalpha(static_cast<unsigned char>(text[i])))
                    ++i;
                continue;
            }
            if (text[i] != '\b')
                return true;
        }
        return false;
    };
    // Per continuation level, whether the entry there or one it continues prints.
    std::vector<bool> printed;
    for (qsizetype at = recordSize; at < data.size(); at += recordSize) {
        const char* record = data.constData() + at;
        quint16 level;
        std::memcpy(&level, record, sizeof(level));
        if (level > printed.size())
            return false;
        const bool before = level > 0 && printed[level - 1];
        printed.resize(level + 1);
        printed[level] = before || prints(record + descriptionAt);
        if (record[mimeAt] != '\0' && !printed[level])
            return false;
    }
    return true;
}

const QList<FileTypeRow>& fileTypeTable()
{
    static const QList<FileTypeRow> rows{
        {"zip", "A", "zip", "ZIP archive", {QStringLiteral("application/zip")}},
        {"7z", "A", "7z", "7-Zip archive", {QStringLiteral("application/x-7z-compressed")}},
        {"rar", "A", "rar", "RAR archive", {QStringLiteral("application/x-rar"), QStringLiteral("application/vnd.rar")}},
        {"tar", "A", "tar", "Tape archive", {QStringLiteral("application/x-tar")}},
        {"gz", "A", "gz,tgz", "Gzip compressed data", {QStringLiteral("application/gzip")}},
        {"bz2", "A", "bz2,tbz2", "Bzip2 compressed data", {QStringLiteral("application/x-bzip2")}},
        {"xz", "A", "xz,txz", "XZ compressed data", {QStringLiteral("application/x-xz")}},
        {"cab", "A", "cab", "Microsoft Cabinet archive", {QStringLiteral("application/vnd.ms-cab-compressed")}},
        {"iso", "A", "iso", "ISO 9660 disk image", {QStringLiteral("application/x-iso9660-image")}},
        {"pdf", "D", "pdf", "Adobe Portable Document Format", {QStringLiteral("application/pdf")}},
        {"doc", "D", "doc,dot", "Microsoft Word document", {QStringLiteral("application/msword")}},
        {"docx", "D", "docx", "Office Open XML document",
         {QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document")}},
        {"xls", "D", "xls,xlt", "Microsoft Excel spreadsheet", {QStringLiteral("application/vnd.ms-excel")}},
        {"xlsx", "D", "xlsx", "Office Open XML spreadsheet",
         {QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")}},
        {"ppt", "D", "ppt,pps", "Microsoft PowerPoint presentation", {QStringLiteral("application/vnd.ms-powerpoint")}},
        {"pptx", "D", "pptx", "Office Open XML presentation",
         {QStringLiteral("application/vnd.openxmlformats-officedocument.presentationml.presentation")}},
        {"rtf", "D", "rtf", "Rich Text Format document", {QStringLiteral("text/rtf")}},
        {"odt", "D", "odt", "OpenDocument text", {QStringLiteral("application/vnd.oasis.opendocument.text")}},
        {"ods", "D", "ods", "OpenDocument spreadsheet",
         {QStringLiteral("application/vnd.oasis.opendocument.spreadsheet")}},
        {"exe", "E", "exe,dll,sys", "Windows executable",
         {QStringLiteral("application/x-dosexec"), QStringLiteral("application/vnd.microsoft.portable-executable")}},
        {"elf", "E", "so,o", "ELF executable",
         {QStringLiteral("application/x-executable"), QStringLiteral("application/x-sharedlib"),
          QStringLiteral("application/x-pie-executable"), QStringLiteral("application/x-object")}},
        {"png", "I", "png", "PNG image", {QStringLiteral("image/png")}},
        {"jpg", "I", "jpg,jpeg", "JPEG image", {QStringLiteral("image/jpeg")}},
        {"gif", "I", "gif", "GIF image", {QStringLiteral("image/gif")}},
        {"bmp", "I", "bmp", "Bitmap image", {QStringLiteral("image/bmp"), QStringLiteral("image/x-ms-bmp")}},
        {"tiff", "I", "tif,tiff", "TIFF image", {QStringLiteral("image/tiff")}},
        {"mp3", "M", "mp3", "MP3 audio", {QStringLiteral("audio/mpeg")}},
        {"mp4", "M", "mp4", "MPEG-4 video", {QStringLiteral("video/mp4")}},
        {"txt", "T", "txt", "Plain text", {QStringLiteral("text/plain")}},
        {"html", "T", "html,htm", "HTML document", {QStringLiteral("text/html")}},
        {"xml", "T", "xml", "XML document", {QStringLiteral("text/xml")}},
        {"json", "T", "json", "JSON document", {QStringLiteral("application/json")}},
        {"csv", "T", "csv", "Comma-separated values", {QStringLiteral("text/csv")}},
        {"sh", "T", "sh", "Shell script", {QStringLiteral("text/x-shellscript")}},
    };
    return rows;
}

QStringList archiveTypeIds()
{
    QStringList ids;
    for (const FileTypeRow& row : fileTypeTable()) {
        if (qstrcmp(row.group, "A") == 0)
            ids << QString::fromLatin1(row.id);
    }
    return ids;
}

QString FileTypeEngine::engineId()
{
    return QStringLiteral("filetype_1_linux");
}

QVariantMap FileTypeEngine::groupDocument()
{
    QVariantMap document;
    for (const GroupRow& group : groups()) {
        QVariantList types;
        for (const FileTypeRow& row : fileTypeTable()) {
            if (qstrcmp(row.group, group.id) != 0)
                continue;
            types << QVariantMap{{QStringLiteral("id"), QString::fromLatin1(row.id)},
                                 {QStringLiteral("description"), QString::fromLatin1(row.description)},
                                 {QStringLiteral("extensions"), QString::fromLatin1(row.extensions)}};
        }
        document.insert(QString::fromLatin1(group.id),
                        QVariantMap{{QStringLiteral("description"), QString::fromLatin1(group.description)},
                                    {QStringLiteral("types"), types}});
    }
    return document;
}

QVariantMap FileTypeEngine::statusMap()
{
    const int version = magic_version();
    const QString versionText = QStringLiteral("%1.%2").arg(version / 100).arg(version % 100);
    // The database libmagic loads by default; its age is the definitions' age.
    const char* database = magic_getpath(nullptr, 0);
    const QFileInfo databaseInfo(database ? QString::fromLocal8Bit(database) : QString());
    const quint64 definitionTime =
        databaseInfo.exists() ? quint64(databaseInfo.lastModified().toMSecsSinceEpoch()) : 0;
    const QByteArray features = QJsonDocument(QJsonObject::fromVariantMap(groupDocument())).toJson(QJsonDocument::Compact);
    return {
        {status::engineType(), 2},
        {status::engineName(), QStringLiteral("File type")},
        {status::engineVersion(), versionText},
        {status::databaseVersion(), versionText},
        {status::definitionTime(), definitionTime},
        {status::engineFeatures(), QString::fromUtf8(features)},
        {status::engineInterfaceVersion(), engineInterfaceVersion},
        {status::active(), true},
    };
}

QVariantMap FileTypeEngine::resultFor(const QString& mimeType, const QString& magicDescription)
{
    for (const FileTypeRow& row : fileTypeTable()) {
        if (!row.mimeTypes.contains(mimeType))
            continue;
        const QString group = QString::fromLatin1(row.group);
        const QString id = QString::fromLatin1(row.id);
        // The row's first MIME type, whichever of its types libmagic named:
        // the type filters of the rules match this text.
        return {
            {key::type(), row.mimeTypes.first()},
            {key::description(), magicDescription},
            {key::typeId(), id},
            {key::groupId(), group},
            {key::groupIds(), QStringList{group}},
            {key::extensions(), QString::fromLatin1(row.extensions)},
            {key::encrypted(), false},
            {key::typeIds(), QStringList{id}},
        };
    }
    return {
        {key::type(), notAvailable},
        {key::description(), notAvailable},
        {key::typeId(), notAvailable},
        {key::groupId(), notAvailable},
        {key::groupIds(), QStringList()},
        {key::extensions(), QString()},
        {key::encrypted(), false},
        {key::typeIds(), QStringList()},
    };
}

QString FileTypeEngine::detect(int fd)
{
    MagicHandle& handle = threadHandle();
    if (!handle.loaded)
        throw StoreError{QStringLiteral("Could not load the file-type database: %1").arg(magicError(handle.cookie))};
    // libmagic's database entries cost the most, on text above all; its own
    // tests (encodings, JSON, CSV, tar, ...) little. Where the entries add
    // nothing to a file's description they add no MIME type either, so the
    // MIME type is then the one without them. Either way gives the answer
    // two full passes give; which is cheaper the file's first bytes tell.
    QString mimeType;
    QString description;
    if (mayBeText(fd) && defaultEntriesDescribeTheirTypes()) {
        description = describe(handle.cookie, fd, MAGIC_NONE);
        const bool entriesSilent = description == describe(handle.cookie, fd, MAGIC_NO_CHECK_SOFT);
        mimeType = describe(handle.cookie, fd, entriesSilent ? MAGIC_MIME_TYPE | MAGIC_NO_CHECK_SOFT : MAGIC_MIME_TYPE);
        if (!isKnown(mimeType))
            description.clear();
    } else {
        // Most binary files are of no known type and need no description.
        mimeType = describe(handle.cookie, fd, MAGIC_MIME_TYPE);
        if (isKnown(mimeType))
            description = describe(handle.cookie, fd, MAGIC_NONE);
    }
    const QVariantMap result = resultFor(mimeType, description);
    return QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(result)).toJson(QJsonDocument::Compact));
}

} // namespace tesk::ekm
