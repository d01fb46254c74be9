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
    while ((size_t(1) << m_addressBits) < size_t(2 * m_entries.size()))
        ++m_addressBits;
    m_byAddress.resize(size_t(1) << m_addressBits);
    const size_t mask = m_byAddress.size() - 1;
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        const QString& name = m_entries.at(i).name;
        size_t slot = addressSlot(name.constData());
        while (m_byAddress[slot].text)
            slot = (slot + 1) & mask;
        m_byAddress[slot] = {name.constData(), name.size(), i};
    }
}

size_t DeclaredOptionTable::addressSlot(const QChar* text) const
{
    if (m_addressBits == 0)
        return 0;
    return size_t((quint64(quintptr(text)) * 0x9e3779b97f4a7c15ULL) >> (64 - m_addressBits));
}

qsizetype DeclaredOptionTable::indexOf(const QString& name) const
{
    const QChar* const text = name.constData();
    const qsizetype size = name.size();
    // The same characters at the same address are the same text.
    const size_t mask = m_byAddress.size() - 1;
    for (size_t slot = addressSlot(text); m_byAddress[slot].text; slot = (slot + 1) & mask) {
        const AddressSlot& entry = m_byAddress[slot];
        if (entry.text == text && entry.size == size)
            return entry.index;
    }
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (m_entries.at(i).name == name)
            return i;
    }
    return -1;
}

} // namespace tesk::workflow
