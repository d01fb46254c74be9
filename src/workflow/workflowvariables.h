#pragma once

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <initializer_list>
#include <memory>
#include <utility>

namespace tesk::workflow {

// The variables of one workflow run: flat text keys to values, read by
// hash. Copies share their data until one side writes (Qt's implicit
// sharing), so a child run's copy costs nothing until it changes a value,
// and later changes stay on their side.
//
// Iteration follows no order; keys() and toMap() give the keys sorted, as
// everything shown or stored from the variables is.
//
// While writes are recorded (recordWrites()), every key set through this
// object is remembered, so that a child run's changes can be found without
// comparing every variable. A copy records nothing.
//
// Like the context that holds it, a WorkflowVariables belongs to one thread;
// copies may move to other threads.
class WorkflowVariables
{
public:
    using const_iterator = QHash<QString, QVariant>::const_iterator;

    WorkflowVariables() = default;
    // Implicit, so that a map (a definition's given values, a test's
    // starting state) stands where variables are expected.
    WorkflowVariables(const QVariantMap& values);
    WorkflowVariables(std::initializer_list<std::pair<QString, QVariant>> values);
    WorkflowVariables(const WorkflowVariables& other);
    WorkflowVariables(WorkflowVariables&& other) noexcept;
    // Replaces every variable; while recording, every new key counts as
    // written.
    WorkflowVariables& operator=(const WorkflowVariables& other);
    WorkflowVariables& operator=(WorkflowVariables&& other) noexcept;
    ~WorkflowVariables();

    // The variables as a sorted map (a copy).
    QVariantMap toMap() const;
    // For helpers and callers that take a map; each use builds one, so the
    // run's own code reads through this class instead.
    operator QVariantMap() const { return toMap(); }

    QVariant value(const QString& key) const { return m_values.value(key); }
    QVariant value(const QString& key, const QVariant& fallback) const { return m_values.value(key, fallback); }
    bool contains(const QString& key) const { return m_values.contains(key); }
    const_iterator constFind(const QString& key) const { return m_values.constFind(key); }
    const_iterator find(const QString& key) const { return m_values.constFind(key); }
    const_iterator cbegin() const { return m_values.cbegin(); }
    const_iterator cend() const { return m_values.cend(); }
    const_iterator begin() const { return m_values.cbegin(); }
    const_iterator end() const { return m_values.cend(); }
    const_iterator constBegin() const { return m_values.cbegin(); }
    const_iterator constEnd() const { return m_values.cend(); }
    qsizetype size() const { return m_values.size(); }
    qsizetype count() const { return m_values.size(); }
    bool isEmpty() const { return m_values.isEmpty(); }
    bool empty() const { return m_values.isEmpty(); }
    // Sorted.
    QStringList keys() const;
    // The variables whose keys start with the prefix (letter case counts),
    // as a sorted map.
    QVariantMap withPrefix(const QString& prefix) const;

    // Sets one variable, replacing an existing value.
    void insert(const QString& key, const QVariant& value);
    // Sets every entry of the map; other variables keep their values.
    void insert(const QVariantMap& values);
    void insert(const WorkflowVariables& values);
    // The number of variables removed (0 or 1).
    qsizetype remove(const QString& key) { return m_values.remove(key) ? 1 : 0; }
    QVariant take(const QString& key) { return m_values.take(key); }
    void clear() { m_values.clear(); }
    // Inserts an invalid value when the key is missing; counts as a write.
    QVariant& operator[](const QString& key);
    // An invalid value when the key is missing.
    QVariant operator[](const QString& key) const { return m_values.value(key); }

    // Starts remembering the keys written from now on, forgetting any
    // remembered before.
    void recordWrites();
    // The keys written since recordWrites(), in no order (empty when not
    // recording). Removed keys stay among them.
    QSet<QString> writtenKeys() const;

    friend bool operator==(const WorkflowVariables& a, const WorkflowVariables& b) { return a.m_values == b.m_values; }
    friend bool operator!=(const WorkflowVariables& a, const WorkflowVariables& b) { return !(a == b); }
    friend bool operator==(const WorkflowVariables& a, const QVariantMap& b);
    friend bool operator!=(const WorkflowVariables& a, const QVariantMap& b) { return !(a == b); }
    friend bool operator==(const QVariantMap& a, const WorkflowVariables& b) { return b == a; }
    friend bool operator!=(const QVariantMap& a, const WorkflowVariables& b) { return !(b == a); }

private:
    void wrote(const QString& key)
    {
        if (m_written)
            m_written->insert(key);
    }
    void wroteAll();

    QHash<QString, QVariant> m_values;
    std::unique_ptr<QSet<QString>> m_written;
};

} // namespace tesk::workflow
