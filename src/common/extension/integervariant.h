#pragma once

#include <QtCore/QVariant>

// The integer types a map message may carry a number in, for the modules
// that check their inputs' types.
namespace tesk::Extension {

inline bool isSignedIntegerVariant(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
        return true;
    default:
        return false;
    }
}

inline bool isIntegerVariant(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return true;
    default:
        return isSignedIntegerVariant(value);
    }
}

} // namespace tesk::Extension
