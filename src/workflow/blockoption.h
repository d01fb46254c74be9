#pragma once

#include <QtCore/QFlags>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <vector>

namespace tesk::workflow {

// One option a block class declares: its name in the definition's "options",
// whether it must be given, the forms its value may take and the kinds of
// value it accepts (any one of the type flags suffices). A plain value.
class BlockOption
{
public:
    enum Ordinality {
        Required = 0,
        Optional = 1,
    };

    enum Value {
        // The value written in the definition is used as it stands.
        Literal = 1,
        // A text beginning with "&" names the context variable to use.
        Reference = 2,
        // The value is logged as "***".
        Sensitive = 4,
    };
    Q_DECLARE_FLAGS(Values, Value)

    enum Type {
        String = 1,
        Number = 2,
        List = 4,
        Map = 8,
        Bool = 16,
        Any = 32,
        ConvertibleToString = 64,
    };
    Q_DECLARE_FLAGS(Types, Type)

    BlockOption(const QString& name, const Ordinality& ordinality, const Values& value, const Types& type);

    QString name;
    Ordinality ordinality;
    Values value;
    Types type;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(BlockOption::Values)
Q_DECLARE_OPERATORS_FOR_FLAGS(BlockOption::Types)

// The options every block of one type declares, recorded once and then only
// read, by any thread. Each table has an id of its own that no later table
// of the process takes, so that what was laid out along one table is never
// taken for another's.
class DeclaredOptionTable
{
public:
    explicit DeclaredOptionTable(const QMap<QString, BlockOption>& options);

    const QMap<QString, BlockOption>& options() const { return m_options; }
    // The declarations in name order.
    const QList<BlockOption>& entries() const { return m_entries; }
    quint64 id() const { return m_id; }

    // The position in entries() of the named option, -1 when it is not
    // declared. Blocks mostly read an option by the very text they declared
    // it with, which is found by its address before any text is compared.
    qsizetype indexOf(const QString& name) const;

private:
    // One slot of the table of positions by the address of a name's
    // characters; text null where the slot is free.
    struct AddressSlot
    {
        const QChar* text = nullptr;
        qsizetype size = 0;
        qsizetype index = -1;
    };
    size_t addressSlot(const QChar* text) const;

    QMap<QString, BlockOption> m_options;
    QList<BlockOption> m_entries;
    quint64 m_id;
    // Open addressing, at most half full, so that a read by the declared
    // text costs one or two probes whatever the number of options.
    std::vector<AddressSlot> m_byAddress;
    int m_addressBits = 0;
};

} // namespace tesk::workflow
