// CoreStatusManager: the archive, retain-password and file-type-group data
// derived from the archive, compression and file-type engines. Each kind's
// data comes from the engine the blocks send that kind's work to, the first
// active one by store key, so nothing is offered that it cannot do.

#include "core/status/corestatusmanager.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/enginefeatures.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager_p.h"

#include <algorithm>
#include <mutex>

namespace tesk::core {

namespace corestatusarchive {

// A heading carries only a type and an id, no display name or default, unlike the bool fields that
// follow it in a schema.
QVariantMap statictext(const QString& id)
{
    return {{QStringLiteral("type"), QStringLiteral("statictext")}, {QStringLiteral("id"), id}};
}

// The schema of a heading and its fields, or the placeholder without fields.
QVariantList retainPasswordSchema(const QString& headingId, const QVariantList& fields)
{
    // A heading with nothing under it is never returned. The placeholder map takes its place, so a
    // schema built here always has at least one entry.
    if (fields.isEmpty())
        return {CoreStatusManager::retainPasswordDefault};
    return QVariantList{statictext(headingId)} + fields;
}

} // namespace corestatusarchive

QSet<QString> CoreStatusManager::getExtractionSupportedTypes(const QVariantMap& features)
{
    // A missing list becomes an empty set here, not the "Not available" default.
    // _handleArchiveConfig() picks that default itself, and only when the engine's feature text is
    // empty.
    return enginefeatures::extractionSupport(features).value_or(QSet<QString>());
}

QVariantMap CoreStatusManager::getArchiveDSConversions(const QVariantMap& features)
{
    return enginefeatures::archiveConversions(features);
}

QSet<QString> CoreStatusManager::getExtractionSupportedTypes() const
{
    std::shared_lock locker(m_extractionTypesLock);
    // The copy is made before the lock is released, so a caller can keep the set while a rebuild
    // replaces the member.
    return m_extractionSupportedTypes;
}

QVariantList CoreStatusManager::getRetainPasswordSchema() const
{
    std::shared_lock locker(m_retainPasswordLock);
    return m_retainPasswordSchema;
}

QVariantList CoreStatusManager::getCompressionRetainPasswordSchema() const
{
    std::shared_lock locker(m_compressionRetainPasswordLock);
    return m_compressionRetainPasswordSchema;
}

bool CoreStatusManager::isArchiveSanitizationAvailable() const
{
    {
        // The inner block ends the lock before the log call below, which keeps the rule that no
        // lock is held while another service is called.
        std::shared_lock locker(m_statusLock);
        for (const CoreEngineStatus& status : m_engineStatus) {
            // The active flag is not looked at here, unlike in getEngineStatus(type): an inactive
            // record with feature text also counts.
            if (status.engineType == COMPRESSION_ENGINE && !status.engineFeatures.isEmpty())
                return true;
        }
    }
    TESK_LOG(Log::DEBUG, 4611, workflowLogCategory(), QStringLiteral("No archive engine with sanitize features"),
             Log::createLogParameter(QStringLiteral("error"), QStringLiteral("No status for archive engine found")));
    return false;
}

// Runs in two steps, first withdrawing the published conversions and then publishing the new ones
// if there are any. Between the two, the rule feature has an empty list.
void CoreStatusManager::_handleArchiveConfig()
{
    // Needed because an empty result is not published at the end: without this line, the
    // conversions of a compression engine that has gone would stay on offer.
    publish(enginefeatures::avCompressionConfigKey(), QVariantList());
    // The list holds active records only, in store-key order, and value(0) gives an empty record
    // for an empty list, so a missing engine shows up as empty feature text and needs no check of
    // its own.
    const QString archiveFeatures = getEngineStatus(ARCHIVE_ENGINE).value(0).engineFeatures;
    const QString compressionFeatures = getEngineStatus(COMPRESSION_ENGINE).value(0).engineFeatures;
    const QString groupText = getEngineStatus(FILETYPE_ENGINE).value(0).engineFeatures;
    const QSet<QString> types = archiveFeatures.isEmpty() ? corestatus::DEFAULT_EXTRACTION_SUPPORTED_TYPES
                                                          : getExtractionSupportedTypes(jsonToMap(archiveFeatures));
    {
        // The set is worked out before the lock is taken, so readers wait only for the assignment.
        std::unique_lock locker(m_extractionTypesLock);
        m_extractionSupportedTypes = types;
    }
    const QVariantList config =
        enginefeatures::compressionConfig(getArchiveDSConversions(jsonToMap(compressionFeatures)), jsonToMap(groupText));
    if (!config.isEmpty())
        publish(enginefeatures::avCompressionConfigKey(), config);
}

// Matches the compression engine's encryptable types with the types of the file-type engine and
// turns each match into a bool field. Fields keep the order of the compression engine's list, and
// a type found in two groups gets a field from each.
void CoreStatusManager::_handleRetainPasswordConfig()
{
    const QVariantList supported = getEngineStatus(COMPRESSION_ENGINE).value(0).encryptedSupportedTypes;
    const QVariantMap groups = jsonToMap(getEngineStatus(FILETYPE_ENGINE).value(0).engineFeatures);

    QVariantList documents;
    QVariantList archives;
    for (const QVariant& wanted : std::as_const(supported)) {
        // Both sides are compared in lower case, and the field id is built from the lowered form:
        // "ZIP" and "zip" match and give "support_zip".
        const QString wantedId = wanted.toString().toLower();
        for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
            for (const QVariant& type : enginefeatures::typesOf(group.value())) {
                const QVariantMap fields = type.toMap();
                const QString id = fields.value(enginefeatures::typeId()).toString().toLower();
                if (id != wantedId)
                    continue;
                // The two-argument arg() fills both places in one pass, so a "%2" inside a
                // description is not replaced by the extensions. "Zip archive" with "zip" reads
                // "Zip archive (zip)".
                const QVariantMap field{
                    {QStringLiteral("type"), QStringLiteral("bool")},
                    {QStringLiteral("display_name"),
                     QStringLiteral("%1 (%2)").arg(fields.value(enginefeatures::description()).toString(),
                                                   fields.value(enginefeatures::extensions()).toString())},
                    {QStringLiteral("id"), QStringLiteral("support_%1").arg(id)},
                };
                (group.key().toUpper() == enginefeatures::archiveGroup() ? archives : documents).append(field);
            }
        }
    }

