#pragma once

#include "update/descriptorparser.h"

#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>

namespace tesk::update {

// One entry of a metadescriptor: an engine, the versions of its engine and
// database packages on offer, and where the descriptor of each is fetched
// with the hash it must have. Every field is the value's text exactly as
// written; a null value reads as the text null.
struct DescriptorInfo
{
    QString engineId;
    QString enginePackageVersion;
    QString engineUrl;
    QString databasePackageVersion;
    QString engineDescriptorHash;
    QString databaseUrl;
    QString databaseDescriptorHash;
};

// The catalogue of an update source: a signed descriptor whose data
// document is a sequence of maps, one per engine. Copyable; a copy shares
// the parsed document and travels by value through queued calls. Built and
// parsed on one thread, read anywhere afterwards.
class MetaDescriptor : public DescriptorParser
{
public:
    // Verifies the signed bytes (DescriptorParser's byte constructor and its
    // exceptions); the entries are read by parse().
    explicit MetaDescriptor(const QByteArray& content);
    ~MetaDescriptor() override;
    MetaDescriptor(const MetaDescriptor&) = default;
    MetaDescriptor& operator=(const MetaDescriptor&) = default;

    // Appends the entries in document order (neither sorted nor merged).
    // "engine_id", "database_package_version", "database_url" and
    // "database_descriptor_hash" are required; the engine package's fields
    // stay empty when absent or not text. Throws tesk::Exception (code 0)
    // "MetaDescriptor is invalid. reason='<YAML reader's message>'"; the
    // entries read before the failing one stay. Called once per object.
    void parse() override;

    QList<DescriptorInfo> descriptorInfos;
};

} // namespace tesk::update

Q_DECLARE_METATYPE(tesk::update::MetaDescriptor)
