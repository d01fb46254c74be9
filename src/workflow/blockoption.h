#pragma once

#include <QtCore/QFlags>
#include <QtCore/QString>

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

} // namespace tesk::workflow
