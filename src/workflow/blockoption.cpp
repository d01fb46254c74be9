#include "workflow/blockoption.h"

#include <atomic>

namespace tesk::workflow {

BlockOption::BlockOption(const QString& name, const Ordinality& ordinality, const Values& value, const Types& type)
    : name(name)
    , ordinality(ordinality)
    , value(value)
    , type(type)
{
}

namespace {

std::atomic<quint64> lastTableId{0};

} // namespace

DeclaredOptionTable::DeclaredOptionTable(const QMap<QString, BlockOption>& options)
    : m_options(options)
    , m_entries(options.values())
    , m_id(lastTableId.fetch_add(1, std::memory_order_relaxed) + 1)
{
}

qsizetype DeclaredOptionTable::indexOf(const QString& name) const
{
    const QChar* const text = name.constData();
    const qsizetype size = name.size();
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const QString& declared = m_entries.at(i).name;
        if (declared.constData() == text && declared.size() == size)
            return i;
    }
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).name == name)
            return i;
    }
    return -1;
}

} // namespace tesk::workflow
