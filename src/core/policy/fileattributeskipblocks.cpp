/*
 * Four rules that each work out one yes or no, whether to skip the file, from its type, group,
 * size or submitted name. They share one path: the constructor declares the options, run() reads
 * them, computes the flag in a local and stores it once at the end, so a run that stops early
 * leaves the output variable as it was. The helpers at the top keep option declarations, per-group
 * variable lookup and size arithmetic alike across the rules. Just the type rule needs a service,
 * the scan database, and only for entries with an archive exemption.
 */
#include "core/policy/fileattributeskipblocks.h"

#include "core/intake/filevariables.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>

#include <limits>

namespace tesk::core {

namespace {

using workflow::BlockOption;

const QString ENABLED_GROUP_TEMPLATE_OPTION = QStringLiteral("enabled_group_template");
const QString ENABLED_TYPES_TEMPLATE_OPTION = QStringLiteral("enabled_types_template");
const QString ENABLED_TEMPLATE_OPTION = QStringLiteral("enabled_template");
const QString ENABLED_SIZE_TEMPLATE_OPTION = QStringLiteral("enabled_size_template");
const QString SIZE_VALUE_TEMPLATE_OPTION = QStringLiteral("size_value_template");
const QString FILE_SIZE_OPTION = QStringLiteral("file_size");
const QString CONDITION_OPTION = QStringLiteral("condition");
const QString SIZE_OPTION = QStringLiteral("size");
const QString UNIT_OPTION = QStringLiteral("unit");
const QString NAME_OPTION = QStringLiteral("name");


// Keys of the type and extension entries.
const QString EXTENSION_KEY = QStringLiteral("extension");
const QString SIZE_CHECK_KEY = QStringLiteral("size_check");
// One flat key with a dot in it, looked up as it stands, not a "size" nested inside "size_check".
const QString SIZE_CHECK_SIZE_KEY = QStringLiteral("size_check.size");
const QString ALLOW_IN_ARCHIVE_KEY = QStringLiteral("allow_in_archive");
const QString IGNORE_IN_ARCHIVE_KEY = QStringLiteral("ignore_in_archive");

constexpr quint64 KIB = 1024;
constexpr quint64 MIB = KIB * KIB;
constexpr quint64 GIB = MIB * KIB;

// count × unit, at most the largest size: a limit past it is never exceeded.
quint64 bytesOf(quint64 count, quint64 unit)
{
    // Dividing first detects the overflow without causing it; the unit must not be 0. With MIB the
    // largest quotient is 17592186044415, so a count of 3 gives 3145728, while 17592186044416
    // would wrap to 0 and gives the maximum instead.
    constexpr quint64 most = std::numeric_limits<quint64>::max();
    return count > most / unit ? most : count * unit;
}

void declareRequired(workflow::BaseWorkflowBlock& block, const QString& name, BlockOption::Values value,
                     BlockOption::Types type)
{
    block.addBlockOption(name, BlockOption::Required, value, type);
}

void declareEnabled(workflow::BaseWorkflowBlock& block)
{
    declareRequired(block, ENABLED_OPTION, BlockOption::Reference, BlockOption::Bool);
}

void declareTemplates(workflow::BaseWorkflowBlock& block, std::initializer_list<QString> names)
{
    for (const QString& name : names)
        declareRequired(block, name, BlockOption::Literal, BlockOption::String);
}

// "file_groups", then "file_size" and "output", as the type rules declare them.
void declareGroupsSizeAndOutput(workflow::BaseWorkflowBlock& block)
{
    declareRequired(block, FILE_GROUPS_OPTION, BlockOption::Reference, BlockOption::List);
    declareRequired(block, FILE_SIZE_OPTION, BlockOption::Reference, BlockOption::Number);
    workflow::declareVariableName(block);
}

// The variable of the group that the template names.
QVariant groupValue(const workflow::WorkflowContext& context, const QString& nameTemplate, const QString& group)
{
    // arg() fills the lowest-numbered place marker: "on_%1" with group "D" reads the variable
    // "on_D".
    return context.m_variables.value(nameTemplate.arg(group));
}

} // namespace

SkipBasedOnFileTypeBlock::SkipBasedOnFileTypeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareEnabled(*this);
    declareTemplates(*this, {ENABLED_GROUP_TEMPLATE_OPTION, ENABLED_TYPES_TEMPLATE_OPTION});
    declareRequired(*this, FILE_TYPE_OPTION, BlockOption::Reference, BlockOption::String);
    declareRequired(*this, FILE_TYPES_OPTION, BlockOption::Reference, BlockOption::List);
    declareGroupsSizeAndOutput(*this);
}

