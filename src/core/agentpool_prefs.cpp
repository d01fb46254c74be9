// AgentPool: the engine preference data of file-type, archive and
// vulnerability engines.

#include "core/agentpool.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/agentpool_p.h"
#include "core/logcategory.h"

#include <mutex>

#include <algorithm>

namespace tesk::core {

namespace {

using agentpool::text;

const QString FG_CONFIG_KEY = QStringLiteral("FG_CONFIG");
const QString AV_COMPRESSION_CONFIG_KEY = QStringLiteral("AV_COMPRESSION_CONFIG");
// Key of the archive group in the file-type engine's features; it decides which group names the
// published conversions and which password fields count as archives.
const QString ARCHIVE_GROUP = QStringLiteral("A");
const QString GROUP_DESCRIPTION = QStringLiteral("description");
const QString GROUP_TYPES = QStringLiteral("types");
const QString TYPE_ID = QStringLiteral("id");
const QString TYPE_EXTENSIONS = QStringLiteral("extensions");
const QString TYPE_DESCRIPTION = QStringLiteral("description");
// Id of the extra entry that stands for a whole group; it comes first in both lists
// fileTypeGroup() builds.
const QString ALL_TYPES_ID = QStringLiteral("ALL");

// Parses the features on each call, so callers keep the map rather than ask again. It does not
// test has_engine_features(); the callers do that first.
QVariantMap featuresOf(const protocol::AgentMsg_Engine& engine)
{
    return jsonToMap(text(engine.engine_features()));
}

// A JSON array as texts; false for anything else.
bool textList(const QVariant& value, QStringList* texts)
{
    // A missing key gives an invalid QVariant and so false, while an empty array gives true with
    // an empty list. Callers rely on that difference to choose their fallback.
    if (value.typeId() != QMetaType::QVariantList && value.typeId() != QMetaType::QStringList)
        return false;
    *texts = value.toStringList();
    return true;
}

// A group that is not an object, or has no types, gives an empty list, so loops over it simply do
// nothing.
QVariantList typesOf(const QVariant& group)
{
    return group.toMap().value(GROUP_TYPES).toList();
}

// Groups named "Other..." go last, the others by name.
bool groupBefore(const QVariant& a, const QVariant& b)
{
    // std::sort needs a strict order. Two "Other" groups give false both ways and so count as
    // equal, which is why the first name is tested before the second. Example: "Other files",
    // "Text", "Archives" become "Archives", "Text", "Other files".
    const QString first = a.toMap().value(QStringLiteral("name")).toString();
    const QString second = b.toMap().value(QStringLiteral("name")).toString();
    if (first.startsWith(QLatin1String("Other")))
        return false;
    if (second.startsWith(QLatin1String("Other")))
        return true;
    return first < second;
}

// Builds one group entry with two parallel lists: the same index in FG_TYPES and FG_TYPE_IDS means
// the same type, so an entry has to be added to both. A type with extensions "pdf" and description
// "Adobe PDF" is named "pdf - Adobe PDF".
QVariantMap fileTypeGroup(const QString& key, const QVariant& group)
{
    QVariantList types{QVariantMap{{TYPE_ID, ALL_TYPES_ID}, {QStringLiteral("name"), QStringLiteral("All Group Types")}}};
    QVariantList typeIds{ALL_TYPES_ID};
    for (const QVariant& type : typesOf(group)) {
        const QVariantMap fields = type.toMap();
        const QString id = fields.value(TYPE_ID).toString();
        typeIds.append(id);
        // Filled one after the other, as the group lists of other services are.
        types.append(QVariantMap{{TYPE_ID, id},
                                 {QStringLiteral("name"), QStringLiteral("%1 - %2")
                                                              .arg(fields.value(TYPE_EXTENSIONS).toString())
                                                              .arg(fields.value(TYPE_DESCRIPTION).toString())}});
    }
    return {{QStringLiteral("name"), group.toMap().value(GROUP_DESCRIPTION).toString()},
            {TYPE_ID, key},
            {QStringLiteral("FG_TYPES"), types},
            {QStringLiteral("FG_TYPE_IDS"), typeIds}};
}

// One checkbox-like entry of the retain-password schema, in the same type, display_name and id
// form as heading() and retainPasswordDefaultMap.
QVariantMap boolField(const QString& displayName, const QString& id)
{
    return {{QStringLiteral("type"), QStringLiteral("bool")},
            {QStringLiteral("display_name"), displayName},
            {QStringLiteral("id"), id}};
}

QVariantMap heading(const QString& displayName, const QString& id)
{
    return {{QStringLiteral("type"), QStringLiteral("statictext")},
            {QStringLiteral("display_name"), displayName},
            {QStringLiteral("id"), id}};
}

} // namespace

// Publishes the type groups of the first agent status that yields any; within one status the last
// file-type engine with features wins. Needs statusLock held by the caller, as updateStatus()
// does.
void AgentPool::handleFGConfig()
{
    QVariantMap groups;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::FILETYPE_ENGINE && engine.has_engine_features())
                groups = featuresOf(engine);
        }
        if (!groups.isEmpty())
            break;
    }
    // With no file-type engine the list stays empty and is still published, replacing what an
    // earlier status had put there.
    QVariantList published;
    for (auto it = groups.cbegin(); it != groups.cend(); ++it)
        published.append(fileTypeGroup(it.key(), it.value()));
    std::sort(published.begin(), published.end(), groupBefore);
    publish(FG_CONFIG_KEY, published);
}

