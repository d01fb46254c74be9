#pragma once

#include <QtCore/QHash>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>
#include <QtCore/QVariantMap>

#include <array>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

namespace tesk::workflow {

// The variables of one workflow run: flat text keys to values, read by
// hash. Copies share their data until one side writes (Qt's implicit
// sharing), so a child run's copy costs nothing until it changes a value,
// and later changes stay on their side.
//
// A child run's variables sit on frozen layers: the parent's variables as
// they were when the child started and the values given to the child (one
// hashed form per given map, shared by every child given it), with the
// child's own writes and the keys it removed on top (startChild()). Every
// read, iteration and view sees one set of variables, the upper layer's
// value hiding a lower one's and a removal hiding the key below. A frozen
// layer is never written once made, so copies on other threads read it
// without locks.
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
    // A key with its hash, worked out once when it is set or looked up, so
    // that a look-up through several layers hashes it once and probes tell
    // other keys apart without reading their texts.
    struct Key
    {
        QString text;
        size_t hash = 0;

        // A key looked up with the text it was set with (a shared constant,
        // a name a definition gave) is told without reading its characters.
        friend bool operator==(const Key& a, const Key& b)
        {
            if (a.hash != b.hash || a.text.size() != b.text.size())
                return false;
            return a.text.constData() == b.text.constData() || QStringView(a.text) == QStringView(b.text);
        }
        friend size_t qHash(const Key& key, size_t) noexcept { return key.hash; }
    };
    // The key as a look-up probe: borrows the text, which outlives it.
    static Key probe(const QString& key) { return {QString::fromRawData(key.constData(), key.size()), hashOf(key)}; }
    static Key keyOf(const QString& key) { return {key, hashOf(key)}; }
    static size_t hashOf(const QString& key) { return qHash(key, QHashSeed::globalSeed()); }
    static size_t currentSeed() { return size_t(QHashSeed::globalSeed()); }
    using Hash = QHash<Key, QVariant>;
    // One bit per hash class of a frozen layer's keys: a key whose bit is
    // clear is not there, told without probing the hash. Most reads in a
    // child run pass over several layers that lack the key.
    using Presence = std::array<quint64, 32>;
    static size_t presenceBit(size_t hash) { return size_t(quint64(hash) >> (64 - 11)); }
    static Presence presenceOf(const Hash& values);
    static Hash hashed(const QVariantMap& values);
    // The same with its presence bits, made once per thread for a given
    // map's data.
    struct HashedLayer
    {
        Hash values;
        Presence present;
    };
    static HashedLayer sharedHashed(const QVariantMap& given);
    struct Layer
    {
        Hash values;
        // Keys of lower layers that are gone; none of them is in values.
        QSet<QString> removed;
    };
    struct Frozen : Layer
    {
        std::shared_ptr<const Frozen> below;
        int depth = 1;
        // Of values.
        Presence present{};
        bool mayHold(const Key& key) const
        {
            const size_t bit = presenceBit(key.hash);
            return (present[bit / 64] >> (bit % 64)) & 1;
        }
    };

public:
    // Visits each variable once, in no order; valid until the variables
    // change.
    class const_iterator
    {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = QVariant;
        using difference_type = qptrdiff;
        using pointer = const QVariant*;
        using reference = const QVariant&;

        const_iterator() = default;
        const QString& key() const { return m_it.key().text; }
        const QVariant& value() const { return m_it.value(); }
        const QVariant& operator*() const { return m_it.value(); }
        const QVariant* operator->() const { return &m_it.value(); }
        const_iterator& operator++()
        {
            ++m_it;
            settle();
            return *this;
        }
        const_iterator operator++(int)
        {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        friend bool operator==(const const_iterator& a, const const_iterator& b)
        {
            return a.m_layer == b.m_layer && (!a.m_layer || a.m_it == b.m_it);
        }
        friend bool operator!=(const const_iterator& a, const const_iterator& b) { return !(a == b); }

    private:
        friend class WorkflowVariables;
        const_iterator(const WorkflowVariables* owner, const Layer* layer, Hash::const_iterator it)
            : m_owner(owner)
            , m_layer(layer)
            , m_it(it)
        {
        }
        // Moves on to the first entry, from here, that no upper layer hides.
        void settle();
        const Key& hashedKey() const { return m_it.key(); }

        const WorkflowVariables* m_owner = nullptr;
        // Null at the end.
        const Layer* m_layer = nullptr;
        Hash::const_iterator m_it;
    };

    // A variable name with its hash worked out once: for the names a
    // definition gives (option references, placeholders), which every run
    // looks up again. A plain value; any thread.
    class Name
    {
    public:
        Name() = default;
        // Keeps a copy of its own of a text that borrows its characters.
        explicit Name(const QString& text)
            : m_key(keyOf(text))
            , m_seed(currentSeed())
        {
            m_key.text.detach();
        }
        const QString& text() const { return m_key.text; }

