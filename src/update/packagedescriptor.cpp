#include "update/packagedescriptor.h"

#include "update/logcategory.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/fileutils.h"
#include "common/foundation/util/hashutils.h"

#include <QtCore/QBuffer>
#include <QtCore/QReadWriteLock>

#include <map>

namespace tesk::update {

const QMap<QString, ContentType> StringToContentType = {
    {QStringLiteral("engine"), ContentType::Engine},
    {QStringLiteral("database"), ContentType::Database},
};

const QMap<QString, UpdateMethod> StringToUpdateMethod = {
    {QStringLiteral("archive"), UpdateMethod::Archive},
    {QStringLiteral("file"), UpdateMethod::File},
};

template ContentType convertStringToEnumValue(const QString& name, const QString& text,
                                              const QMap<QString, ContentType>& table);
template UpdateMethod convertStringToEnumValue(const QString& name, const QString& text,
                                               const QMap<QString, UpdateMethod>& table);

namespace {

const QMap<QString, EngineType> StringToEngineType = {
    {QStringLiteral("archive"), EngineType::Archive},
    {QStringLiteral("av"), EngineType::Av},
    {QStringLiteral("filetype"), EngineType::FileType},
    {QStringLiteral("util"), EngineType::Util},
    {QStringLiteral("ds"), EngineType::Ds},
    {QStringLiteral("quenta"), EngineType::Quenta},
    {QStringLiteral("whitelist"), EngineType::Whitelist},
    {QStringLiteral("compression"), EngineType::Compression},
};

const QString LIB_NAME_32_PREFIX = QStringLiteral("yvo_engine32");
const QString PREINSTALL_BAT = QStringLiteral("yvo_preinstall.bat");
const QString PREUPDATE_BAT = QStringLiteral("yvo_preupdate.bat");
const QString POSTUPDATE_BAT = QStringLiteral("yvo_postupdate.bat");

QString textOf(YAML::Node node)
{
    return QString::fromStdString(node.as<std::string>());
}

Exception invalidPackage(const QString& reason)
{
    return Exception(QStringLiteral("PackageDescriptor is invalid. reason='%1'").arg(reason), 0);
}

// A name that stays a single entry of the package folder, also where "\"
// parts a path.
bool isPlainName(const QString& name)
{
    return isPlainFileName(name) && !name.contains(u'\\');
}

// A relative path that stays inside the package folder: every part plain,
// so neither empty (a leading "/") nor "..".
bool isInnerPath(const QString& name)
{
    for (const QString& part : name.split(u'/')) {
        if (!isPlainName(part))
            return false;
    }
    return true;
}

bool isSha256Text(const QString& text)
{
    if (text.size() != 64)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F')))
            return false;
    }
    return true;
}

// Archive names and the names of archive-method files become paths in the
// package folder and the export folder; file-method files are kept under
// their hash, and their names (which the generated rule packages give
// subfolders) only have to stay inside the folder.
void checkNames(const PackageDescriptor& descriptor)
{
    if (!isPlainName(descriptor.archive.name))
        throw invalidPackage(
            QStringLiteral("archive name \"%1\" is not a plain file name").arg(descriptor.archive.name));
    for (const FileInfo& file : descriptor.files) {
        if (descriptor.updateMethod == UpdateMethod::Archive) {
            if (!isPlainName(file.name))
                throw invalidPackage(QStringLiteral("file name \"%1\" is not a plain file name").arg(file.name));
            continue;
        }
        if (!isInnerPath(file.name))
            throw invalidPackage(QStringLiteral("file name \"%1\" leaves the package folder").arg(file.name));
        if (file.hash != linkHash && !isSha256Text(file.hash))
            throw invalidPackage(
                QStringLiteral("file hash \"%1\" is neither a SHA-256 digest nor \"link\"").arg(file.hash));
    }
}

bool isDecimal(const QString& text)
{
    if (text.isEmpty())
        return false;
    for (const QChar c : text) {
        if (c < u'0' || c > u'9')
            return false;
    }
    return true;
}

struct DescriptorCache
{
    QReadWriteLock lock;
    std::map<QString, std::unique_ptr<PackageDescriptor>> entries;
};

DescriptorCache& descriptorCache()
{
    static DescriptorCache cache;
    return cache;
}

} // namespace

EngineType stringToEngineType(const QString& text)
{
    return StringToEngineType.value(text, EngineType::Av);
}

void PackageInfo::parseId()
{
    const QList<QString> parts = id.split(u'_', Qt::SkipEmptyParts);
    if (parts.size() != 3)
        throw Exception(QStringLiteral("PackageDescriptor: Invalid engine_id '%1'").arg(id), 0);
    bool ok = false;
    const uint version = isDecimal(parts[1]) ? parts[1].toUInt(&ok, 10) : 0;
    if (!ok) {
        interfaceApiVersion = 0;
        throw Exception(
            QStringLiteral("PackageDescriptor: Engine interface API version is not a number '%1'").arg(parts[1]), 0);
    }
    interfaceApiVersion = version;
    platform = convertStringToEnumValue(QStringLiteral("engine platform"), parts[2], StringToEnginePlatform);
}

PackageDescriptor::PackageDescriptor(const QString& path, bool skipSignatureCheck)
    : DescriptorParser(path, skipSignatureCheck)
    , path(path)
{ }

