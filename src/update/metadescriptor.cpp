#include "update/metadescriptor.h"

#include "common/foundation/exception.h"

namespace tesk::update {

namespace {

QString entryText(YAML::Node entry, const char* key)
{
    return QString::fromStdString(entry[key].as<std::string>());
}

// The field stays empty when the key is missing or its value is not text.
void readOptional(YAML::Node entry, const char* key, QString& field)
{
    try {
        field = entryText(entry, key);
    } catch (const YAML::Exception&) { }
}

} // namespace

MetaDescriptor::MetaDescriptor(const QByteArray& content)
    : DescriptorParser(content)
{ }

MetaDescriptor::~MetaDescriptor() = default;

void MetaDescriptor::parse()
{
    try {
        for (std::size_t i = 0; i < root.size(); ++i) {
            DescriptorInfo info;
            YAML::Node entry = root[i];
            info.engineId = entryText(entry, "engine_id");
            readOptional(entry, "engine_package_version", info.enginePackageVersion);
            readOptional(entry, "engine_url", info.engineUrl);
            readOptional(entry, "engine_descriptor_hash", info.engineDescriptorHash);
            info.databasePackageVersion = entryText(entry, "database_package_version");
            info.databaseUrl = entryText(entry, "database_url");
            info.databaseDescriptorHash = entryText(entry, "database_descriptor_hash");
            descriptorInfos.append(info);
        }
    } catch (const YAML::Exception& e) {
        throw Exception(QStringLiteral("MetaDescriptor is invalid. reason='%1'").arg(QString::fromStdString(e.msg)), 0);
    }
}

} // namespace tesk::update