    const QVariantList documentSchema = corestatusarchive::retainPasswordSchema(QStringLiteral("document_group"), documents);
    {
        // This lock ends before the archive schema's lock is taken, so the two are never held
        // together. A reader may briefly see new document types beside the previous archive types.
        std::unique_lock locker(m_retainPasswordLock);
        m_retainPasswordSchema = documentSchema;
    }
    const QVariantList archiveSchema = corestatusarchive::retainPasswordSchema(QStringLiteral("archive_group"), archives);
    std::unique_lock locker(m_compressionRetainPasswordLock);
    m_compressionRetainPasswordSchema = archiveSchema;
}

void CoreStatusManager::_handleFileTypeGroupConfig()
{
    const QVariantMap groups = jsonToMap(getEngineStatus(FILETYPE_ENGINE).value(0).engineFeatures);
    QVariantList published;
    for (auto group = groups.cbegin(); group != groups.cend(); ++group) {
        // The id for all types leads each group's list, so even a group without types offers one
        // choice.
        QStringList typeIds{enginefeatures::allTypesId()};
        for (const QVariant& type : enginefeatures::typesOf(group.value()))
            typeIds.append(type.toMap().value(enginefeatures::typeId()).toString());
        published.append(QVariantMap{{QStringLiteral("name"), group->toMap().value(enginefeatures::description())},
                                     {enginefeatures::typeId(), group.key()},
                                     {QStringLiteral("FG_TYPE_IDS"), typeIds}});
    }
    // The map yields groups by key; the published order is that of the comparator instead.
    std::sort(published.begin(), published.end(), enginefeatures::fileTypeGroupBefore);
    // Published even when empty, so that without an active file-type engine the earlier groups are
    // replaced by none.
    publish(enginefeatures::fileTypeGroupConfigKey(), published);
}

} // namespace tesk::core