SkipBasedOnFileTypeBlock::~SkipBasedOnFileTypeBlock() = default;

bool SkipBasedOnFileTypeBlock::run()
{
    if (!getBlockOptionValue(ENABLED_OPTION).toBool())
        return true;
    const QString groupTemplate = getBlockOptionValue(ENABLED_GROUP_TEMPLATE_OPTION).toString();
    const QString typesTemplate = getBlockOptionValue(ENABLED_TYPES_TEMPLATE_OPTION).toString();
    const QString fileType = getBlockOptionValue(FILE_TYPE_OPTION).toString();
    QStringList candidates = getBlockOptionValue(FILE_TYPES_OPTION).toStringList();
    const QStringList groups = getBlockOptionValue(FILE_GROUPS_OPTION).toStringList();
    const quint64 fileSize = getBlockOptionValue(FILE_SIZE_OPTION).toULongLong();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // The main type joins the list so that one contains() covers both options.
    candidates.append(fileType);

    bool skip = false;
    // Neither loop breaks: each match overwrites skip, so the order of groups and entries matters.
    // If a first match skips and a second has a size limit that the file stays under, the result
    // is false.
    for (const QString& group : groups) {
        if (!groupValue(m_context, groupTemplate, group).toBool())
            continue;
        for (const QVariant& value : groupValue(m_context, typesTemplate, group).toList()) {
            const QVariantMap entry = value.toMap();
            const QString type = entry.value(TYPE_KEY).toString();
            if (type.toUpper() != ALL_TYPES && !candidates.contains(type, Qt::CaseInsensitive))
                continue;
            // Strictly above: with a limit of 5 MiB a file of 5242880 bytes is kept and one of
            // 5242881 is skipped. Without the size check the match alone is enough.
            skip = !entry.value(SIZE_CHECK_KEY).toBool()
                || fileSize > bytesOf(entry.value(SIZE_CHECK_SIZE_KEY).toULongLong(), MIB);
            // Either key grants the same exemption, and it can only turn a skip into a keep. The
            // database is therefore asked only when the answer could change, and a run that
            // matches no such entry does without it.
            if (skip && (entry.value(ALLOW_IN_ARCHIVE_KEY).toBool() || entry.value(IGNORE_IN_ARCHIVE_KEY).toBool())) {
                const auto* scanDb = requiredService<ScanDb>(blockName());
                if (!scanDb)
                    return false;
                skip = scanDb->getOrigin(m_context.m_variables.value(DATA_ID_VARIABLE).toString())
                    != Origin::Extracted;
            }
        }
    }
    m_context.insert(output, skip);
    return true;
}

SkipBasedOnFileTypeGroupBlock::SkipBasedOnFileTypeGroupBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareEnabled(*this);
    declareTemplates(*this, {ENABLED_TEMPLATE_OPTION, ENABLED_SIZE_TEMPLATE_OPTION, SIZE_VALUE_TEMPLATE_OPTION});
    declareGroupsSizeAndOutput(*this);
}

SkipBasedOnFileTypeGroupBlock::~SkipBasedOnFileTypeGroupBlock() = default;

