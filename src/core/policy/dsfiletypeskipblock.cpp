/*
 * Decides from a file's types whether sanitization is to leave it out, and stores the answer as a
 * workflow variable. run() goes through the two switches, the encrypted-document exclusion, the
 * exceptions held in the context's variables, and last the engines' feature maps from the status
 * manager. A check that settles the matter returns at once, so their order is part of the rule: an
 * excepted type is kept whatever the engines support. The constructor declares the options that
 * run() reads back by the same names.
 */
#include "core/policy/dsfiletypeskipblock.h"

#include "common/foundation/util/jsonutils.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QSet>

namespace tesk::core {

namespace {

const QString BLACKLIST_FILETYPE_ENABLED_OPTION = QStringLiteral("blacklist_filetype_enabled");
const QString DS_ENABLED_OPTION = QStringLiteral("ds_enabled");
const QString EXCLUDE_ENCRYPTED_DOCUMENTS_OPTION = QStringLiteral("exclude_encrypted_documents");
const QString EXCEPT_FILETYPE_ENABLED_OPTION = QStringLiteral("except_filetype_enabled");
// Name patterns, not values: run() puts the group id in the place marker, so "x_%1" with group "D"
// reads the variable "x_D".
const QString ENABLED_EXCEPT_GROUP_TEMPLATE_OPTION = QStringLiteral("enabled_except_group_template");
const QString ENABLED_EXCEPT_TYPE_TEMPLATE_OPTION = QStringLiteral("enabled_except_type_template");

// Expects the caller to have joined "file_type" to the types, as nothing else is compared. With
// types {"PDF"} an entry "pdf" matches, but an entry "all" is taken as an ordinary type name,
// since ALL_TYPES is compared exactly.
bool is_file_type_excepted(const QList<QString>& types, const QList<QVariant>& entries)
{
    for (const QVariant& entry : entries) {
        const QString type = entry.toMap().value(TYPE_KEY).toString();
        if (type == ALL_TYPES || types.contains(type, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

// The features of the one active engine of the type; empty when there is
// none or more than one.
QVariantMap soleEngineFeatures(const CoreStatusManager& statusManager, EngineType type)
{
    const QList<CoreEngineStatus> engines = statusManager.getEngineStatus(quint32(type));
    // The size is tested before first(), which must not be called on an empty list.
    return engines.size() == 1 ? jsonToMap(engines.first().engineFeatures) : QVariantMap();
}

QSet<QString> keysOf(const QVariantMap& map)
{
    // Held in a local so that both iterators come from one list; two calls of keys() would return
    // two separate lists.
    const QStringList keys = map.keys();
    return {keys.cbegin(), keys.cend()};
}

} // namespace

SkipBasedOnFileTypeByDSBlock::SkipBasedOnFileTypeByDSBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    for (const QString& name : {BLACKLIST_FILETYPE_ENABLED_OPTION, DS_ENABLED_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    for (const QString& name : {FILE_TYPES_OPTION, FILE_GROUPS_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    for (const QString& name :
         {EXCLUDE_ENCRYPTED_DOCUMENTS_OPTION, IS_ENCRYPTED_DOCUMENTS_OPTION, EXCEPT_FILETYPE_ENABLED_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    for (const QString& name : {ENABLED_EXCEPT_GROUP_TEMPLATE_OPTION, ENABLED_EXCEPT_TYPE_TEMPLATE_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

SkipBasedOnFileTypeByDSBlock::~SkipBasedOnFileTypeByDSBlock() = default;

bool SkipBasedOnFileTypeByDSBlock::run()
{
    if (!getBlockOptionValue(DS_ENABLED_OPTION).toBool()
        || !getBlockOptionValue(BLACKLIST_FILETYPE_ENABLED_OPTION).toBool())
        return true;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const bool excludeEncrypted = getBlockOptionValue(EXCLUDE_ENCRYPTED_DOCUMENTS_OPTION).toBool();
    const bool encrypted = getBlockOptionValue(IS_ENCRYPTED_DOCUMENTS_OPTION).toBool();
    const QString fileType = getBlockOptionValue(FILE_TYPE_OPTION).toString();
    QStringList types = getBlockOptionValue(FILE_TYPES_OPTION).toStringList();
    if (excludeEncrypted && encrypted)
        return true;
    // From here on the list holds the main type too, which both the exceptions and the engine
    // lookup below rely on.
    types.append(fileType);

    if (getBlockOptionValue(EXCEPT_FILETYPE_ENABLED_OPTION).toBool()) {
        const QStringList groups = getBlockOptionValue(FILE_GROUPS_OPTION).toStringList();
        const QString groupTemplate = getBlockOptionValue(ENABLED_EXCEPT_GROUP_TEMPLATE_OPTION).toString();
        const QString typeTemplate = getBlockOptionValue(ENABLED_EXCEPT_TYPE_TEMPLATE_OPTION).toString();
        const workflow::WorkflowVariables& variables = m_context.m_variables;
        for (const QString& group : groups) {
            if (!variables.value(groupTemplate.arg(group)).toBool())
                continue;
            if (is_file_type_excepted(types, variables.value(typeTemplate.arg(group)).toList())) {
                // Answered before the status manager is asked for, so an exception holds even in a
                // context without that service.
                m_context.insert(output, false);
                return true;
            }
        }
    }

    const auto* statusManager = requiredService<CoreStatusManager>(QStringLiteral("SkipBasedOnFileTypeByDSBlock"));
    if (!statusManager)
        return false;
    const QSet<QString> supported = keysOf(soleEngineFeatures(*statusManager, DS_ENGINE));
    const QSet<QString> convertible =
        keysOf(CoreStatusManager::getArchiveDSConversions(soleEngineFeatures(*statusManager, COMPRESSION_ENGINE)));
    const QString parentArchiveType = m_context.m_variables.value(PARENT_ARCHIVE_TYPE_VARIABLE).toString();
    // A supported parent archive settles it and the loop never starts. Otherwise the first hit
    // ends the loop: with supported {"PDF"}, convertible {"ZIP"} and types {"TXT", "ZIP"}, the
    // second pass sets keep.
    bool keep = supported.contains(parentArchiveType);
    for (auto it = types.cbegin(); !keep && it != types.cend(); ++it)
        keep = supported.contains(*it) || convertible.contains(*it);
    // Set only in this case and not reset to false otherwise, so a value written earlier in the
    // run survives when the file is kept.
    if (!keep)
        m_context.insert(UNSUPPORTED_FILE_TYPE_DS_VARIABLE, true);
    m_context.insert(output, !keep);
    return true;
}

} // namespace tesk::core
