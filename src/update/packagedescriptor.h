#pragma once

#include "update/descriptorparser.h"
#include "update/packageplatform.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

namespace tesk::update {

// Whether a package carries an engine or a definition database.
enum class ContentType : int {
    Engine = 0,
    Database = 1,
};

// How a package's files are delivered: all in one ZIP archive under their
// names, or each from its own URL, kept under its SHA-256 text.
enum class UpdateMethod : int {
    Archive = 0,
    File = 1,
};

// The kinds of engine, numbered as the engine statuses number them.
enum class EngineType : quint32 {
    Archive = 0,
    Av = 1,
    FileType = 2,
    Util = 3,
    Ds = 4,
    Quenta = 5,
    Whitelist = 6,
    Dlp = 7,
    Yara = 8,
    Sandbox = 9,
    Cloud = 10,
    Compression = 11,
};

// The hash text of a package file that must be present but whose size and
// content are not checked.
inline const QString linkHash = QStringLiteral("link");

// The texts of "content_type" and "update_method", built at load time.
extern const QMap<QString, ContentType> StringToContentType;
extern const QMap<QString, UpdateMethod> StringToUpdateMethod;

extern template ContentType convertStringToEnumValue(const QString& name, const QString& text,
                                                     const QMap<QString, ContentType>& table);
extern template UpdateMethod convertStringToEnumValue(const QString& name, const QString& text,
                                                      const QMap<QString, UpdateMethod>& table);

// The engine type of a type text ("archive", "av", "filetype", "util",
// "ds", "quenta", "whitelist", "compression"); any other text gives Av.
// Any thread.
EngineType stringToEngineType(const QString& text);

// One file of a package, or the package archive.
struct FileInfo
{
    // Relative to the package folder.
    QString name;
    // SHA-256 as 64 lower-case hexadecimal digits, or "link" for a file
    // whose size and content are not checked.
    QString hash;
    // Read for file-method packages only.
    QString url;
    // In bytes; for an archive entry its uncompressed size.
    qint64 size = 0;
    // Kept as read; nothing interprets it.
    QString flags;
};

// An engine's identity. An id is three parts joined by "_" (empty parts
// are dropped): the engine name, its interface API version (an unsigned
// 32-bit decimal number) and its platform.
struct PackageInfo
{
    QString id;
    QString name;
    // Kept as text.
    QString type;
    PackagePlatform platform = PackagePlatform::any;
    quint32 interfaceApiVersion = 0;

    // Sets interfaceApiVersion and platform from id. Throws tesk::Exception
    // (code 0): "PackageDescriptor: Invalid engine_id '<id>'" unless there
    // are three parts, "PackageDescriptor: Engine interface API version is
    // not a number '<part>'" (interfaceApiVersion then 0), "PackageDescriptor:
    // Invalid engine platform '<part>'".
    void parseId();
};

// The package descriptor "packagedescriptor.yml" of an engine or database
// package: a signed descriptor whose data document names the engine, the
// package version and kind, the archive and every file with its size and
// SHA-256. The members hold the file's values once parse() has returned.
//
// A descriptor built with the constructor belongs to its creator and is
// used by one thread at a time. The process-wide cache (fromCache) keeps
// one parsed descriptor per path text; the cache owns it, any thread may
// read it, nobody changes or deletes it but freeFromCache and freeCache.
class PackageDescriptor : public DescriptorParser
{
public:
    // Reads and checks the file (DescriptorParser's file constructor and
    // its exceptions); the fields are read by parse(). With
    // skipSignatureCheck, for descriptors the system writes itself, the
    // file needs no signature and hash stays empty.
    PackageDescriptor(const QString& path, bool skipSignatureCheck);
    ~PackageDescriptor() override;
    PackageDescriptor(const PackageDescriptor&) = default;
    PackageDescriptor& operator=(const PackageDescriptor&) = default;

    // Reads the data document, once, right after construction. Throws
    // tesk::Exception (code 0): the texts of calculateHash and
    // PackageInfo::parseId; "PackageDescriptor: Invalid content_type '<text>'"
    // and the same for "update_method"; "PackageDescriptor is invalid.
    // reason='<reason>'" for a required key that is missing or does not
    // convert (the YAML reader's message), for an archive or file name that
    // could leave the package folder, and in a file-method package for a
    // file hash that is neither 64 hexadecimal digits nor "link".
    void parse() override;
    // Sets hash to the SHA-256 of the whole file. Throws "PackageDescriptor:
    // Hash could not be calculated for file:<path>, message:<reason>".
    void calculateHash();
    QString getPath() const;

    // Whether the name of any file starts with the prefix (case-sensitive).
    bool containsFile(const QString& prefix) const;
    // A package with a "yvo_engine32…" file.
    bool is32bitEngine() const;
    // A package with a "yvo_preinstall.bat…" file.
    bool isCustomEngine() const;
    // A database package that brings both "yvo_preupdate.bat" and
    // "yvo_postupdate.bat".
    bool isCustomDbUpdatable() const;

    // The cached descriptor of the path text (not normalised), built and
    // parsed on first use; skipSignatureCheck counts only then. Throws what
    // the constructor and parse() throw, and caches nothing then. Lookups
    // of cached paths share a read lock; building an entry holds the write
    // lock, so lookups wait while a descriptor is read. Any thread.
    static const PackageDescriptor* fromCache(const QString& path, bool skipSignatureCheck);
    // Deletes the cached descriptor of the path, if any; the next fromCache
    // reads the file anew. Any thread; no pointer to it may be in use.
    static void freeFromCache(const QString& path);
    // Deletes every cached descriptor; when no other thread uses the cache.
    static void freeCache();

    ContentType contentType = ContentType::Engine;
    FileInfo archive;
    int dbApi = 0;
    PackageInfo engine;
    QList<FileInfo> files;
    QString packageVersion;
    UpdateMethod updateMethod = UpdateMethod::Archive;
    // SHA-256 of the descriptor file, lower-case hexadecimal; empty when
    // the signature check was skipped.
    QString hash;
    QString databaseDir = QStringLiteral("database");
    bool ignoreEicarTest = false;
    bool nimbraOnlyEngine = false;

private:
    QString path;
};

} // namespace tesk::update