PackageDescriptor::~PackageDescriptor() = default;

void PackageDescriptor::parse()
{
    if (!skipSignatureCheck)
        calculateHash();
    try {
        YAML::Node archiveNode = root["archive"];
        archive.hash = textOf(archiveNode["hash"]);
        archive.name = textOf(archiveNode["name"]);
        archive.size = archiveNode["size"].as<qint64>();
        archive.url = textOf(archiveNode["url"]);
        contentType = convertStringToEnumValue(QStringLiteral("content_type"), textOf(root["content_type"]),
                                               StringToContentType);
        updateMethod = convertStringToEnumValue(QStringLiteral("update_method"), textOf(root["update_method"]),
                                                StringToUpdateMethod);
        dbApi = root["db_api"].as<int>();
        packageVersion = textOf(root["package_version"]);
        YAML::Node engineNode = root["engine"];
        engine.name = textOf(engineNode["name"]);
        engine.id = textOf(engineNode["id"]);
        engine.type = textOf(engineNode["type"]);

        if (YAML::Node node = root["database_dir"]; node.IsDefined()) {
            databaseDir = textOf(node);
            TESK_LOG(Log::DEBUG, 967, updateLogCategory(), QStringLiteral("Database dir has been set to"),
                     Log::createLogParameter(QStringLiteral("databaseDirectory"), databaseDir),
                     Log::createLogParameter(QStringLiteral("engine.id"), engine.id));
        }
        if (YAML::Node node = root["ignore-eicar-test"]; node.IsDefined()) {
            ignoreEicarTest = textOf(node) == u"yes";
            if (ignoreEicarTest) {
                TESK_LOG(Log::DEBUG, 975, updateLogCategory(), QStringLiteral("Ignoring eicar test on this package"),
                         Log::createLogParameter(QStringLiteral("engine.id"), engine.id));
            }
        }
        if (YAML::Node node = root["nimbra-only-engine"]; node.IsDefined()) {
            nimbraOnlyEngine = textOf(node) == u"yes";
            if (nimbraOnlyEngine) {
                TESK_LOG(Log::DEBUG, 1667, updateLogCategory(), QStringLiteral("Package is marked as Nimbra only"),
                         Log::createLogParameter(QStringLiteral("engine.id"), engine.id));
            }
        }

        engine.parseId();

        YAML::Node filesNode = root["files"];
        for (std::size_t i = 0; i < filesNode.size(); ++i) {
            YAML::Node entry = filesNode[i];
            FileInfo file;
            file.hash = textOf(entry["hash"]);
            file.name = textOf(entry["name"]);
            file.size = entry["size"].as<qint64>();
            if (updateMethod == UpdateMethod::File)
                file.url = textOf(entry["url"]);
            try {
                file.flags = textOf(entry["flags"]);
            } catch (const YAML::Exception&) {
                file.flags.clear();
            }
            files.append(file);
        }
    } catch (const YAML::Exception& e) {
        throw invalidPackage(QString::fromStdString(e.msg));
    }
    checkNames(*this);
}

void PackageDescriptor::calculateHash()
{
    // The bytes that were read and verified, not the file as it may be now.
    QBuffer bytes;
    bytes.setData(content);
    try {
        hash = hashDevice(&bytes, path, QCryptographicHash::Sha256);
    } catch (const Exception& e) {
        throw Exception(QStringLiteral("PackageDescriptor: Hash could not be calculated for file:%1, message:%2")
                            .arg(path, e.message()),
                        0);
    }
}

QString PackageDescriptor::getPath() const
{
    return path;
}

bool PackageDescriptor::containsFile(const QString& prefix) const
{
    for (const FileInfo& file : files) {
        if (file.name.startsWith(prefix))
            return true;
    }
    return false;
}

bool PackageDescriptor::is32bitEngine() const
{
    return containsFile(LIB_NAME_32_PREFIX);
}

bool PackageDescriptor::isCustomEngine() const
{
    return containsFile(PREINSTALL_BAT);
}

bool PackageDescriptor::isCustomDbUpdatable() const
{
    return containsFile(PREUPDATE_BAT) && containsFile(POSTUPDATE_BAT);
}

const PackageDescriptor* PackageDescriptor::fromCache(const QString& path, bool skipSignatureCheck)
{
    DescriptorCache& cache = descriptorCache();
    {
        const QReadLocker reader(&cache.lock);
        const auto it = cache.entries.find(path);
        if (it != cache.entries.end())
            return it->second.get();
    }
    const QWriteLocker writer(&cache.lock);
    const auto it = cache.entries.find(path);
    if (it != cache.entries.end())
        return it->second.get();
    auto descriptor = std::make_unique<PackageDescriptor>(path, skipSignatureCheck);
    descriptor->parse();
    const PackageDescriptor* parsed = descriptor.get();
    cache.entries.emplace(path, std::move(descriptor));
    return parsed;
}

void PackageDescriptor::freeFromCache(const QString& path)
{
    DescriptorCache& cache = descriptorCache();
    const QWriteLocker writer(&cache.lock);
    cache.entries.erase(path);
}

void PackageDescriptor::freeCache()
{
    DescriptorCache& cache = descriptorCache();
    const QWriteLocker writer(&cache.lock);
    cache.entries.clear();
}

} // namespace tesk::update
