/*
 * Lets a workflow read the stored rule sources as two lists, local and HTTP, and replace them by
 * two such lists. Reading sorts the store's rows by type into one output map. Updating first
 * checks the shape of the input, then compares it with a snapshot of the stored sources: each
 * match is struck off the snapshot, and what is left at the end is removed. Both blocks keep
 * nothing between runs; the store holds the data.
 */
#include "core/yara/yarasourceblocks.h"

#include "core/yara/yararulesfeature.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace {

const QString ERROR_OPTION = QStringLiteral("error");

const QString LOCAL_SOURCES = QStringLiteral("local_sources");
const QString HTTP_SOURCES = QStringLiteral("http_sources");
const QString LOCAL_TYPE = QStringLiteral("local");
const QString HTTP_TYPE = QStringLiteral("http");
const QString SOURCE_KEY = QStringLiteral("source");
const QString STATE_KEY = QStringLiteral("state");
const QString LAST_UPDATE_KEY = QStringLiteral("last_update");
const QString ERR_KEY = QStringLiteral("err");

// "reuired" is the text clients already match on.
const QString MISSING_LISTS = QStringLiteral("Missing required field: local_sources and http_sources are reuired");
const QString EXTRA_LISTS = QStringLiteral("Only local_sources and http_sources are allowed as a source list");
const QString MISSING_SOURCE_FIELD =
    QStringLiteral("Missing required field from source: source and state are required");

// Only a list is a list of sources: a text, which would convert to one, is none.
QVariantList sourceList(const QVariant& value)
{
    // Any other type counts as an empty list and is not refused, so run() sees no source listed on
    // that side.
    const int type = value.typeId();
    return type == QMetaType::QVariantList || type == QMetaType::QStringList ? value.toList() : QVariantList();
}

QVariantMap entry(const YaraSource& source)
{
    // Stored seconds become milliseconds: 1700000000 is given out as 1700000000000, and a source
    // never processed stays 0.
    return {{SOURCE_KEY, source.source},
            {STATE_KEY, source.state},
            {LAST_UPDATE_KEY, QVariant::fromValue(source.lastUpdate * 1000)}};
}

} // namespace

YaraGetSourcesBlock::YaraGetSourcesBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool YaraGetSourcesBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* store = requiredService<YaraRulesFeature>(blockName());
    if (!store)
        return false;
    QVariantList local;
    QVariantList http;
    const QList<YaraSource> sources = store->getSources();
    for (const YaraSource& source : sources) {
        // The type decides the list, so a row with an empty type, such as the general row is
        // created with, would appear in neither.
        if (source.type == LOCAL_TYPE)
            local.append(entry(source));
        else if (source.type == HTTP_TYPE)
            http.append(entry(source));
    }
    m_context.insert(output, QVariantMap{{LOCAL_SOURCES, local}, {HTTP_SOURCES, http}});
    return true;
}

YaraUpdateSourcesBlock::YaraUpdateSourcesBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    workflow::declareVariableName(*this, ERROR_OPTION);
}

bool YaraUpdateSourcesBlock::validateSource(const QVariantMap& source)
{
    // The values are judged as text, so a number passes as its digits. The state is not compared
    // with known words, and further keys are ignored.
    return source.contains(SOURCE_KEY) && source.contains(STATE_KEY)
        && !source.value(SOURCE_KEY).toString().isEmpty() && !source.value(STATE_KEY).toString().isEmpty();
}

bool YaraUpdateSourcesBlock::run()
{
    const QString errorName = getBlockOptionValue(ERROR_OPTION).toString();
    const QVariantMap input = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    // Returns false so that a refusal can be reported and left in one statement.
    const auto fail = [&](const QString& message) {
        m_context.insert(errorName, QVariantMap{{ERR_KEY, message}});
        return false;
    };
    if (input.isEmpty())
        return fail(MISSING_LISTS);
    // With at most two entries let through, the next test for both names proves that the map holds
    // exactly these two. A map of one list and one unknown key is therefore reported as a missing
    // list.
    if (input.size() > 2)
        return fail(EXTRA_LISTS);
    if (!input.contains(LOCAL_SOURCES) || !input.contains(HTTP_SOURCES))
        return fail(MISSING_LISTS);

    auto* store = requiredService<YaraRulesFeature>(blockName());
    // This failure leaves the error variable unset, unlike a refused input.
    if (!store)
        return false;
    // After a failed read this is empty: the listed sources all go to insertSource() and nothing
    // is removed.
    QList<YaraSource> stored = store->getSources();
    const std::pair<const QString&, QVariantList> lists[] = {
        {LOCAL_TYPE, sourceList(input.value(LOCAL_SOURCES))},
        {HTTP_TYPE, sourceList(input.value(HTTP_SOURCES))},
    };
    for (const auto& [type, list] : lists) {
        for (const QVariant& element : list) {
            const QVariantMap map = element.toMap();
            if (!validateSource(map))
                return fail(MISSING_SOURCE_FIELD);
            const YaraSource source{map.value(SOURCE_KEY).toString(), type, map.value(STATE_KEY).toString()};
            // Equality looks at the source text alone, so a path or URL is also found when it is
            // stored under the other type.
            const qsizetype found = stored.indexOf(source);
            if (found < 0) {
                store->insertSource(source);
            } else {
                store->updateSource(source);
                // Struck off so that the final loop spares it. With "a" and "b" stored and "b" and
                // "c" listed, "b" is updated, "c" inserted and "a" removed. A second listing of
                // "b" is no longer found and goes to insertSource(), which fails for a stored
                // source.
                stored.removeAt(found);
            }
        }
    }
    // Runs only after both lists were accepted in full; the results of the single store calls do
    // not change the block's outcome.
    for (const YaraSource& source : std::as_const(stored))
        store->removeSource(source);
    return true;
}

} // namespace tesk::core
