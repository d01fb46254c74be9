/*
 * Converts the block and allow list options of file groups from three flat keys per group into a
 * group flag plus a list of type entries. The upgrade applies one conversion function to the
 * option maps of rules and then workflows. That function reads from the map it was given and edits
 * a copy, so its iteration is not disturbed by the removals.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"

#include <array>

namespace tesk::core {

namespace upgrade5_2to6 {
namespace {

const QString BLOCK_LIST_PREFIX = QStringLiteral("blacklist.filegroup.");
const QString ALLOW_LIST_PREFIX = QStringLiteral("whitelist.filegroup.");
const QString TYPE_KEY = QStringLiteral("type");
const QString SIZE_CHECK_KEY = QStringLiteral("size_check");
const QString SIZE_KEY = QStringLiteral("size_check.size");
const QString ALL_TYPES = QStringLiteral("ALL");

// One list's three options of a group in the old form.
struct OldListKeys
{
    QString group;
    QString sizeCheck;
    QString size;
};

// For the block list and group 'A' the first key is "blacklist.filegroup.A.grouprow.group"; the
// other two extend it.
OldListKeys oldKeys(const QString& prefix, QChar group)
{
    const QString base = prefix + group + QStringLiteral(".grouprow.group");
    return {base, base + QStringLiteral(".size_check"), base + QStringLiteral(".size_check.size")};
}

// The list's options in the new form when any of its old values is set.
void convertList(const QVariantMap& input, QVariantMap& result, const QString& prefix, QChar group)
{
    const OldListKeys keys = oldKeys(prefix, group);
    const bool listed = input.value(keys.group).toBool();
    const bool sizeCheck = input.value(keys.sizeCheck).toBool();
    // A missing or non-numeric size reads as 0, which counts as not set.
    const qulonglong size = input.value(keys.size).toULongLong();
    result.remove(keys.group);
    result.remove(keys.sizeCheck);
    result.remove(keys.size);
    // The old keys are already gone at this point, so a group whose values are all off or zero
    // disappears from the result.
    if (!listed && !sizeCheck && size == 0)
        return;
    const QString groupKey = prefix + group + QStringLiteral(".group");
    result.insert(groupKey, listed);
    // The old form had one size limit for the whole group, so it becomes a single entry for all
    // types. A group 'A' with only a size of 500 gets "blacklist.filegroup.A.group" false and one
    // "ALL" entry with size 500.
    const QVariantMap entry{{TYPE_KEY, ALL_TYPES}, {SIZE_CHECK_KEY, sizeCheck}, {SIZE_KEY, size}};
    result.insert(QStringLiteral("%1.types").arg(groupKey), QVariantList{entry});
}

bool holdsAny(const QVariantMap& result, const OldListKeys& keys)
{
    return result.contains(keys.group) || result.contains(keys.sizeCheck) || result.contains(keys.size);
}

} // namespace
} // namespace upgrade5_2to6

QVariantMap CoreSchemaConfigUpgrader5_2to6::upgrade(QVariantMap values)
{
    for (const QString& list : {RULE_LIST_PATH, WORKFLOW_LIST_PATH})
        values = upgraderhelper::rewriteEachOptionMap(std::move(values), list,
                                                      updateBlWlOptionValuesConfigDb42To43AndSchema5_2To6);
    return values;
}

} // namespace tesk::core

namespace tesk {

QVariantMap updateBlWlOptionValuesConfigDb42To43AndSchema5_2To6(const QVariantMap& optionValues)
{
    using namespace core::upgrade5_2to6;
    QVariantMap result = optionValues;
    for (auto it = optionValues.cbegin(); it != optionValues.cend(); ++it) {
        const QString& key = it.key();
        if (!key.startsWith(BLOCK_LIST_PREFIX) && !key.startsWith(ALLOW_LIST_PREFIX))
            continue;
        // Both prefixes have the same length.
        const qsizetype prefixLength = BLOCK_LIST_PREFIX.size();
        // Guards the at() below, which needs a character behind the prefix.
        if (key.size() <= prefixLength)
            continue;
        const QChar group = key.at(prefixLength);
        // Both lists of a group go at the first key of either.
        if (!holdsAny(result, oldKeys(BLOCK_LIST_PREFIX, group))
            && !holdsAny(result, oldKeys(ALLOW_LIST_PREFIX, group)))
            continue;
        convertList(optionValues, result, BLOCK_LIST_PREFIX, group);
        convertList(optionValues, result, ALLOW_LIST_PREFIX, group);
    }
    return result;
}

} // namespace tesk