    private:
        friend class WorkflowVariables;
        // Shares the key's text, which is a copy of its own already.
        explicit Name(const Key& key)
            : m_key(key)
            , m_seed(currentSeed())
        {
        }
        Key m_key;
        // The process seed the hash was worked out with; a name made before
        // the seed changed hashes again.
        size_t m_seed = 0;
    };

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

    QVariant value(const QString& key) const
    {
        const QVariant* found = lookup(key);
        return found ? *found : QVariant();
    }
    QVariant value(const QString& key, const QVariant& fallback) const
    {
        const QVariant* found = lookup(key);
        return found ? *found : fallback;
    }
    QVariant value(const Name& name) const
    {
        const QVariant* found = lookup(name);
        return found ? *found : QVariant();
    }
    bool contains(const QString& key) const { return lookup(key) != nullptr; }
    const_iterator constFind(const QString& key) const;
    const_iterator constFind(const Name& name) const;
    const_iterator find(const QString& key) const { return constFind(key); }
    const_iterator cbegin() const;
    const_iterator cend() const { return const_iterator(); }
    const_iterator begin() const { return cbegin(); }
    const_iterator end() const { return cend(); }
    const_iterator constBegin() const { return cbegin(); }
    const_iterator constEnd() const { return cend(); }
    // Counts through the layers when there are any.
    qsizetype size() const;
    qsizetype count() const { return size(); }
    bool isEmpty() const { return m_below ? cbegin() == cend() : m_top.values.isEmpty(); }
    bool empty() const { return isEmpty(); }
    // Sorted.
    QStringList keys() const;
    // The variables whose keys start with the prefix (letter case counts),
    // as a sorted map.
    QVariantMap withPrefix(const QString& prefix) const;

    // Sets one variable, replacing an existing value.
    void insert(const QString& key, const QVariant& value);
    void insert(const Name& name, const QVariant& value);
    // Sets every entry of the map; other variables keep their values.
    void insert(const QVariantMap& values);
    void insert(const WorkflowVariables& values);
    // The number of variables removed (0 or 1).
    qsizetype remove(const QString& key);
    QVariant take(const QString& key);
    void clear();
    // Inserts an invalid value when the key is missing; counts as a write.
    QVariant& operator[](const QString& key);
    // An invalid value when the key is missing.
    QVariant operator[](const QString& key) const { return value(key); }

    // Makes these variables (a copy of the parent's) the start of a child
    // run given these values: what they hold becomes a frozen layer, still
    // shared with the parent's, and the given values lie over it, replacing
    // the parent's of the same keys. A large given map becomes a frozen
    // layer of its own, hashed once per thread for every child given that
    // same map (shared data, not equal contents). Call before
    // recordWrites(): the given values are not writes of the child.
    void startChild(const QVariantMap& given);

    // Starts remembering the keys written from now on, forgetting any
    // remembered before.
    void recordWrites();
    // The keys written since recordWrites(), in no order (empty when not
    // recording), as names hashed when they were written, so that handing a
    // child's changes back hashes none of them again. Removed keys stay
    // among them.
    QList<Name> writtenNames() const;

    friend bool operator==(const WorkflowVariables& a, const WorkflowVariables& b);
    friend bool operator!=(const WorkflowVariables& a, const WorkflowVariables& b) { return !(a == b); }
    friend bool operator==(const WorkflowVariables& a, const QVariantMap& b);
    friend bool operator!=(const WorkflowVariables& a, const QVariantMap& b) { return !(a == b); }
    friend bool operator==(const QVariantMap& a, const WorkflowVariables& b) { return b == a; }
    friend bool operator!=(const QVariantMap& a, const WorkflowVariables& b) { return !(b == a); }

private:
    // Sets the variable under a key hashed with the current seed.
    void insertHashed(const Key& key, const QVariant& value);
    void wrote(const Key& key)
    {
        if (m_written)
            m_written->push_back(key);
    }
    void wroteAll();
    const Layer* below(const Layer* layer) const
    {
        return layer == &m_top ? m_below.get() : static_cast<const Frozen*>(layer)->below.get();
    }
    // The value the key has, or null; layer (when given) is where it lies.
    const QVariant* lookup(const QString& key, const Layer** layer = nullptr,
                           Hash::const_iterator* at = nullptr) const
    {
        return lookupHashed(probe(key), layer, at);
    }
    const QVariant* lookup(const Name& name) const
    {
        return name.m_seed == currentSeed() ? lookupHashed(name.m_key) : lookup(name.m_key.text);
    }
    const QVariant* lookupHashed(const Key& key, const Layer** layer = nullptr,
                                 Hash::const_iterator* at = nullptr) const;
    // Whether a layer above this one holds or removed the key.
    bool hidden(const Layer* layer, const Key& key) const;
    // Lays a frozen layer of these values over the frozen ones.
    void pushFrozen(Hash values, QSet<QString> removed, const Presence& present);

    Layer m_top;
    std::shared_ptr<const Frozen> m_below;
    // Every write in turn, repeats included: appending costs less than a
    // set's probe, and writtenNames() drops the repeats once.
    std::unique_ptr<std::vector<Key>> m_written;
};

} // namespace tesk::workflow