// Combines two engines: the archive engine tells which formats convert into which, the file-type
// engine supplies names and extensions. They may sit on different agents, so the search goes on
// across statuses until both parts are found. Also sets extractionSupportedTypes, so the caller
// has to hold statusLock exclusively.
void AgentPool::handleArchiveConfig()
{
    // Published first so that the early returns below leave an empty list instead of the
    // conversions of an earlier status.
    publish(AV_COMPRESSION_CONFIG_KEY, QVariantList());
    QVariantMap conversions;
    QVariantMap groups;
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (!engine.has_engine_features())
                continue;
            if (engine.type() == agentpool::ARCHIVE_ENGINE) {
                const QVariantMap features = featuresOf(engine);
                // Set as soon as an archive engine with features is seen, even if no conversions
                // get published. Without such an engine the previous set stays.
                extractionSupportedTypes = getExtractionSupportedTypes(features);
                conversions = getArchiveDSConversions(features);
            } else if (engine.type() == agentpool::FILETYPE_ENGINE) {
                groups = featuresOf(engine);
            }
        }
        if (!conversions.isEmpty() && !groups.isEmpty())
            break;
    }
    if (conversions.isEmpty() || groups.isEmpty())
        return;
    // The archive group only lends its description to the published entry; the loop below looks
    // for convertible types in the other groups as well.
    const QVariant archives = groups.value(ARCHIVE_GROUP);
    if (archives.typeId() != QMetaType::QVariantMap)
        return;

    QVariantList converted;
    for (const QVariant& group : std::as_const(groups)) {
        for (const QVariant& type : typesOf(group)) {
            const QVariantMap fields = type.toMap();
            const QString id = fields.value(TYPE_ID).toString().toLower();
            // The id is in lower case here, so a conversion key is found only if the engine
            // reports it in lower case. Types without a conversion are left out.
            const auto targets = conversions.constFind(id);
            if (targets == conversions.cend())
                continue;
            const QString extensions = fields.value(TYPE_EXTENSIONS).toString().toLower();
            QString displayName = fields.value(TYPE_DESCRIPTION).toString();
            if (!extensions.isEmpty())
                displayName += QStringLiteral(" (%1)").arg(extensions);
            // Example: id "ZIP", extensions "ZIP", description "Zip archive" and targets zip and
            // 7z give from "zip", to [zip, 7z] and display_name "Zip archive (zip)".
            converted.append(QVariantMap{{QStringLiteral("from"), id},
                                         {QStringLiteral("to"), targets->toStringList()},
                                         {QStringLiteral("display_name"), displayName}});
        }
    }
    publish(AV_COMPRESSION_CONFIG_KEY,
            QVariantList{QVariantMap{{QStringLiteral("group"), archives.toMap().value(GROUP_DESCRIPTION).toString()},
                                     {TYPE_ID, ARCHIVE_GROUP},
                                     {QStringLiteral("conversions"), converted}}});
}

// Falls back to the "Not available" set only if the key is missing or no list. An engine that
// reports an empty list gets an empty set.
QSet<QString> AgentPool::getExtractionSupportedTypes(const QVariantMap& features)
{
    QStringList types;
    if (!textList(features.value(QStringLiteral("extraction_support")), &types))
        return DEFAULT_EXTRACTION_SUPPORTED_TYPES;
    QSet<QString> lowered;
    for (const QString& type : std::as_const(types))
        lowered.insert(type.toLower());
    return lowered;
}

// Brings two report forms to one map from source type to target list. With from [zip, rar] and to
// [zip, 7z], each source gets the whole target list: zip to [zip, 7z] and rar to [zip, 7z].
QVariantMap AgentPool::getArchiveDSConversions(const QVariantMap& features)
{
    const QVariant support = features.value(QStringLiteral("compression_support"));
    if (support.typeId() != QMetaType::QVariantMap)
        return {};
    const QVariantMap conversions = support.toMap();
    QStringList from;
    QStringList to;
    // Without both lists the object is taken to be such a map already and returned unchanged.
    if (!textList(conversions.value(QStringLiteral("from")), &from) ||
        !textList(conversions.value(QStringLiteral("to")), &to))
        return conversions;
    QVariantMap map;
    for (const QString& source : std::as_const(from))
        map.insert(source, to);
    return map;
}

// The locked getter for callers outside. Code that already holds statusLock, like the handlers run
// by updateStatus(), has to read the member directly instead of locking again.
QSet<QString> AgentPool::getExtractionSupportedTypes() const
{
    std::shared_lock locker(statusLock);
    return extractionSupportedTypes;
}