bool SkipBasedOnFileTypeGroupBlock::run()
{
    // The options are read before the switch is looked at, so an unreadable one ends the run even
    // when the rule is off.
    const bool enabled = getBlockOptionValue(ENABLED_OPTION).toBool();
    const QString enabledTemplate = getBlockOptionValue(ENABLED_TEMPLATE_OPTION).toString();
    const QString sizeEnabledTemplate = getBlockOptionValue(ENABLED_SIZE_TEMPLATE_OPTION).toString();
    const QString sizeTemplate = getBlockOptionValue(SIZE_VALUE_TEMPLATE_OPTION).toString();
    const QStringList groups = getBlockOptionValue(FILE_GROUPS_OPTION).toStringList();
    const quint64 fileSize = getBlockOptionValue(FILE_SIZE_OPTION).toULongLong();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    if (!enabled)
        return true;

    bool skip = false;
    for (const QString& group : groups) {
        if (!groupValue(m_context, enabledTemplate, group).toBool())
            continue;
        skip = !groupValue(m_context, sizeEnabledTemplate, group).toBool()
            || fileSize > bytesOf(groupValue(m_context, sizeTemplate, group).toULongLong(), MIB);
        // The decision is final even when it is to keep: a later switched-on group without a size
        // check cannot bring the skip back.
        break;
    }
    m_context.insert(output, skip);
    return true;
}

SkipBasedOnFileSizeBlock::SkipBasedOnFileSizeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareEnabled(*this);
    for (const QString& name : {CONDITION_OPTION, SIZE_OPTION, UNIT_OPTION, FILE_SIZE_OPTION})
        declareRequired(*this, name, BlockOption::Reference, BlockOption::Number);
    workflow::declareVariableName(*this);
}

SkipBasedOnFileSizeBlock::~SkipBasedOnFileSizeBlock() = default;

bool SkipBasedOnFileSizeBlock::run()
{
    if (!getBlockOptionValue(ENABLED_OPTION).toBool())
        return true;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // The cast drops the higher bits, so 258 (0x102) is treated as condition 2.
    const auto condition = quint8(getBlockOptionValue(CONDITION_OPTION).toULongLong());
    const quint64 size = getBlockOptionValue(SIZE_OPTION).toULongLong();
    const quint64 fileSize = getBlockOptionValue(FILE_SIZE_OPTION).toULongLong();
    const auto unit = quint8(getBlockOptionValue(UNIT_OPTION).toULongLong());

    // Unknown codes mean bytes, so the factor is never 0, as bytesOf() requires.
    const quint64 unitBytes = unit == 1 ? GIB : unit == 2 ? MIB : unit == 3 ? KIB : 1;
    const quint64 limit = bytesOf(size, unitBytes);
    // Both tests are strict: with size 10 and unit 3 the limit is 10240, and a file of just that
    // size is kept under either condition.
    const bool skip = condition == 1 ? fileSize < limit : condition == 2 ? fileSize > limit : false;
    m_context.insert(output, skip);
    return true;
}

SkipBasedOnExtensionBlock::SkipBasedOnExtensionBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
    declareRequired(*this, FILTER_OPTION, BlockOption::Reference, BlockOption::List);
    addBlockOption(NAME_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    declareEnabled(*this);
}

SkipBasedOnExtensionBlock::~SkipBasedOnExtensionBlock() = default;

bool SkipBasedOnExtensionBlock::run()
{
    if (!getBlockOptionValue(ENABLED_OPTION).toBool())
        return true;
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // Decoded before matching, so that "report%2Eexe" is tested as "report.exe" and a pattern on
    // the ending finds it.
    const QString name = QUrl::fromPercentEncoding(getBlockOptionValue(NAME_OPTION).toString().toUtf8());
    const QVariantList filter = getBlockOptionValue(FILTER_OPTION).toList();
    const quint64 fileSize = m_context.m_variables.value(FILE_SIZE_VARIABLE).toULongLong();

    bool skip = false;
    for (const QVariant& value : filter) {
        const QVariantMap entry = value.toMap();
        const QRegularExpression expression(entry.value(EXTENSION_KEY).toString());
        // One bad pattern drops out here and leaves the other entries in force.
        if (!expression.isValid() || !expression.match(name).hasMatch())
            continue;
        // Here a file at the limit counts too: with 5 MiB, 5242880 bytes are enough, unlike in the
        // type rule.
        skip = !entry.value(SIZE_CHECK_KEY).toBool()
            || fileSize >= bytesOf(entry.value(SIZE_CHECK_SIZE_KEY).toULongLong(), MIB);
        // An entry that matches but whose size check spares the file does not end the search: a
        // later entry may still skip it.
        if (skip)
            break;
    }
    m_context.insert(output, skip);
    return true;
}

} // namespace tesk::core
