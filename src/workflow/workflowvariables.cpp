#include "workflow/workflowvariables.h"

#include <algorithm>
#include <vector>

namespace tesk::workflow {

WorkflowVariables::WorkflowVariables(const QVariantMap& values)
{
    m_values.reserve(values.size());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        m_values.insert(it.key(), it.value());
}

WorkflowVariables::WorkflowVariables(std::initializer_list<std::pair<QString, QVariant>> values)
{
    m_values.reserve(qsizetype(values.size()));
    for (const auto& [key, value] : values)
        m_values.insert(key, value);
}

WorkflowVariables::WorkflowVariables(const WorkflowVariables& other)
    : m_values(other.m_values)
{
}

WorkflowVariables::WorkflowVariables(WorkflowVariables&& other) noexcept
    : m_values(std::move(other.m_values))
{
}

WorkflowVariables& WorkflowVariables::operator=(const WorkflowVariables& other)
{
    if (this != &other) {
        m_values = other.m_values;
        wroteAll();
    }
    return *this;
}

WorkflowVariables& WorkflowVariables::operator=(WorkflowVariables&& other) noexcept
{
    if (this != &other) {
        m_values = std::move(other.m_values);
        wroteAll();
    }
    return *this;
}

WorkflowVariables::~WorkflowVariables() = default;

void WorkflowVariables::wroteAll()
{
    if (!m_written)
        return;
    for (auto key = m_values.keyBegin(); key != m_values.keyEnd(); ++key)
        m_written->insert(*key);
}

QVariantMap WorkflowVariables::toMap() const
{
    // Built in key order, each entry placed at the end without a search.
    std::vector<const_iterator> sorted;
    sorted.reserve(size_t(m_values.size()));
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it)
        sorted.push_back(it);
    std::sort(sorted.begin(), sorted.end(), [](const const_iterator& a, const const_iterator& b) {
        return a.key() < b.key();
    });
    QVariantMap map;
    for (const const_iterator& it : sorted)
        map.insert(map.cend(), it.key(), it.value());
    return map;
}

QStringList WorkflowVariables::keys() const
{
    QStringList keys = m_values.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

QVariantMap WorkflowVariables::withPrefix(const QString& prefix) const
{
    QVariantMap found;
    for (auto it = m_values.cbegin(); it != m_values.cend(); ++it) {
        if (it.key().startsWith(prefix))
            found.insert(it.key(), it.value());
    }
    return found;
}

void WorkflowVariables::insert(const QString& key, const QVariant& value)
{
    m_values.insert(key, value);
    wrote(key);
}

void WorkflowVariables::insert(const QVariantMap& values)
{
    // One detach and no growth on the way: a child run's variables start as
    // its parent's with hundreds of given ones over them.
    if (!values.isEmpty())
        m_values.reserve(m_values.size() + values.size());
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        insert(it.key(), it.value());
}

void WorkflowVariables::insert(const WorkflowVariables& values)
{
    for (auto it = values.cbegin(); it != values.cend(); ++it)
        insert(it.key(), it.value());
}

QVariant& WorkflowVariables::operator[](const QString& key)
{
    wrote(key);
    return m_values[key];
}

void WorkflowVariables::recordWrites()
{
    m_written = std::make_unique<QSet<QString>>();
}

QSet<QString> WorkflowVariables::writtenKeys() const
{
    return m_written ? *m_written : QSet<QString>();
}

bool operator==(const WorkflowVariables& a, const QVariantMap& b)
{
    if (a.m_values.size() != b.size())
        return false;
    for (auto it = b.cbegin(); it != b.cend(); ++it) {
        const auto found = a.m_values.constFind(it.key());
        if (found == a.m_values.cend() || !(found.value() == it.value()))
            return false;
    }
    return true;
}

} // namespace tesk::workflow