// Builds the list of switches for keeping passwords, one for each encrypted type that the
// file-type engine also knows. It reads agentStatuses under the caller's statusLock and takes
// retainPasswordLock only to store the result.
void AgentPool::configRetainPassword()
{
    QVariantList encryptedTypes;
    QVariantMap groups;
    // There is no early exit: the last archive engine and the last file-type engine visited supply
    // the data, possibly from different agents.
    for (const protocol::AgentMsg_Status& status : std::as_const(agentStatuses)) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::ARCHIVE_ENGINE && engine.has_encrypted_supported_types())
                encryptedTypes = jsonToList(text(engine.encrypted_supported_types()));
            else if (engine.type() == agentpool::FILETYPE_ENGINE && engine.has_engine_features())
                groups = featuresOf(engine);
        }
    }

    QVariantList documentFields;
    QVariantList archiveFields;
    for (const QVariant& encrypted : std::as_const(encryptedTypes)) {
        // Both ids are compared in lower case, so "ZIP" and "zip" match. An encrypted type that no
        // group lists gives no field.
        const QString wanted = encrypted.toString().toLower();
        for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
            for (const QVariant& type : typesOf(group.value())) {
                const QVariantMap fields = type.toMap();
                const QString id = fields.value(TYPE_ID).toString().toLower();
                if (id != wanted)
                    continue;
                // Example: id "ZIP", description "Zip archive" and extensions "ZIP" in group "A"
                // give the id "support_zip" and the name "zip archive (zip)" among the archive
                // fields. The two-argument arg() fills both places at once, so a "%2" within a
                // description is left alone.
                const QVariantMap field = boolField(
                    QStringLiteral("%1 (%2)").arg(fields.value(TYPE_DESCRIPTION).toString().toLower(),
                                                  fields.value(TYPE_EXTENSIONS).toString().toLower()),
                    QStringLiteral("support_%1").arg(id));
                (group.key().toUpper() == ARCHIVE_GROUP ? archiveFields : documentFields).append(field);
            }
        }
    }

    // Each heading is added only with fields below it. Streaming a list into a list appends its
    // elements, so the schema stays flat.
    QVariantList schema;
    if (!documentFields.isEmpty())
        schema << heading(QStringLiteral("Document files"), QStringLiteral("document_group")) << documentFields;
    if (!archiveFields.isEmpty())
        schema << heading(QStringLiteral("Archive files"), QStringLiteral("archive_group")) << archiveFields;
    // Keeps the schema from ever being empty: with no matching type it holds the one explanatory
    // text.
    if (schema.isEmpty())
        schema.append(retainPasswordDefaultMap);

    std::unique_lock locker(retainPasswordLock);
    retainPasswordSchema = schema;
}

QVariantList AgentPool::getRetainPasswordSchema() const
{
    std::shared_lock locker(retainPasswordLock);
    return retainPasswordSchema;
}

// Returns the CVE count first and the hash count second, the reverse of their order in the sign
// count. Each is the highest value found on its own, so they may come from different engines:
// "120.45" and "90.60" give {60, 120}. Without a usable engine both are 0.
std::pair<quint64, quint64> AgentPool::getVulnerabilityStats() const
{
    quint64 cves = 0;
    quint64 hashes = 0;
    std::shared_lock locker(statusLock);
    for (const protocol::AgentMsg_Status& status : agentStatuses) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() != agentpool::VULNERABILITY_ENGINE || !engine.has_sign_count())
                continue;
            // "<hash count>.<CVE count>"
            const QStringList parts = text(engine.sign_count()).split(QLatin1Char('.'));
            if (parts.size() != 2)
                continue;
            // The halves are judged separately: "x.45" leaves the hashes alone but still counts 45
            // CVEs.
            bool ok = false;
            const quint64 hashCount = parts.at(0).toULongLong(&ok, 10);
            if (ok)
                hashes = std::max(hashes, hashCount);
            const quint64 cveCount = parts.at(1).toULongLong(&ok, 10);
            if (ok)
                cves = std::max(cves, cveCount);
        }
    }
    return {cves, hashes};
}

// Works on the copy from getStatusFor(), which takes statusLock itself, so it must not be called
// with that lock held. One archive engine with features is enough; what the features contain is
// not looked at.
bool AgentPool::isArchiveSanitizationAvailable(const QString& agentId) const
{
    bool found = false;
    const protocol::AgentMsg_Status status = getStatusFor(agentId, &found);
    QString error = QStringLiteral("No status for agent found");
    if (found) {
        for (const protocol::AgentMsg_Engine& engine : status.engine()) {
            if (engine.type() == agentpool::ARCHIVE_ENGINE && engine.has_engine_features())
                return true;
        }
        error = QStringLiteral("Archive engine has no features");
    }
    TESK_LOG(Log::DEBUG, 2030, workflowLogCategory(), QStringLiteral("Agent has no archive engine with sanitize features"),
             Log::createLogParameter(QStringLiteral("agentId"), agentId),
             Log::createLogParameter(QStringLiteral("error"), error));
    return false;
}

} // namespace tesk::core
