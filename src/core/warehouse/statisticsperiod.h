#pragma once

// How the statistics replies read the length of their period and the hour
// it ends in.

#include "workflow/baseworkflowblock.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QString>

#include <functional>
#include <limits>

namespace tesk::core {

// The option that gives a statistics reply the length of its period in hours.
inline const QString HOURS_RANGE_OPTION = QStringLiteral("hours_range");
// The option that stretches a statistics reply over that many periods ending
// at the same hour (a literal whole number from 1 to 10, 1 when absent): the
// executive report compares the period with twice its length.
inline const QString PERIOD_FACTOR_OPTION = QStringLiteral("period_factor");
inline constexpr qint64 MOST_PERIOD_FACTOR = 10;
// The period when the option gives none, 0 or no unsigned 32-bit number.
inline constexpr qint64 DEFAULT_HOURS_RANGE = 24;
inline constexpr qint64 MSECS_PER_HOUR = 3600000;

// Milliseconds since the epoch; the statistics blocks' tests move it.
using StatisticsClock = std::function<qint64()>;
inline qint64 systemMsecsSinceEpoch()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// Declares HOURS_RANGE_OPTION: optional, a reference (query parameters
// arrive as text), a number or a text holding one.
inline void declareHoursRange(workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(HOURS_RANGE_OPTION, workflow::BlockOption::Optional, workflow::BlockOption::Reference,
                         workflow::BlockOption::Number);
}

// Declares PERIOD_FACTOR_OPTION.
inline void declarePeriodFactor(workflow::BaseWorkflowBlock& block)
{
    block.addBlockOption(PERIOD_FACTOR_OPTION, workflow::BlockOption::Optional, workflow::BlockOption::Literal,
                         workflow::BlockOption::Number);
}

// PERIOD_FACTOR_OPTION: 1 when absent; another value than a whole number
// from 1 to MOST_PERIOD_FACTOR is a fault of the definition (RestException
// 400 "Invalid value type for option 'period_factor'"). Run's thread.
inline qint64 periodFactorOf(workflow::BaseWorkflowBlock& block)
{
    return workflow::wholeNumberOption(block, PERIOD_FACTOR_OPTION, 1, 1, MOST_PERIOD_FACTOR);
}

// HOURS_RANGE_OPTION read leniently: DEFAULT_HOURS_RANGE when the option or
// its variable is absent, 0, negative or beyond 32 bits. A value that holds
// no number is the caller's fault: tesk::RestException 400
// "Invalid value type for option 'hours_range'". Run's thread.
inline qint64 hoursRangeOf(workflow::BaseWorkflowBlock& block)
{
    const qint64 hours = workflow::wholeNumberOption(block, HOURS_RANGE_OPTION, 0,
                                                     std::numeric_limits<qint64>::min(),
                                                     std::numeric_limits<qint64>::max());
    return hours > 0 && hours <= qint64(std::numeric_limits<quint32>::max()) ? hours : DEFAULT_HOURS_RANGE;
}

// The hour number (whole hours since the epoch) of the instant, rounded down.
constexpr qint64 hourNumberOf(qint64 msecsSinceEpoch)
{
    return msecsSinceEpoch / MSECS_PER_HOUR;
}

// The hour number of the instant rounded to the nearest hour, halves away
// from zero: the hour a dashboard period ends in.
constexpr qint64 nearestHourNumberOf(qint64 msecsSinceEpoch)
{
    return msecsSinceEpoch >= 0 ? (msecsSinceEpoch + MSECS_PER_HOUR / 2) / MSECS_PER_HOUR
                                : -((-msecsSinceEpoch + MSECS_PER_HOUR / 2) / MSECS_PER_HOUR);
}

} // namespace tesk::core
